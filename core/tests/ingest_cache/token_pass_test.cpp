#include "ingest_cache/token_pass.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <sstream>

#include "../process_capture.h"
#include "emit.h"
#include "event_fname.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/source_keys.h"
#include "support/read_issues.h"
#include "support/temp_tree.h"

namespace quorl::ingest_cache {
namespace {

// The store the conversations below come from.
const std::filesystem::path STORE = "/home/u/.crush/crush.db";

namespace fs = std::filesystem;
using quorl::testing::TempDir;
using quorl::testing::write_bytes;

// What the fake store holds for one conversation: its messages (one per
// text), its tool events and the outcome its read reports.
struct Conv {
  std::vector<std::string> texts;
  int events = 0;
  std::optional<ReadOutcome> outcome = ReadOutcome::Complete;
};
using Store = std::map<std::string, Conv, std::less<>>;  // by session id

struct PassRun {
  Pass pass;
  std::vector<std::string> reads;  // cache ids, in read order

  // "session:text" of every served message, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const Message& m : pass.messages) t.push_back(m.session.str() + ":" + m.text.str());
    return t;
  }
};

PassRun run(IngestCache& cache, const TokenStore& listing, const Store& store) {
  PassRun r;
  r.pass = collect_token_cached_keyed_partial(cache, "crush", listing, [&](std::string_view cache_id,
                                                                           std::string_view session) {
    r.reads.emplace_back(cache_id);
    ParsedRead read;
    auto it = store.find(session);
    if (it == store.end()) return read;
    uint32_t turn = 0;
    for (const std::string& text : it->second.texts)
      read.messages.push_back(
          RawMessage{.agent = "crush", .project = "p", .session = std::string(session), .turn = turn++, .text = text}
              .freeze());
    for (int i = 0; i < it->second.events; ++i)
      read.events.push_back(Event{.agent = "crush", .session = std::string(session), .kind = "tool", .name = "t"});
    read.outcome = it->second.outcome;
    return read;
  });
  return r;
}

// A listing of (cache id = session id, token) pairs.
TokenStore listed(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  TokenStore s;
  s.tokens.emplace();
  for (const auto& [id, token] : pairs) s.tokens->push_back(TokenListing{id, id, token});
  s.has_readable_source = true;
  return s;
}

std::optional<std::string> cached_token(const IngestCache& cache, std::string_view cache_id) {
  auto it = cache.entries().find(token_source_key("crush", cache_id));
  if (it == cache.entries().end() || !it->second.identity) return std::nullopt;
  return std::get<CacheIdentity::Token>(it->second.identity->value).token;
}

class TokenPassTest : public ::testing::Test {
 protected:
  // The cache the next run loads: this run's entries committed as a base.
  IngestCache next_run(const IngestCache& cache) {
    write_bytes(dir_ / "cache.bin", encode_cache_base(cache.entries()));
    return IngestCache::load(dir_ / "cache.bin");
  }
  IngestCache repair_run(const IngestCache& cache) {
    write_bytes(dir_ / "cache.bin", encode_cache_base(cache.entries()));
    return IngestCache::repair(dir_ / "cache.bin").first;
  }
  // A warm cache holding a, b and c as one complete read cached them.
  IngestCache warm_abc() {
    IngestCache cold = IngestCache::cold();
    run(cold, listed({{"a", "t1"}, {"b", "t2"}, {"c", "t3"}}), store_);
    return next_run(cold);
  }

