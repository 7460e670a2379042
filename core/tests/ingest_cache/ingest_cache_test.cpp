/*
 * Exercises the in-memory cache through its own calls, without loading or saving a cache file.
 * Small builders make messages, entries, events and source snapshots; the tests seed a cache from
 * given entries or start it cold, change it, and compare what it then reports. Covered are the
 * dirty and deleted keys a change leaves behind, the event files that become prunable, session
 * lookup by path scope, de-duplication of read issues, and the takeover of a preflight snapshot.
 * Order matters in two places: an entry is removed before its event keys are touched, and a
 * snapshot is set before asking whether an adapter is required.
 */
#include "ingest_cache/ingest_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "event_fname.h"
#include "fs/path_components.h"
#include "ingest_cache/source_keys.h"

namespace quorl::ingest_cache {
namespace {

using std::filesystem::path;
using Keys = KeySet;

// The text is derived from the session, so messages of different sessions differ in content as
// well as in key.
CMsg cmsg(std::string agent, std::string session) {
  CMsg m;
  m.agent = std::move(agent);
  m.session = SharedStr(session);
  m.text = SharedStr("hello " + session);
  m.who = SharedStr("user");
  return m;
}

// Only messages and event keys are filled in; the other fields keep their defaults, so a test that
// depends on size or the legacy mark must set it itself.
Entry entry_with(std::vector<CMsg> msgs, std::vector<CEventKey> keys = {}) {
  Entry e;
  e.msgs = std::move(msgs);
  e.event_keys = std::move(keys);
  return e;
}

Event event(AgentName agent, std::string session) {
  Event e;
  e.agent = agent;
  e.session = std::move(session);
  e.kind = "tool";
  return e;
}

// The given entries count as already stored: a cache made this way starts with no dirty and no
// deleted keys, which the cases for absent keys rely on.
IngestCache cache_of(EntryMap entries) { return IngestCache::base(std::move(entries), CacheBacking{CacheBacking::Rewrite{}}); }

// A key is never both dirty and deleted: the last operation on it decides which set it is in.
// Operations on an absent key return false and leave both sets as they were.
TEST(IngestCacheEntries, OperationsKeepDirtyAndDeletedApart) {
  struct Case {
    const char* name;
    std::function<void(IngestCache&)> ops;
    Keys entries, dirty, deleted;
  };
  // In the first case "k" was not among the starting entries, yet removing it still records a
  // deletion. In the second, putting "a" back cancels its deletion and leaves it dirty only. A
  // rename counts as both: the new key is dirty, the old one deleted.
  for (const Case& c : std::vector<Case>{
           {"put then remove", [](IngestCache& x) { x.put_entry("k", {}); x.remove_entry("k"); }, {"a"}, {}, {"k"}},
           {"remove then put", [](IngestCache& x) { x.remove_entry("a"); x.put_entry("a", {}); }, {"a"}, {"a"}, {}},
           {"remove absent", [](IngestCache& x) { EXPECT_FALSE(x.remove_entry("zz")); }, {"a"}, {}, {}},
           {"rename absent", [](IngestCache& x) { EXPECT_FALSE(x.rename_entry("zz", "y")); }, {"a"}, {}, {}},
           {"rename", [](IngestCache& x) { EXPECT_TRUE(x.rename_entry("a", "b")); }, {"b"}, {"b"}, {"a"}},
           {"update absent", [](IngestCache& x) { EXPECT_FALSE(x.update_entry("zz", [](Entry&) {})); }, {"a"}, {}, {}},
           {"update after remove",
            [](IngestCache& x) {
              // After the removal an update must neither bring "k" back nor take it out of the
              // deleted set.
              x.put_entry("k", {});
              x.remove_entry("k");
              EXPECT_FALSE(x.update_entry("k", [](Entry&) {}));
            },
            {"a"}, {}, {"k"}},
           {"update", [](IngestCache& x) { EXPECT_TRUE(x.update_entry("a", [](Entry& e) { e.size = 7; })); }, {"a"}, {"a"}, {}},
           {"remove where",
            [](IngestCache& x) {
              // "b1" moves from dirty to deleted although it was put only a moment before, "a" is
              // deleted from the starting entries, and "c" matches neither condition and stays
              // dirty.
              x.put_entry("b1", {});
              x.put_entry("c", {});
              x.remove_entries_where([](std::string_view k, const Entry&) { return k.starts_with('b') || k == "a"; });
            },
            {"c"}, {"c"}, {"a", "b1"}},
       }) {
    // Each case gets a fresh cache holding just "a", which is why "a" appears among the expected
    // entries wherever the case leaves it alone.
    IngestCache cache = cache_of(EntryMap{{"a", Entry{}}});
    c.ops(cache);
    Keys have;
    for (const auto& [k, e] : cache.entries()) have.insert(k.str());
    EXPECT_EQ(have, c.entries) << c.name;
    EXPECT_EQ(cache.dirty(), c.dirty) << c.name;
    EXPECT_EQ(cache.deleted(), c.deleted) << c.name;
  }
  // Removal hands the old entry back to the caller, which can then still use its contents, as the
  // event test below does with the event keys.
  Entry sized;
  sized.size = 3;
  IngestCache cache = cache_of(EntryMap{{"a", sized}});
  auto removed = cache.remove_entry("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size, 3u);
}

TEST(IngestCacheEntries, CachedMessagesShareTheirTextsAndInternTheAgent) {
  const Message m{.agent = "claude",
                  .project = SharedStr("p"),
                  .session = SharedStr("s"),
                  .ts = -5,
                  .turn = 3,
                  .text = SharedStr("text"),
                  .who = SharedStr("user"),
                  .model = SharedStr("m"),
                  .model_source = SharedStr("explicit"),
                  .reply = SharedStr("reply"),
                  .reply_chars = 5,
                  .side = true,
                  .parent = SharedStr("up")};
  const CMsg c = CMsg::from(m);
  const Message back = c.to_msg();
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.text.data(), m.text.data());  // the same shared text, not a copy
  EXPECT_EQ(back.reply.data(), m.reply.data());

  // The agent is matched exactly, case included: "Claude" and the empty name both come back as
  // "unknown".
  for (auto [stored, want] : std::initializer_list<std::pair<const char*, std::string_view>>{
           {"claude", "claude"}, {"pi", "pi"}, {"Claude", "unknown"}, {"", "unknown"}}) {
    CMsg x = c;
    x.agent = stored;
    EXPECT_EQ(x.to_msg().agent, want) << stored;
  }
}

TEST(IngestCacheEvents, KeysTouchedLiveAndPrunableFiles) {
  const std::vector<Event> events = {event("pi", "b"), event("pi", "a"), event("pi", "a"), event("pi", ""),
                                     event("codex", "z")};
  // Five events give three keys: the second pi/a is a duplicate and the event without a session
  // has no key. The result is ordered by agent, then session, whatever order the events came in.
  EXPECT_EQ(cached_event_keys(events),
            (std::vector<CEventKey>{{"codex", "z"}, {"pi", "a"}, {"pi", "b"}}));

  // Source /x owned pi/a and pi/b and changed; /y still owns pi/b.
  IngestCache cache = cache_of(EntryMap{{"/x", entry_with({}, {{"pi", "a"}, {"pi", "b"}})},
                                        {"/y", entry_with({}, {{"pi", "b"}})}});
  // The removal has to come first: while /x is still in the cache it keeps pi/a live, and nothing
  // would be prunable.
  auto removed = cache.remove_entry("/x");
  cache.touch_event_keys(removed->event_keys);
  // Touched sessions are bare names without their agent, while the touched event files are named
  // from agent and session together.
  EXPECT_EQ(cache.touched(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(cache.event_touched(), (std::set<std::string>{event_fname("pi", "a"), event_fname("pi", "b")}));
  // Live files are worked out from the entries still present, here only /y with pi/b. Prunable are
  // the touched files that are not live: {a, b} without {b} leaves the file of pi/a.
  const auto live = cache.live_event_files();
  EXPECT_EQ(live, (std::set<std::string>{event_fname("pi", "b")}));
  EXPECT_EQ(cache.event_prune_files(live), (std::set<std::string>{event_fname("pi", "a")}));
}

TEST(IngestCacheEntries, SessionsUnderAnyOfTheScopes) {
  EntryMap entries;
  entries.emplace("/r/a/one.jsonl", entry_with({cmsg("claude", "s1"), cmsg("claude", "s2")}));
  entries.emplace("/r/a/sub/two.jsonl", entry_with({cmsg("claude", "s3")}));
  // Shares the text prefix "/r/a" with the entries above but is a sibling directory, so the scope
  // "/r/a" must not pick up s4.
  entries.emplace("/r/ab/three.jsonl", entry_with({cmsg("claude", "s4")}));
  entries.emplace("/r/b/four.jsonl", entry_with({cmsg("claude", "s5")}));
  // This key is built from a conversation token and is not a file path, so even the scope "/"
  // leaves s6 out.
  entries.emplace(token_source_key("crush", "c1"), entry_with({cmsg("crush", "s6")}));
  const IngestCache cache = cache_of(std::move(entries));
  using Sessions = std::set<std::string>;
  using Scopes = std::vector<std::string>;
  struct Case {
    Scopes scopes;
    Sessions want;
  };
  // Scopes are compared by path components, so a doubled or trailing slash changes nothing. A
  // scope may be a single file, overlapping or repeated scopes add no session twice, and an empty
  // list selects nothing rather than everything.
  for (const auto& c : std::initializer_list<Case>{
           {{}, {}},
           {{"/r/a"}, {"s1", "s2", "s3"}},
           {{"/r//a/sub/"}, {"s3"}},
           {{"/r/a/one.jsonl", "/r/b"}, {"s1", "s2", "s5"}},
           {{"/r/a", "/r/a/sub", "/r/a"}, {"s1", "s2", "s3"}},
           {{"/"}, {"s1", "s2", "s3", "s4", "s5"}},
           {{"/r/c"}, {}},
       }) {
    // The label needs the check for an empty list, since front() on an empty vector is undefined.
    EXPECT_EQ(cache.sessions_under(c.scopes), c.want) << (c.scopes.empty() ? "none" : c.scopes.front());
  }
}

TEST(IngestCacheIssues, DuplicatesDroppedInRecordingOrder) {
  IngestCache cache = IngestCache::cold();
  cache.record_source_read_issue("pi", "/r/a", "source-stat-failed", "boom");
  cache.record_source_read_issue("pi", "/r/a", "source-stat-failed", "boom");   // same
  cache.record_source_read_issue("pi", "/r//a/", "source-stat-failed", "boom");  // same path by components
  cache.record_source_read_issue("pi", "/r/a", "source-stat-failed", "other");   // another reason
  cache.record_source_read_issue("pi", "/r/a", "source-vanished", "boom");       // another kind
  cache.record_source_read_issue("codex", "/r/a", "source-stat-failed", "boom");  // another agent
  // The batch repeats itself once and repeats an issue recorded singly above, so both ways of
  // recording must share one duplicate check. Of nine issues in all, five remain.
  const std::vector<SourceReadIssue> more = {{"pi", "/r/b", "source-read-failed", "x"},
                                             {"pi", "/r/b", "source-read-failed", "x"},
                                             {"pi", "/r/a", "source-vanished", "boom"}};
  cache.extend_source_read_issues(more);
  std::vector<std::string> got;
  for (const SourceReadIssue& i : cache.source_read_issues()) got.push_back(i.agent + " " + i.path + " " + i.kind + " " + i.reason);
  EXPECT_EQ(got, (std::vector<std::string>{"pi /r/a source-stat-failed boom", "pi /r/a source-stat-failed other",
                                           "pi /r/a source-vanished boom", "codex /r/a source-stat-failed boom",
                                           "pi /r/b source-read-failed x"}));
}

TEST(IngestCacheIssues, ManyIssuesKeepTheFirstOfEachInRecordingOrder) {
  // A run over thousands of broken files: each issue comes in spelled
  // several ways, with a second reason and under a second agent.
  struct Recorded {
    std::string agent, path, kind, reason;
  };
  std::vector<Recorded> all;
  // All three forms name the same file by components: plain, with a doubled and a trailing slash,
  // and with a "." component.
  auto spelled = [](int form, int dir, int file) {
    const std::string d = std::to_string(dir), f = std::to_string(file);
    if (form == 0) return "/r/d" + d + "/f" + f + ".jsonl";
    if (form == 1) return "/r//d" + d + "/f" + f + ".jsonl/";
    return "/r/d" + d + "/./f" + f + ".jsonl";
  };
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 1200; ++i) {
      // Repeats of a path come from different rounds. For example, i = 1 in round 0 gives
      // directory 1, file 7919 % 600 = 119, spelled "/r//d1/f119.jsonl/"; i = 722 in round 1 gives
      // the same directory and file, spelled "/r/d1/f119.jsonl". Agent, kind and reason agree too,
      // so the second must be dropped.
      const int dir = i % 7, file = (i * 7919 + round) % 600;
      all.push_back({i % 5 == 0 ? "codex" : "claude", spelled((i + round) % 3, dir, file),
                     i % 11 == 0 ? "source-stat-failed" : "source-invalid", i % 13 == 0 ? "other" : "not JSON"});
    }
  IngestCache cache = IngestCache::cold();
  for (const Recorded& r : all) cache.record_source_read_issue(r.agent, r.path, r.kind, r.reason);
  std::vector<std::string> want;
  // A plain pairwise scan serves as the reference for the cache's answer. It holds pointers into
  // `all`, which must not grow from here on.
  std::vector<const Recorded*> kept;
  for (const Recorded& r : all) {
    const bool seen = std::ranges::any_of(kept, [&](const Recorded* k) {
      return k->agent == r.agent && k->kind == r.kind && k->reason == r.reason && paths_equal(k->path, r.path);
    });
    if (seen) continue;
    kept.push_back(&r);
    // The path is kept as first spelled, not normalised, so the cache must return that spelling
    // too.
    want.push_back(r.agent + " " + r.path + " " + r.kind + " " + r.reason);
  }
  std::vector<std::string> got;
  for (const SourceReadIssue& i : cache.source_read_issues()) got.push_back(i.agent + " " + i.path + " " + i.kind + " " + i.reason);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
}

// The length also feeds the change token, so stamps of different lengths stay distinguishable and
// a stamp attached to the wrong path shows up.
SourceStatStamp stamp(uint64_t len) { return SourceStatStamp{.mtime_ns = 1, .len = len, .change_token = ChangeToken::from_metadata(len)}; }

// The claude paths are deliberately out of order, and "/r/ab/y" is a sibling of "/r/a", so both
// the sorting and the scope lookup are put to the test.
SourceSnapshotView snapshot(bool complete) {
  SourceSnapshotView v;
  v.complete_flag = complete;
  v.agents = {
      {"claude", {{"/r/a/x", stamp(1)}, {"/r/ab/y", stamp(2)}, {"/r/a/b/z", stamp(3)}}, {}, 0, true},
      {"opencode", {{"/o/db", stamp(4)}, {"/o/db-wal", stamp(5)}}, {}, 0, true},
      {"crush", {}, {{"c1", "t1"}}, 0, true},
      {"kimi", {}, {}, 0, true},    // cleanly absent
      {"cline", {}, {}, 1, true},   // a problem: not a clean absence
      {"gemini", {}, {}, 0, false},  // unfinished
  };
  return v;
}

TEST(IngestCacheSnapshot, TakesOverThePreflight) {
  IngestCache cache = IngestCache::cold();
  // No value means the sources are not known yet; a complete snapshot without a match gives an
  // empty list instead, as checked for "/nowhere" below.
  EXPECT_FALSE(cache.preflight_source_paths("/r"));
  cache.set_current_source_snapshot(snapshot(false));
  // Incomplete: only the cleanly absent agents change.
  EXPECT_EQ(cache.current_cleanly_absent_agents(), (IngestCache::NameSet{"kimi"}));
  EXPECT_FALSE(cache.current_snapshot_complete());
  EXPECT_TRUE(cache.current_source_agents().empty());
  EXPECT_FALSE(cache.preflight_source_paths("/r"));
  // Without a complete snapshot no adapter may be skipped, not even that of the cleanly absent
  // kimi.
  for (const char* agent : {"claude", "kimi", "pi"}) EXPECT_TRUE(cache.adapter_required(agent)) << agent;

  cache.set_current_source_snapshot(snapshot(true));
  EXPECT_TRUE(cache.current_snapshot_complete());
  // An agent counts as having sources through files or through conversation tokens; crush has only
  // tokens.
  EXPECT_EQ(cache.current_source_agents(), (IngestCache::NameSet{"claude", "crush", "opencode"}));
  // The paths of all agents come merged and sorted, without the "-wal" sidecar.
  EXPECT_EQ(cache.preflight_paths(),
            (std::vector<std::string_view>{"/o/db", "/r/a/b/z", "/r/a/x", "/r/ab/y"}));
  EXPECT_EQ(cache.preflight_tokens().at("crush"), (std::vector<ConversationToken>{{"c1", "t1"}}));
  EXPECT_EQ(cache.source_stamps().size(), 5u);  // the sidecar keeps its stamp
  ASSERT_NE(find_stamp(cache.source_stamps(), "/o/db-wal"), cache.source_stamps().end());
  EXPECT_EQ(find_stamp(cache.source_stamps(), "/o/db-wal")->second, stamp(5));
  EXPECT_EQ(cache.preflight_source_paths("/r/a"), (std::vector<std::string_view>{"/r/a/b/z", "/r/a/x"}));
  EXPECT_EQ(cache.preflight_source_paths("/nowhere"), std::vector<std::string_view>{});

  // The failed mark outweighs the complete flag: kimi is no longer reported as cleanly absent,
  // because a failed snapshot proves no absence.
  SourceSnapshotView failed = snapshot(true);
  failed.failed = true;
  EXPECT_TRUE(cleanly_absent_agents(failed).empty());
  EXPECT_FALSE(failed.complete());
}

TEST(IngestCacheSnapshot, AdapterRequired) {
  struct Case {
    const char* name;
    EntryMap entries;
    IngestCache::NameSet repair_agents;
    const char* agent;
    bool want;
  };
  // The entry has no rows or events of any agent, so in the last case only the mark can make pi's
  // adapter required.
  const auto legacy = [] {
    Entry e;
    e.legacy_needs_reparse = true;
    return e;
  }();
  for (const Case& c : std::vector<Case>{
           {"has sources", {}, {}, "claude", true},
           {"nothing", {}, {}, "pi", false},
           {"repair expects it", {}, {"pi"}, "pi", true},
           {"cached rows", {{"/p", entry_with({cmsg("pi", "s")})}}, {}, "pi", true},
           {"cached events", {{"/p", entry_with({}, {{"pi", "s"}})}}, {}, "pi", true},
           {"another agent's rows", {{"/p", entry_with({cmsg("codex", "s")})}}, {}, "pi", false},
           {"a legacy mark anywhere", {{"/q", legacy}}, {}, "pi", true},
       }) {
    // The snapshot must be complete before the question is asked; otherwise every adapter is
    // required and the two cases expecting false could not hold. It lists no sources for pi, so
    // each true answer for pi comes from the entries or the repair expectations.
    IngestCache cache = cache_of(c.entries);
    cache.set_repair_expectations(c.repair_agents, {});
    cache.set_current_source_snapshot(snapshot(true));
    EXPECT_EQ(cache.adapter_required(c.agent), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