  TempDir dir_;
  Store store_{{"a", {{"a0", "a1"}, 1}}, {"b", {{"b0"}}}, {"c", {{"c0"}, 2}}};
};

TEST_F(TokenPassTest, ReadsOnlyConversationsWhoseTokenChanged) {
  IngestCache cold = IngestCache::cold();
  PassRun first = run(cold, listed({{"a", "t1"}, {"b", "t2"}, {"c", "t3"}}), store_);
  EXPECT_EQ(first.reads, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(first.pass.parsed, 3u);
  EXPECT_EQ(first.pass.events.size(), 3u);
  EXPECT_EQ(cached_token(cold, "b"), "t2");
  EXPECT_EQ(cold.entries().at(token_source_key("crush", "c")).event_keys,
            (std::vector<CEventKey>{{"crush", "c"}}));

  IngestCache warm = next_run(cold);
  PassRun same = run(warm, listed({{"a", "t1"}, {"b", "t2"}, {"c", "t3"}}), store_);
  EXPECT_TRUE(same.reads.empty());
  EXPECT_EQ(same.pass.parsed, 0u);
  EXPECT_TRUE(same.pass.events.empty());
  EXPECT_EQ(same.texts(), first.texts());
  EXPECT_TRUE(warm.dirty().empty());
  EXPECT_TRUE(warm.source_snapshot_safe());

  // Tokens compare byte for byte.
  for (std::string token : {"t2 ", "T2", "t9"}) {
    IngestCache again = next_run(cold);
    PassRun changed = run(again, listed({{"a", "t1"}, {"b", token}, {"c", "t3"}}), store_);
    EXPECT_EQ(changed.reads, std::vector<std::string>{"b"}) << token;
    EXPECT_EQ(changed.texts(), first.texts()) << token;
    EXPECT_EQ(cached_token(again, "b"), token);
    EXPECT_TRUE(again.touched().contains("b"));
    EXPECT_FALSE(again.touched().contains("a"));
  }
}

TEST_F(TokenPassTest, UnenumerableStoreServesTheCacheUnchanged) {
  IngestCache warm = warm_abc();
  PassRun r = run(warm, TokenStore{}, store_);
  EXPECT_TRUE(r.reads.empty());
  EXPECT_EQ(r.pass.messages.size(), 4u);
  EXPECT_TRUE(warm.guarded_stale());
  EXPECT_TRUE(warm.covered("crush", STORE));
  EXPECT_TRUE(warm.dirty().empty() && warm.deleted().empty());
  // For whichever of its sources could not be read.
  EXPECT_TRUE(warm.last_good_served("crush", "/home/u/.crush/crush.db"));

  IngestCache cold = IngestCache::cold();
  PassRun none = run(cold, TokenStore{}, store_);
  EXPECT_TRUE(none.pass.messages.empty());
  EXPECT_TRUE(cold.guarded_stale());
  EXPECT_FALSE(cold.covered("crush", STORE));
  EXPECT_FALSE(cold.last_good_served("crush", "/home/u/.crush/crush.db"));
}

TEST_F(TokenPassTest, ListingIsComparedWithThePreflightCoverage) {
  auto preflight = [](std::vector<ConversationToken> tokens) {
    SourceSnapshotView view;
    view.complete_flag = true;
    view.agents.push_back(SnapshotAgentView{.agent = "crush", .files = {}, .tokens = std::move(tokens), .problems = 0,
                                            .finished = true});
    return view;
  };
  const std::vector<ConversationToken> abc{{"c", "t3"}, {"a", "t1"}, {"b", "t2"}};

  // Order does not matter.
  IngestCache agree = warm_abc();
  agree.set_current_source_snapshot(preflight(abc));
  PassRun same = run(agree, listed({{"b", "t2"}, {"a", "t1"}, {"c", "t3"}}), store_);
  EXPECT_TRUE(agree.source_snapshot_safe());
  EXPECT_TRUE(same.reads.empty());

  // A listing that lost c, or whose b moved since the preflight: everything
  // cached is served, nothing is read, written or deleted.
  for (const TokenStore& listing : {listed({{"a", "t1"}, {"b", "t2"}}), listed({{"a", "t1"}, {"b", "t9"}, {"c", "t3"}}),
                                    TokenStore{}}) {
    IngestCache differ = warm_abc();
    differ.set_current_source_snapshot(preflight(abc));
    PassRun r = run(differ, listing, store_);
    EXPECT_TRUE(r.reads.empty());
    EXPECT_EQ(r.pass.messages.size(), 4u);
    EXPECT_TRUE(differ.guarded_stale());
    EXPECT_TRUE(differ.covered("crush", STORE));
    EXPECT_TRUE(differ.dirty().empty() && differ.deleted().empty());
  }

  // A database that could not be listed (c's, moved since the preflight)
  // keeps its rows whatever the preflight saw of it; the rest must agree
  // with the preflight, and is then read as usual.
  IngestCache held = warm_abc();
  held.set_current_source_snapshot(preflight({{"a", "t1"}, {"b", "t2"}, {"c", "t9"}}));
  TokenStore listing = listed({{"a", "t1"}, {"b", "t8"}});
  listing.unavailable = {{"c", "/home/u/c.db"}};
  PassRun r = run(held, listing, store_);
  EXPECT_TRUE(r.reads.empty()) << "a listing that disagrees with the preflight is read";
  listing.tokens = {{TokenListing{"a", "a", "t1"}, TokenListing{"b", "b", "t2"}}};
  held = warm_abc();
  held.set_current_source_snapshot(preflight({{"a", "t1"}, {"b", "t2"}, {"c", "t9"}}));
  r = run(held, listing, store_);
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"c:c0", "a:a0", "a:a1", "b:b0"}));
  EXPECT_TRUE(held.last_good_served("crush", "/home/u/c.db"));
  EXPECT_FALSE(held.last_good_served("crush", "/home/u/other.db"));

  // Nothing cached while the preflight saw conversations: the output lacks them.
  IngestCache cold = IngestCache::cold();
  cold.set_current_source_snapshot(preflight(abc));
  run(cold, listed({{"a", "t1"}}), store_);
  EXPECT_FALSE(cold.covered("crush", STORE));
}

// Cache ids of two databases: the namespace in front of the session id.
TokenStore namespaced(std::initializer_list<std::tuple<std::string, std::string, std::string>> triples) {
  TokenStore s;
  s.tokens.emplace();
  for (const auto& [ns, id, token] : triples) s.tokens->push_back(TokenListing{ns + id, id, token});
  s.has_readable_source = true;
  return s;
}

TEST_F(TokenPassTest, UnavailableNamespaceKeepsItsRowsFirstAndUnread) {
  Store store{{"x", {{"x0"}}}, {"y", {{"y1", "y0"}, 1}}, {"z", {{"z0"}}}};
  IngestCache cold = IngestCache::cold();
  run(cold, namespaced({{"n1/", "x", "t1"}, {"n2/", "y", "t1"}, {"n2/", "z", "t1"}}), store);

  IngestCache warm = next_run(cold);
  TokenStore partial = namespaced({{"n1/", "x", "t2"}});
  partial.unavailable = {{"n2/", "/home/u/n2.db"}};
  PassRun r = run(warm, partial, store);
  EXPECT_EQ(r.reads, std::vector<std::string>{"n1/x"});
  // Sorted by session, then turn.
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"y:y1", "y:y0", "z:z0", "x:x0"}));
  EXPECT_TRUE(warm.entries().contains(token_source_key("crush", "n2/y")));
  EXPECT_TRUE(warm.deleted().empty());
  EXPECT_FALSE(warm.guarded_stale());  // a warm run with every namespace's rows cached
  // They stand in for that database alone.
  EXPECT_TRUE(warm.last_good_served("crush", "/home/u/n2.db"));
  EXPECT_FALSE(warm.last_good_served("crush", "/home/u/n1.db"));

  // The same on a cold run cannot know what the namespace held.
  IngestCache fresh = IngestCache::cold();
  run(fresh, partial, store);
  EXPECT_TRUE(fresh.guarded_stale());
  EXPECT_FALSE(fresh.covered("crush", "/home/u/n2.db"));  // what it published before is unknown
  EXPECT_FALSE(fresh.last_good_served("crush", "/home/u/n2.db"));

  IngestCache blind = IngestCache::cold();
  TokenStore unreadable{.tokens = std::vector<TokenListing>{},
                        .unavailable = {{"n2/", "/home/u/n2.db"}},
                        .preserve_unlisted = false,
                        .has_readable_source = false,
                        .sources = {},
                        .emptied = {}};
  run(blind, unreadable, store);
  EXPECT_TRUE(blind.guarded_stale());
  EXPECT_FALSE(blind.covered("crush", "/home/u/n2.db"));
}

TEST_F(TokenPassTest, PreserveUnlistedKeepsAndServesUnlistedConversations) {
  IngestCache warm = warm_abc();
  TokenStore listing = listed({{"b", "t2"}});
  listing.preserve_unlisted = true;
  PassRun r = run(warm, listing, store_);
  EXPECT_TRUE(r.reads.empty());
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"a:a0", "a:a1", "c:c0", "b:b0"}));
  EXPECT_TRUE(warm.deleted().empty());
  EXPECT_TRUE(warm.guarded_stale());

  // A database found gone from its own path is no hidden one: its
  // conversations go as those of a listing that is whole.
  IngestCache next = warm_abc();
  listing.gone = {{"c", "/home/u/c.db"}};
  PassRun without = run(next, listing, store_);
  EXPECT_EQ(without.texts(), (std::vector<std::string>{"a:a0", "a:a1", "b:b0"}));
  EXPECT_EQ(next.deleted(), (IngestCache::KeySet{token_source_key("crush", "c")}));
}

TEST_F(TokenPassTest, RefusedOrEmptyReadKeepsTheLastGoodEntry) {
  struct Case {
    const char* name;
    bool cached;  // the conversation has an entry from an earlier run
    Conv now;
    std::vector<std::string> want;  // served rows of b
    bool guarded, incomplete;
    // b's cached token after the run: a last good entry keeps none, so that
    // b is read again even once the store gives back its old token.
    std::optional<std::string> token_after;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"invalid, cached", true, {{"new"}, 0, ReadOutcome::Invalid}, {"b:b0"}, true, false, std::nullopt},
           {"skipped, cached", true, {{"new"}, 0, ReadOutcome::Skipped}, {"b:b0"}, true, false, std::nullopt},
           {"partial, cached", true, {{"new"}, 0, ReadOutcome::Partial}, {"b:b0"}, true, false, std::nullopt},
           {"empty, cached", true, {{}, 0, ReadOutcome::Complete}, {"b:b0"}, true, false, std::nullopt},
           {"empty without outcome, cached", true, {{}, 0, std::nullopt}, {"b:b0"}, true, false, std::nullopt},
           // The last good cache holds no entry of b: nothing of it was published.
           {"invalid, uncached", false, {{"new"}, 0, ReadOutcome::Invalid}, {}, true, false, std::nullopt},
           {"skipped, uncached", false, {{"new"}, 0, ReadOutcome::Skipped}, {}, true, false, std::nullopt},
           {"partial, uncached", false, {{"new"}, 0, ReadOutcome::Partial}, {"b:new"}, true, false, "t9"},
           {"no outcome, cached", true, {{"new"}, 0, std::nullopt}, {"b:new"}, false, false, "t9"},
       }) {
    IngestCache cold = IngestCache::cold();
    run(cold, c.cached ? listed({{"a", "t1"}, {"b", "t2"}}) : listed({{"a", "t1"}}), store_);
    IngestCache warm = next_run(cold);
    Store now = store_;
    now["b"] = c.now;
    PassRun r = run(warm, listed({{"a", "t1"}, {"b", "t9"}}), now);
    std::vector<std::string> want{"a:a0", "a:a1"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(r.texts(), want) << c.name;
    EXPECT_EQ(warm.guarded_stale(), c.guarded) << c.name;
    // Where a read was refused, may the run publish past it?
    if (c.guarded) {
      EXPECT_EQ(!warm.covered("crush", STORE), c.incomplete) << c.name;
    }
    EXPECT_EQ(cached_token(warm, "b"), c.token_after) << c.name;
    if (!c.cached || !c.guarded) continue;
    // Put back as it was: b reads whole under its old token.
    IngestCache repaired = next_run(warm);
    PassRun again = run(repaired, listed({{"a", "t1"}, {"b", "t2"}}), store_);
    EXPECT_EQ(again.reads, std::vector<std::string>{"b"}) << c.name;
    EXPECT_EQ(again.texts(), (std::vector<std::string>{"a:a0", "a:a1", "b:b0"})) << c.name;
    EXPECT_EQ(cached_token(repaired, "b"), "t2") << c.name;
  }
}

// A conversation read in vain stands for its own store only: another store
// of the agent whose rows were not served is not covered by it.
TEST_F(TokenPassTest, AConversationReadInVainServesOnlyItsStore) {
  const std::filesystem::path one = "/home/u/one.db", two = "/home/u/two.db";
  auto two_stores = [&](std::initializer_list<std::pair<std::string, std::string>> pairs) {
    TokenStore s = listed(pairs);
    s.sources = {{"n1/", one}, {"n2/", two}};
    return s;
  };
  const Store good{{"n1/a", {{"a0"}}}, {"n2/b", {{"b0"}}}};
  IngestCache cold = IngestCache::cold();
  run(cold, two_stores({{"n1/a", "t1"}, {"n2/b", "t2"}}), good);
  IngestCache warm = next_run(cold);
  Store now = good;
  now["n1/a"] = Conv{{"new"}, 0, ReadOutcome::Invalid};
  PassRun r = run(warm, two_stores({{"n1/a", "t9"}, {"n2/b", "t2"}}), now);
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"n1/a:a0", "n2/b:b0"}));
  EXPECT_TRUE(warm.covered("crush", one));
  EXPECT_FALSE(warm.covered("crush", two));
}

// A conversation that gave rows and reads empty is named by its store once,
// however many of its conversations do, and where it is covered; not where a
// refused read of the same store is named by the adapter with its own cause.
TEST_F(TokenPassTest, AConversationReadEmptyIsNamedOnceByItsStore) {
  const std::filesystem::path one = "/home/u/one.db", two = "/home/u/two.db";
  auto two_stores = [&](std::string_view token) {
    TokenStore s = listed({{"n1/a", std::string(token)}, {"n1/b", std::string(token)}, {"n2/c", std::string(token)}});
    s.sources = {{"n1/", one}, {"n2/", two}};
    return s;
  };
  const Store good{{"n1/a", {{"a0"}}}, {"n1/b", {{"b0"}}}, {"n2/c", {{"c0"}}}};
  const Conv empty{{}, 0, ReadOutcome::Complete}, refused{{"new"}, 0, ReadOutcome::Invalid};
  const std::string line =
      "  ! crush: skipping /home/u/one.db: source produced no material after previously producing rows\n";
  struct Case {
    const char* name;
    std::map<std::string, Conv> now;
    std::string said;
    std::vector<std::string> issues;  // paths
  };
  for (const Case& c : std::initializer_list<Case>{
           {"one read empty", {{"n1/a", empty}}, line, {one.string()}},
           {"two of one store read empty", {{"n1/a", empty}, {"n1/b", empty}}, line, {one.string()}},
           {"beside a refused read of its store", {{"n1/a", empty}, {"n1/b", refused}}, "", {}},
           {"beside a refused read of another store", {{"n1/a", empty}, {"n2/c", refused}}, line, {one.string()}},
       }) {
    IngestCache cold = IngestCache::cold();
    run(cold, two_stores("t1"), good);
    IngestCache warm = next_run(cold);
    Store now = good;
    for (const auto& [id, conv] : c.now) now[id] = conv;
    PassRun r;
    const std::string err = testing::capture_fd(2, [&] { r = run(warm, two_stores("t9"), now); });
    EXPECT_EQ(r.texts(), (std::vector<std::string>{"n1/a:a0", "n1/b:b0", "n2/c:c0"})) << c.name;
    EXPECT_EQ(err, c.said) << c.name;
    std::vector<std::string> issues;
    for (const SourceReadIssue& i : warm.source_read_issues()) {
      issues.push_back(i.path);
      EXPECT_EQ(i.kind + ": " + i.reason,
                "source-empty-after-read: source produced no material after previously producing rows")
          << c.name;
    }
    EXPECT_EQ(issues, c.issues) << c.name;
    EXPECT_TRUE(warm.covered("crush", one)) << c.name;
  }
}

// Where no last good rows stand in for what cannot be read, the output is
// incomplete only when rows of the agent may have been published: not when a
// last good cache holds none of its conversations, nor when nothing at all
// was published (a first run).
TEST_F(TokenPassTest, UnreadableConversationsWithoutRowsBlockOnlyWhatMayHaveBeenPublished) {
  TokenStore absent;
  TokenStore namespace_only = listed({});
  namespace_only.unavailable = {{"n1/", "/home/u/.crush/crush.db"}};
  namespace_only.has_readable_source = false;
  const Store invalid{{"b", {{"new"}, 0, ReadOutcome::Invalid}}};
  struct Unreadable {
    const char* name;
    TokenStore listing;
  };
  for (const auto& [name, listing] : std::initializer_list<Unreadable>{
           {"store not enumerable", absent},
           {"database unavailable", namespace_only},
           {"conversation read invalid", listed({{"b", "t2"}})},
       }) {
    SCOPED_TRACE(name);
    IngestCache unknown = IngestCache::cold();
    run(unknown, listing, invalid);
    EXPECT_FALSE(unknown.covered("crush", STORE));

    IngestCache published = IngestCache::cold();
    published.set_published_material(IngestCache::PathSet{"/home/u/.crush/crush.db"});
    run(published, listing, invalid);
    EXPECT_FALSE(published.covered("crush", STORE));

    IngestCache first = IngestCache::cold();
    first.set_published_material(IngestCache::PathSet{});
    run(first, listing, invalid);
    EXPECT_TRUE(first.covered("crush", STORE));
    EXPECT_TRUE(first.guarded_stale());

    IngestCache nothing_cached = IngestCache::cold();
    run(nothing_cached, listed({}), store_);
    IngestCache warm = next_run(nothing_cached);
    run(warm, listing, invalid);
    EXPECT_TRUE(warm.covered("crush", STORE));
    EXPECT_TRUE(warm.guarded_stale());
    // The last publication's cache stands in for the store, whatever it
    // holds of it; a cold one stands in for nothing.
    for (const IngestCache* c : {&unknown, &published, &first})
      EXPECT_FALSE(c->last_good_served("crush", "/home/u/.crush/crush.db"));
    EXPECT_TRUE(warm.last_good_served("crush", "/home/u/.crush/crush.db"));
  }
}

// A database that gave rows and now lists none keeps them, whether it sits
// beside readable ones or alone, and says so once; the repeated observation
// that forgets a store that is gone does not forget one that is there.
TEST_F(TokenPassTest, ADatabaseThatReadsEmptyAfterGivingRowsKeepsThem) {
  auto namespaced = [](std::initializer_list<std::pair<std::string, std::string>> pairs) {
    TokenStore s;
    s.tokens.emplace();
    for (const auto& [id, token] : pairs) s.tokens->push_back(TokenListing{id, id.substr(3), token});
    s.has_readable_source = true;
    return s;
  };
  const Store two{{"a", {{"a0"}}}, {"b", {{"b0"}}}};
  IngestCache cold = IngestCache::cold();
  run(cold, namespaced({{"n1/a", "t1"}, {"n2/b", "t2"}}), two);
  const std::string issue = "source-empty-after-read: source produced no material after previously producing rows";

  IngestCache beside = next_run(cold);
  TokenStore one_left = namespaced({{"n1/a", "t1"}});
  one_left.emptied = {{"n2/", "/s/two.db"}};
  std::string err;
  PassRun r;
  err = testing::capture_fd(2, [&] { r = run(beside, one_left, two); });
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"b:b0", "a:a0"}));
  EXPECT_TRUE(beside.entries().contains(token_source_key("crush", "n2/b")));
  EXPECT_TRUE(beside.guarded_stale());
  EXPECT_TRUE(beside.covered("crush", "/s/two.db"));
  ASSERT_EQ(beside.source_read_issues().size(), 1u);
  EXPECT_EQ(beside.source_read_issues()[0].path, "/s/two.db");
  EXPECT_EQ(beside.source_read_issues()[0].kind + ": " + beside.source_read_issues()[0].reason, issue);
  EXPECT_EQ(err, "  ! crush: skipping /s/two.db: source produced no material after previously producing rows\n");

  // Every database emptied, in a repair run that two complete observations
  // of an empty listing would otherwise let forget the store.
  IngestCache repair = repair_run(cold);
  repair.allow_repeated_missing_roots({"crush"});
  repair.allow_validated_repair_deletions();
  TokenStore none = namespaced({});
  none.emptied = {{"n1/", "/s/one.db"}, {"n2/", "/s/two.db"}};
  r = run(repair, none, two);
  EXPECT_EQ(r.texts().size(), 2u);
  EXPECT_TRUE(repair.deleted().empty());
  EXPECT_TRUE(repair.guarded_stale());
  EXPECT_EQ(repair.source_read_issues().size(), 2u);
  // Without the databases, the same run forgets them.
  IngestCache gone = repair_run(cold);
  gone.allow_repeated_missing_roots({"crush"});
  gone.allow_validated_repair_deletions();
  r = run(gone, namespaced({}), two);
  EXPECT_TRUE(r.texts().empty());
  EXPECT_EQ(gone.deleted().size(), 2u);

  // A database that never gave rows is just empty.
  IngestCache plain = next_run(cold);
  TokenStore unknown_db = namespaced({{"n1/a", "t1"}, {"n2/b", "t2"}});
  unknown_db.emptied = {{"n3/", "/s/three.db"}};
  run(plain, unknown_db, two);
  EXPECT_FALSE(plain.guarded_stale());
  EXPECT_TRUE(plain.source_read_issues().empty());
}

TEST_F(TokenPassTest, VanishedConversationIsForgottenUnlessARepairCannotProveIt) {
  IngestCache warm = warm_abc();
  PassRun r = run(warm, listed({{"a", "t1"}, {"b", "t2"}}), store_);
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"a:a0", "a:a1", "b:b0"}));
  EXPECT_FALSE(warm.entries().contains(token_source_key("crush", "c")));
  EXPECT_TRUE(warm.touched().contains("c"));
  EXPECT_TRUE(warm.event_touched().contains(event_fname("crush", "c")));
  EXPECT_FALSE(warm.guarded_stale());

  IngestCache repair = repair_run(next_run(warm_abc()));
  run(repair, listed({{"a", "t1"}, {"b", "t2"}}), store_);
  EXPECT_TRUE(repair.entries().contains(token_source_key("crush", "c")));
  EXPECT_TRUE(repair.guarded_stale());
  EXPECT_TRUE(repair.touched().contains("c"));
}

TEST_F(TokenPassTest, EmptyListingNeedsARepeatedObservationToForgetTheStore) {
  IngestCache warm = warm_abc();
  PassRun r = run(warm, listed({}), store_);
  EXPECT_EQ(r.pass.messages.size(), 4u);
  EXPECT_TRUE(warm.guarded_stale());
  EXPECT_TRUE(warm.deleted().empty());

  IngestCache unproven = repair_run(warm_abc());
  unproven.allow_repeated_missing_roots({"crush"});
  run(unproven, listed({}), store_);
  EXPECT_EQ(unproven.entries().size(), 3u);
  EXPECT_TRUE(unproven.guarded_stale());

  IngestCache proven = repair_run(warm_abc());
  proven.allow_repeated_missing_roots({"crush"});
  proven.allow_validated_repair_deletions();
  PassRun gone = run(proven, listed({}), store_);
  EXPECT_TRUE(gone.pass.messages.empty());
  EXPECT_TRUE(proven.entries().empty());
  EXPECT_EQ(proven.deleted().size(), 3u);
}

// A store that exists but lists nothing, with nothing cached: only a repair,
// whose cache does not witness what was published, retries it.
TEST_F(TokenPassTest, EmptyListingWithNothingCachedIsGuardedOnlyInARepair) {
  struct Case {
    std::string_view name;
    std::function<IngestCache()> cache;
    bool guarded;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"first run", [] { return IngestCache::cold(); }, false},
           {"warm run", [&] { return next_run(IngestCache::cold()); }, false},
           {"repair", [&] { return repair_run(IngestCache::cold()); }, true},
       }) {
    IngestCache cache = c.cache();
    cache.set_repair_expectations({"crush"}, {});
    PassRun r = run(cache, listed({}), store_);
    EXPECT_TRUE(r.pass.messages.empty()) << c.name;
    EXPECT_EQ(cache.guarded_stale(), c.guarded) << c.name;
    EXPECT_TRUE(testing::read_issues_covered(cache)) << c.name;
  }
}

TEST_F(TokenPassTest, RowStreamCountsOnlyReadsAndStreamsEachRead) {
  TempDir out;
  int status = testing::run_in_child([&] {
    emit::turn_on();
    IngestCache warm = warm_abc();
    Store now = store_;
    now["c"].outcome = ReadOutcome::Invalid;
    std::string stream = testing::capture_fd(1, [&] { run(warm, listed({{"a", "t1"}, {"b", "t9"}, {"c", "t9"}}), now); });
    write_bytes(out / "stream", stream);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(out / "stream"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // total 2; a's two cached rows; b's fresh row and progress; c's last good row and progress.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], R"({"total":{"files":2}})");
  EXPECT_NE(lines[1].find(R"("text":"a0")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("text":"b0")"), std::string::npos);
  EXPECT_EQ(lines[4], R"({"progress":{"agent":"crush"}})");
  EXPECT_NE(lines[5].find(R"("text":"c0")"), std::string::npos);
  EXPECT_EQ(lines[6], R"({"progress":{"agent":"crush"}})");
}

}  // namespace
}  // namespace quorl::ingest_cache
