/*
 * Runs sets of adapters and merges what they read: repeated messages and events are dropped,
 * colliding turns get new numbers, and snapshots and read issues are left in the cache. The first
 * tests call the message and event steps directly on small tables. The later ones send fake
 * adapters, whose reads are lambdas, through the whole run and look at the returned rows, the
 * cache and the captured output. Stat adapters work on the caller's cache and Always adapters on a
 * scratch one, so what a read does to its cache shows only for the former.
 */
#include "ingest/registry_ingest.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "../process_capture.h"
#include "../support/scoped_env.h"
#include "emit.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/source_keys.h"
#include "ingest/fake_adapter.h"
#include "support/read_issues.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using ingest_cache::CMsg;
using ingest_cache::snapshot_source_key;

// The default ts of 0 ranks as no real time: both the choice between copies and the renumbering
// put positive times first.
Message msg(std::string_view agent, std::string session, uint32_t turn, std::string text, int64_t ts = 0) {
  return Message{.agent = agent,
                 .session = SharedStr(std::move(session)),
                 .ts = ts,
                 .turn = turn,
                 .text = SharedStr(std::move(text)),
                 .who = SharedStr("user"),
                 .model_source = SharedStr("unknown")};
}

// The call id comes before the name, so a third argument is always the id and the tool name may be
// left out.
Event ev(AgentName agent, std::string session, std::string call_id, std::string name = "Bash") {
  return Event{.agent = agent, .session = std::move(session), .kind = "tool", .name = std::move(name),
               .call_id = std::move(call_id)};
}

using testing::FakeAdapter;

// The report is held by copy and copied out again on each call, so one adapter can be run many
// times with the same result.
FakeAdapter::Read returns(CollectReport report) {
  return [report](IngestCache&) -> Result<CollectReport> { return report; };
}

// Without an argument the cache starts with no entries, so a snapshot found after a run was put
// there by that run.
IngestCache cache_with(ingest_cache::EntryMap entries = {}) {
  return IngestCache::base(std::move(entries), IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}});
}

// The order of the list is part of the input: rows, issues and the error that is reported depend
// on it.
Result<RegistryOutput> ingest(std::initializer_list<const FakeAdapter*> adapters, IngestCache& cache) {
  std::vector<const Adapter*> list(adapters.begin(), adapters.end());
  return ingest_adapters(list, cache);
}

std::vector<std::string> texts(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const Message& m : msgs) out.push_back(m.text.str());
  return out;
}

TEST(RegistryDedupe, KeepsOneCopyOfEachMessageByTheFirstTestThatDecides) {
  // Copies share the agent, the session, turn 3 and the text "hello", which is what makes them
  // copies. The function passed in then changes other fields, so a row shows which difference
  // decides.
  auto with = [](std::function<void(Message&)> f) {
    Message m = msg("claude", "s", 3, "hello", 0);
    f(m);
    return m;
  };
  const Message plain = with([](Message&) {});
  struct Case {
    const char* name;
    std::vector<Message> in;
    // The winner keeps its own place and does not move up to that of the first copy. In the first
    // row the third message wins, so the unrelated second one now comes first: 1, 2.
    std::vector<size_t> stays;  // indices into `in`, in output order
  };
  // Times count only when positive. Of 5 and 3 the earlier wins, and 7 wins over 0 because 0 is no
  // time. 0 and -4 are both no time, so that test does not decide, and the row falls through to
  // the replies, where "c" beats "b". Where no test decides, the first copy stays, as with the
  // plain message against one whose ts is -4.
  for (const auto& c : std::vector<Case>{
           {"larger reply_chars, later", {plain, msg("claude", "t", 0, "x"), with([](Message& m) { m.reply_chars = 5; })},
            {1, 2}},
           {"larger reply_chars, earlier", {with([](Message& m) { m.reply_chars = 5; }), plain}, {0}},
           {"longer reply in bytes", {plain, with([](Message& m) { m.reply = SharedStr("é"); })}, {1}},
           {"a model", {plain, with([](Message& m) { m.model = SharedStr("m"); })}, {1}},
           {"a project", {with([](Message& m) { m.project = SharedStr("p"); }), plain}, {0}},
           {"a parent", {plain, with([](Message& m) { m.parent = SharedStr("p"); })}, {1}},
           {"side", {plain, with([](Message& m) { m.side = true; })}, {1}},
           {"ts 5 against ts 3", {with([](Message& m) { m.ts = 5; }), with([](Message& m) { m.ts = 3; })}, {1}},
           {"ts 0 against ts 7", {plain, with([](Message& m) { m.ts = 7; })}, {1}},
           {"ts 0 against -4: later tests decide",
            {with([](Message& m) { m.reply = SharedStr("b"); }),
             with([](Message& m) { m.ts = -4, m.reply = SharedStr("c"); })},
            {1}},
           {"the greater reply", {with([](Message& m) { m.reply = SharedStr("ab"); }), with([](Message& m) {
                                    // Both replies are two bytes long, so length does not decide
                                    // and the bytes are compared. 0xff must rank above "b" (0x62);
                                    // read as a signed char it would be negative and lose.
                                    m.reply = SharedStr("a\xff");
                                  })},
            {1}},
           {"the greater model", {with([](Message& m) { m.model = SharedStr("b"); }), with([](Message& m) {
                                    // Both copies have a model, so the test for having one ties
                                    // and the greater string, "b", wins from the first place.
                                    m.model = SharedStr("a");
                                  })},
            {0}},
           {"the greater who", {plain, with([](Message& m) { m.who = SharedStr("usex"); })}, {1}},
           {"the greater model_source", {with([](Message& m) { m.model_source = SharedStr("z"); }), plain}, {0}},
           {"nothing tells them apart", {plain, with([](Message& m) { m.ts = -4; })}, {0}},
           {"three copies", {plain, with([](Message& m) { m.reply_chars = 2; }), with([](Message& m) {
                               // With reply_chars of 0, 2 and 1 the winner stands in the middle,
                               // so keeping simply the first or the last copy would fail.
                               m.reply_chars = 1;
                             })},
            {1}},
           {"another agent, session or turn is no copy",
            {plain, msg("codex", "s", 3, "hello"), msg("claude", "s2", 3, "hello"), msg("claude", "s", 4, "hello")},
            {0, 1, 2, 3}},
       }) {
    std::vector<Message> got = c.in;
    auto renumbered = dedupe_and_renumber(got);
    ASSERT_TRUE(renumbered) << c.name;
    // Once copies are gone, no two messages of one agent and session share a turn, so there is
    // nothing to renumber. A name in this set would mean that collisions were looked for before
    // the copies were dropped.
    EXPECT_TRUE(renumbered->empty()) << c.name;
    std::vector<Message> want;
    for (size_t i : c.stays) want.push_back(c.in[i]);
    // Whole messages are compared, so the survivor must come out unchanged: nothing from the
    // dropped copy is merged into it.
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(RegistryDedupe, RenumbersOnlySessionsWhoseTurnsCollide) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    // Messages keep their input order and only the turn changes, so the numbers may run out of
    // order, as in the first row with "second" at 2 ahead of "again" at 1.
    std::vector<std::pair<std::string, uint32_t>> want;  // (text, turn) in output order
    // Holds session strings without the agent. The third row lists "s" because claude's turns
    // collide, although codex's own "s" keeps its turn 7.
    std::set<std::string> renumbered;
  };
  // In the first row the repeated "second" is dropped, yet "second" and "again" still share turn
  // 1, so all of session a is ordered by time, 100, 150, 200, and numbered 0, 1, 2. In the second
  // row the positive times lead: three messages at 10, of which the one with turn 1 comes before
  // those with turn 9, and there "early a" before "early b". Then come 50, -3 and 0, giving turns
  // 3, 4 and 5.
  for (const auto& c : std::vector<Case>{
           {"one collision renumbers the whole session",
            {msg("claude", "a", 0, "first", 100), msg("claude", "b", 0, "other", 9), msg("claude", "a", 1, "second", 200),
             msg("claude", "a", 1, "again", 150), msg("claude", "a", 1, "second", 200)},
            {{"first", 0}, {"other", 0}, {"second", 2}, {"again", 1}},
            {"a"}},
           {"positive ts first, then ts, the adapter's turn, the text",
            {msg("pi", "s", 5, "zero ts", 0), msg("pi", "s", 5, "negative", -3), msg("pi", "s", 2, "late", 50),
             msg("pi", "s", 9, "early b", 10), msg("pi", "s", 9, "early a", 10), msg("pi", "s", 1, "early turn 1", 10)},
            {{"zero ts", 5}, {"negative", 4}, {"late", 3}, {"early b", 2}, {"early a", 1}, {"early turn 1", 0}},
            {"s"}},
           {"the session string once for two agents, only the colliding agent renumbered",
            {msg("claude", "s", 4, "x"), msg("claude", "s", 4, "y"), msg("codex", "s", 7, "z"), msg("codex", "t", 0, "u"),
             msg("codex", "t", 0, "v")},
            {{"x", 0}, {"y", 1}, {"z", 7}, {"u", 0}, {"v", 1}},
            {"s", "t"}},
           {"no collision", {msg("claude", "s", 4, "x"), msg("claude", "s", 9, "y")}, {{"x", 4}, {"y", 9}}, {}},
       }) {
    std::vector<Message> got = c.in;
    auto renumbered = dedupe_and_renumber(got);
    ASSERT_TRUE(renumbered) << c.name;
    EXPECT_EQ(*renumbered, c.renumbered) << c.name;
    std::vector<std::pair<std::string, uint32_t>> seen;
    for (const Message& m : got) seen.emplace_back(m.text.str(), m.turn);
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(RegistryEvents, SyntheticCallIdsArePinned) {
  // These ids persist across runs; a change here strands every published one.
  Event e{.agent = "claude", .session = "s1", .ts = 1700000000000, .kind = "tool", .name = "Bash", .input = "ls -la",
          .output = "total 0", .ok = true};
  struct Case {
    const char* name;
    Event event;
    uint64_t digest;
  };
  // These differ from e in ok alone, so a failed call and one with no verdict must each give a
  // digest of their own.
  Event failed = e, unknown = e;
  failed.ok = false;
  unknown.ok = std::nullopt;
  for (const auto& c : std::initializer_list<Case>{
           {"ok true", e, 0x7d6e3b4c9e28c3bdULL},
           {"ok false", failed, 0x74c4c04c9940c512ULL},
           {"ok absent", unknown, 0x6371ca4c8f70c7bcULL},
           {"negative ts and a child session",
            Event{.agent = "codex", .session = "s2", .ts = -5, .kind = "subagent_start", .name = "Task",
                  .child_session = "child-1"},
            0xd05da8bf8ece2f60ULL},
           {"every field empty", Event{}, 0x66957fb1bde6a5d7ULL},
       }) {
    EXPECT_EQ(synthetic_call_digest(c.event), c.digest) << c.name;
  }
  // The finished id is the prefix, the digest as 16 hex digits, and a count that starts at 0.
  std::vector<Event> one = {e};
  assign_call_ids_and_dedupe(one);
  EXPECT_EQ(one[0].call_id, "quorl-anon-7d6e3b4c9e28c3bd-0");
}

TEST(RegistryEvents, BlankIdsGetCountedIdsAndRepeatedIdsAreDropped) {
  const std::string h = "quorl-anon-";
  // Writes the digest the way the ids carry it, padded with zeros to 16 digits; the seventeenth
  // char is the terminator.
  auto digest_of = [](Event e) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(synthetic_call_digest(e)));
    return std::string(hex);
  };
  // The blank id itself does not enter the digest. Its twin in the table has a different blank id,
  // and both are expected under the same digest, told apart by the count.
  const Event blank = ev("claude", "s", "   ");
  const std::string d = digest_of(blank);
  const std::string d_other_session = digest_of(ev("claude", "t", ""));
  struct Case {
    const char* name;
    std::vector<Event> in;
    std::vector<std::string> ids;  // of the kept events, in order
  };
  // An id such as " x " comes out with its spaces, so trimming is only for the test of blankness.
  // In the third row an event of session t stands between two of session s and neither resets nor
  // raises their count: they get -0 and -1.
  for (const auto& c : std::vector<Case>{
           {"identical blank-id events get -0 and -1, both stay", {blank, ev("claude", "s", "")},
            {h + d + "-0", h + d + "-1"}},
           {"white space of every kind is blank", {ev("claude", "s", "\t\n\u3000"), ev("claude", "s", " x ")},
            {h + d + "-0", " x "}},
           {"the count is per session", {blank, ev("claude", "t", ""), blank},
            {h + d + "-0", h + d_other_session + "-0", h + d + "-1"}},
           {"a repeated explicit id keeps the first event", {ev("claude", "s", "c1", "Read"), ev("claude", "s", "c1", "Edit")},
            {"c1"}},
           {"the same id in another session or agent stays", {ev("claude", "s", "c1"), ev("claude", "t", "c1"),
                                                              ev("codex", "s", "c1")},
            {"c1", "c1", "c1"}},
       }) {
    std::vector<Event> got = c.in;
    assign_call_ids_and_dedupe(got);
    std::vector<std::string> ids;
    for (const Event& e : got) ids.push_back(e.call_id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // The id is the same for both events, so only the name can tell which of them stayed.
  std::vector<Event> kept = {ev("claude", "s", "c1", "Read"), ev("claude", "s", "c1", "Edit")};
  assign_call_ids_and_dedupe(kept);
  EXPECT_EQ(kept[0].name, "Read");
}

// Blocks until the other party arrived, for at most five seconds.
class Rendezvous {
 public:
  // Each party adds itself under the lock, wakes the other and waits until two have arrived. The
  // condition is checked before sleeping and after each wake-up, so the one who comes second
  // returns at once. If the two never overlap, the first gets false after five seconds, which
  // turns a run in sequence into a failed check and not a hang. The count is never reset, so one
  // object serves a single meeting.
  bool meet() {
    std::unique_lock lock(m_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= 2; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST(RegistryIngest, WholeStoreAdaptersRunBesideTheOthersOnAScratchCache) {
  // On a single thread the reads could only follow one another, and the first would wait out its
  // time for nothing.
  if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "needs two worker threads";
  IngestCache cache = cache_with();
  Rendezvous both;
  // Each of these is written by one adapter's read and looked at only after ingest has returned,
  // so the test relies on ingest waiting for both reads.
  bool stat_met = false, always_met = false;
  const IngestCache* always_saw = nullptr;
  const IngestCache* stat_saw = nullptr;
  // Starts at 1 so that a read that never ran cannot pass for one that saw an empty cache.
  size_t always_saw_entries = 1;
  FakeAdapter stat("claude", Fingerprint::Stat, [&](IngestCache& c) -> Result<CollectReport> {
    stat_saw = &c;
    stat_met = both.meet();
    return CollectReport{{msg("claude", "s", 0, "from the pass")}, {}, ReadOutcome::Complete, {}};
  });
  FakeAdapter always("kimi", Fingerprint::Always, [&](IngestCache& c) -> Result<CollectReport> {
    always_saw = &c;
    always_saw_entries = c.entries().size();
    always_met = both.meet();
    // Whatever an Always adapter does to its cache stays there.
    c.put_entry("/scratch", {});
    return CollectReport{{msg("kimi", "k", 0, "whole store")}, {}, ReadOutcome::Complete, {}};
  });
  auto out = ingest({&stat, &always}, cache);
  ASSERT_TRUE(out);
  EXPECT_TRUE(stat_met);
  EXPECT_TRUE(always_met);
  EXPECT_EQ(stat_saw, &cache);
  // Only the address is compared. The scratch cache may be gone by now, which is why its size was
  // taken inside the read.
  EXPECT_NE(always_saw, &cache);
  EXPECT_EQ(always_saw_entries, 0u);
  EXPECT_FALSE(cache.entries().contains("/scratch"));
  EXPECT_EQ(texts(out->messages), (std::vector<std::string>{"from the pass", "whole store"}));
  // Although the read had only a scratch cache, its rows are stored in the caller's cache as the
  // agent's snapshot.
  EXPECT_TRUE(cache.entries().contains(snapshot_source_key("kimi")));
}

TEST(RegistryIngest, OutputDoesNotDependOnScheduling) {
  // The seed is fixed, but which adapter draws which number still depends on the threads, so the
  // delays vary between runs of the loop.
  std::mt19937 rng(7);
  std::mutex rng_lock;
  auto jitter = [&] {
    int us;
    {
      // The generator must not be used by two threads at once. The lock ends before the sleep, or
      // the delays would line up one after another and the reads would hardly overlap.
      std::lock_guard lock(rng_lock);
      us = std::uniform_int_distribution<int>(0, 1500)(rng);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  };
  auto reads = [&](CollectReport report) {
    // The report is captured by copy because the parameter is gone by the time the adapter runs;
    // jitter is captured by reference so that all reads share one generator and lock.
    return [=, &jitter](IngestCache&) -> Result<CollectReport> {
      jitter();
      return report;
    };
  };
  // Session a has two different texts on turn 0 and must be renumbered, while the two equal
  // messages of b shrink to one. The two blank event ids in a must get separate counts.
  FakeAdapter claude("claude", Fingerprint::Stat,
                     reads({{msg("claude", "a", 0, "one", 5), msg("claude", "a", 0, "two", 4),
                                       msg("claude", "b", 2, "same"), msg("claude", "b", 2, "same")},
                                      {ev("claude", "a", ""), ev("claude", "a", ""), ev("claude", "a", "id")},
                                      ReadOutcome::Complete,
                                      {}}));
  FakeAdapter kimi("kimi", Fingerprint::Always,
                   reads({{msg("kimi", "k", 1, "x", 3), msg("kimi", "k", 1, "y", 2)},
                                  {ev("kimi", "k", " ")},
                                  ReadOutcome::Skipped,
                                  {{"kimi", "/stores/kimi/f", "source-read-failed", "gone"}}}));
  FakeAdapter cline("cline", Fingerprint::Always,
                    reads({{msg("cline", "c", 0, "task")},
                                    {ev("cline", "c", "")},
                                    ReadOutcome::Invalid,
                                    {{"cline", "/stores/cline/t", "source-invalid", "expected top-level message array"}}}));
  // Marks the cache stale without recording why, so the run itself has to add an issue for crush.
  FakeAdapter crush("crush", Fingerprint::Token, [&](IngestCache& c) -> Result<CollectReport> {
    jitter();
    c.mark_guarded_stale();
    return CollectReport{{msg("crush", "z", 0, "token")}, {}, ReadOutcome::Complete, {}};
  });

  // Holds what a run gives back and what it leaves in the cache. The defaulted comparison covers
  // each member, so a result added here is checked without further code.
  struct Run {
    RegistryOutput out;
    std::vector<SourceReadIssue> issues;
    std::set<std::string> touched;
    bool stale, incomplete;
    bool operator==(const Run&) const = default;
  };
  std::optional<Run> first;
  for (int i = 0; i < 20; ++i) {
    // A new cache for each run: the snapshots left by one run would otherwise be there to serve in
    // the next, and the results would differ for that reason.
    IngestCache cache = cache_with();
    auto out = ingest({&claude, &kimi, &cline, &crush}, cache);
    ASSERT_TRUE(out);
    Run run{std::move(*out), cache.source_read_issues(), cache.touched(), cache.guarded_stale(),
            !testing::read_issues_covered(cache)};
    if (!first) {
      first = std::move(run);
      continue;
    }
    ASSERT_EQ(run, *first) << "run " << i;
  }
  // What the first run gave, for the record.
  EXPECT_EQ(texts(first->out.messages), (std::vector<std::string>{"one", "two", "same", "token", "x", "y", "task"}));
  // a comes from claude's two texts on turn 0 and k from kimi's two on turn 1. b is not here,
  // since its copies were dropped before turns were looked at.
  EXPECT_EQ(first->out.renumbered_sessions, (std::set<std::string>{"a", "k"}));
  // claude's three, kimi's one and cline's: with nothing kept to serve, what
  // cline read goes out with its events.
  EXPECT_EQ(first->out.events.size(), 5u);
  std::vector<std::string> kinds;
  for (const SourceReadIssue& i : first->issues) kinds.push_back(i.agent + " " + i.kind);
  // crush is last in the list, yet its row and its issue come before those of kimi and cline: the
  // Always adapters are added after the others, and among themselves in list order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"crush source-read-incomplete", "kimi source-read-failed",
                                             "cline source-invalid"}));
}

TEST(RegistryIngest, EveryGuardedAdapterLeavesAnIssue) {
  const SourceReadIssue kimi_issue{"kimi", "/stores/kimi/f", "source-read-failed", "gone"};
  const SourceReadIssue incomplete{"kimi", "/stores/kimi", "source-read-incomplete",
                                   "the adapter retained last-good rows after an incomplete source read"};
  // Holds one message with a text of its own, so the rows served show whether they came from the
  // snapshot or from the read.
  ingest_cache::Entry snapshot;
  snapshot.msgs.push_back(CMsg::from(msg("kimi", "old", 0, "last good")));
  struct Case {
    const char* name;
    bool with_snapshot;
    bool issue_seen_before;
    CollectReport report;
    std::vector<std::string> served;
    size_t events;
    std::vector<SourceReadIssue> issues;
  };
  // An issue that was already recorded does not count as this run's explanation, so the first row
  // also gets the general one, and kimi's own is still listed once. In the second row the
  // adapter's issue is new and stands alone. The third read is invalid and a snapshot exists, so
  // its old row replaces the new one, and the new event is dropped because it belongs to rows that
  // are not served. In the fourth, a complete read with rows simply replaces the snapshot.
  for (const auto& c : std::vector<Case>{
           {"skipped, its issue already recorded", false, true,
            {{msg("kimi", "k", 0, "fresh")}, {ev("kimi", "k", "e")}, ReadOutcome::Skipped, {kimi_issue}},
            {"fresh"}, 1, {kimi_issue, incomplete}},
           {"skipped with an issue of its own", false, false,
            {{msg("kimi", "k", 0, "fresh")}, {ev("kimi", "k", "e")}, ReadOutcome::Skipped, {kimi_issue}},
            {"fresh"}, 1, {kimi_issue}},
           {"invalid over a snapshot: last good rows, no fresh events", true, false,
            {{msg("kimi", "k", 0, "fresh")}, {ev("kimi", "k", "e")}, ReadOutcome::Invalid, {}},
            {"last good"}, 0, {incomplete}},
           {"complete", true, false, {{msg("kimi", "k", 0, "fresh")}, {ev("kimi", "k", "e")}, ReadOutcome::Complete, {}},
            {"fresh"}, 1, {}},
       }) {
    IngestCache cache = c.with_snapshot ? cache_with({{snapshot_source_key("kimi"), snapshot}}) : cache_with();
    if (c.issue_seen_before)
      cache.record_source_read_issue(kimi_issue.agent, kimi_issue.path, kimi_issue.kind, kimi_issue.reason);
    FakeAdapter kimi("kimi", Fingerprint::Always, returns(c.report));
    auto out = ingest({&kimi}, cache);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(texts(out->messages), c.served) << c.name;
    EXPECT_EQ(out->events.size(), c.events) << c.name;
    EXPECT_EQ(cache.source_read_issues(), c.issues) << c.name;
  }

  // A pass that served last good rows without saying why.
  for (bool says_why : {false, true}) {
    IngestCache cache = cache_with();
    // Either way exactly one issue must remain. If the read recorded a reason, that names the
    // file; if it only marked the cache stale, the run adds the general issue, which names the
    // store root instead.
    FakeAdapter claude("claude", Fingerprint::Stat, [&](IngestCache& c) -> Result<CollectReport> {
      c.mark_guarded_stale();
      if (says_why) c.record_source_read_issue("claude", "/stores/claude/x.jsonl", "source-read-failed", "r");
      return CollectReport{};
    });
    ASSERT_TRUE(ingest({&claude}, cache));
    ASSERT_EQ(cache.source_read_issues().size(), 1u);
    EXPECT_EQ(cache.source_read_issues()[0].kind, says_why ? "source-read-failed" : "source-read-incomplete");
    EXPECT_EQ(cache.source_read_issues()[0].path, says_why ? "/stores/claude/x.jsonl" : "/stores/claude");
  }
}

// A whole store read complete and empty after giving rows keeps them, named
// once by the roots that held them: those the last publication took rows
// from, else every root that is there; with none there, or where the
// preflight said a problem of the agent, by its store root.
TEST(RegistryIngest, AWholeStoreReadEmptyIsNamedWhereItsRowsWere) {
  testing::TempDir dir;
  const fs::path a = dir / "a", b = dir / "b", gone = dir / "gone";
  fs::create_directories(a);
  fs::create_directories(b);
  ingest_cache::Entry snapshot;
  snapshot.msgs.push_back(CMsg::from(msg("kimi", "old", 0, "last good")));
  const std::string empty = "source-empty-after-read: source produced no material after previously producing rows";
  auto said = [](const fs::path& root) {
    return "  ! kimi: skipping " + root.string() + ": source produced no material after previously producing rows\n";
  };
  struct Case {
    const char* name;
    // With nullopt the setter is not called at all, which stands for a cache that has no record of
    // the last publication.
    std::optional<IngestCache::PathSet> published;
    std::vector<fs::path> roots;
    std::vector<std::string> issues;  // "{path} {kind}: {reason}"
    std::string err;
    bool troubled = false;  // the preflight said a problem of the agent
  };
  const std::string incomplete =
      "/stores/kimi source-read-incomplete: the adapter retained last-good rows after an incomplete source read";
  // The published path is a file below b, so b alone is named although a exists too. Without that
  // record a and b are both named and the missing directory is left out. The last two rows get the
  // general issue and print nothing here: in one no root exists, in the other the problem was
  // already told.
  for (const Case& c : std::vector<Case>{
           {"published from one root", IngestCache::PathSet{(b / "s" / "context.jsonl").string()}, {a, b, gone},
            {b.string() + " " + empty}, said(b)},
           {"no inventory: every root there", std::nullopt, {a, b, gone},
            {a.string() + " " + empty, b.string() + " " + empty}, said(a) + said(b)},
           {"no root there", std::nullopt, {gone}, {incomplete}, ""},
           {"a problem said by the preflight", std::nullopt, {a, b}, {incomplete}, "", true},
       }) {
    IngestCache cache = cache_with({{snapshot_source_key("kimi"), snapshot}});
    if (c.troubled) {
      ingest_cache::SourceSnapshotView view;
      // The 1 marks the agent as having had a problem; views in which nothing was wrong have 0
      // there.
      view.agents = {{"kimi", {}, {}, 1, true}};
      cache.set_current_source_snapshot(view);
    }
    if (c.published) cache.set_published_material(*c.published);
    // The outcome is Complete and yet there are no rows, so the outcome alone cannot tell the run
    // to keep the old ones.
    FakeAdapter kimi("kimi", Fingerprint::Always, returns(CollectReport{{}, {}, ReadOutcome::Complete, {}}));
    kimi.roots = c.roots;
    Result<RegistryOutput> out;
    const std::string err = testing::capture_fd(2, [&] { out = ingest({&kimi}, cache); });
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(texts(out->messages), std::vector<std::string>{"last good"}) << c.name;
    std::vector<std::string> issues;
    for (const SourceReadIssue& i : cache.source_read_issues())
      issues.push_back(i.path + " " + i.kind + ": " + i.reason);
    EXPECT_EQ(issues, c.issues) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

// A whole-store adapter reads all the same: what discovery finds no source
// in (a directory in place of the only conversation file) only its read can
// name. Where it finds nothing, whole and without a word, it leaves no trace.
TEST(RegistryIngest, AdaptersTheCacheDoesNotNeedDoNotRun) {
  IngestCache cache = cache_with();
  ingest_cache::SourceSnapshotView view;
  view.complete_flag = true;
  // kimi is listed without a source, and codex and cline are not listed at all.
  view.agents = {{"claude", {{"/stores/claude/a.jsonl", {}}}, {}, 0, true}, {"kimi", {}, {}, 0, true}};
  cache.set_current_source_snapshot(view);
  int claude_runs = 0, kimi_runs = 0, codex_runs = 0, cline_runs = 0;
  // Takes the counter by reference, so it must outlive the adapter; the counters are therefore
  // declared first. The report is built anew from copies on each call.
  auto counting = [](int& runs, std::vector<Message> m, std::vector<SourceReadIssue> issues = {},
                     ReadOutcome outcome = ReadOutcome::Complete) {
    return [&runs, m, issues, outcome](IngestCache&) -> Result<CollectReport> {
      ++runs;
      return CollectReport{m, {}, outcome, issues};
    };
  };
  FakeAdapter claude("claude", Fingerprint::Stat, counting(claude_runs, {msg("claude", "s", 0, "x")}));
  FakeAdapter codex("codex", Fingerprint::Stat, counting(codex_runs, {msg("codex", "s", 0, "x")}));
  FakeAdapter kimi("kimi", Fingerprint::Always, counting(kimi_runs, {}));
  const SourceReadIssue in_place{"cline", "/stores/cline/t/api_conversation_history.json", "source-invalid",
                                 "the task's conversation is a directory, not a file"};
  FakeAdapter cline("cline", Fingerprint::Always, counting(cline_runs, {}, {in_place}, ReadOutcome::Invalid));
  auto out = ingest({&claude, &codex, &kimi, &cline}, cache);
  ASSERT_TRUE(out);
  // claude has a source in the view and runs. codex is a Stat adapter with none and is passed
  // over, while kimi and cline are Always adapters and run whatever the view says.
  EXPECT_EQ((std::tuple{claude_runs, codex_runs, kimi_runs, cline_runs}), (std::tuple{1, 0, 1, 1}));
  EXPECT_EQ(texts(out->messages), std::vector<std::string>{"x"});
  // Nothing was read and nothing was kept before, so no empty snapshot may be stored for kimi.
  EXPECT_FALSE(cache.entries().contains(snapshot_source_key("kimi")));
  // The invalid read of cline brought its own issue, so no general one is added beside it, and
  // kimi's empty read adds none.
  EXPECT_EQ(cache.source_read_issues(), std::vector<SourceReadIssue>{in_place});
}

TEST(RegistryIngest, FailsWithTheFirstAdaptersErrorOrAnUnknownAgent) {
  IngestCache cache = cache_with();
  auto failing = [](std::string text) {
    return [text](IngestCache&) -> Result<CollectReport> { return fail(text); };
  };
  FakeAdapter codex("codex", Fingerprint::Stat, failing("codex broke"));
  FakeAdapter kimi("kimi", Fingerprint::Always, failing("kimi broke"));
  FakeAdapter pi("pi", Fingerprint::Stat, failing("pi broke"));
  // The reads may fail in a different order each time, but the error must come from the adapter
  // that stands first in the list. It is repeated to give a dependence on timing a chance to show.
  // kimi is an Always adapter, so the pass of the Stat adapters does not take precedence here.
  for (int i = 0; i < 5; ++i) {
    auto out = ingest({&kimi, &codex, &pi}, cache);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "kimi broke");
  }

  // Goes by agent name and not through the fakes. The message lists the known names in order with
  // "all" at the end, so adding an agent changes this text.
  auto unknown = registry_ingest("nope", cache);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "unknown agent `nope` (have: claude, codex, opencode, antigravity, kimi, cline, gemini, crush, cursor, pi, "
            "all)");
}

// Each "{digits}.{digit}ms" replaced by "Nms"; anything else left as it is.
std::string mask_times(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // The length check comes first because it keeps the reads after the dot inside the string. For
    // 12.3ms j stops at 2, the four characters ".3ms" match, and i moves on to 6.
    if (j > i && s.substr(j).size() >= 4 && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1])) &&
        s.substr(j + 2, 2) == "ms") {
      out += "Nms";
      i = j + 4;
    } else {
      // Only one character is copied before looking again, so a number that does not fit passes
      // through in steps: 12.34ms comes out unchanged.
      out += s[i++];
    }
  }
  return out;
}

TEST(RegistryIngest, DebugLineOnlyUnderQuorlDebug) {
  FakeAdapter kimi("kimi", Fingerprint::Always, returns({}));
  // The optional serves as both setting and expectation: with a value the variable is set and the
  // line must appear, with nullopt it is unset and stderr must stay empty.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>(std::nullopt)}) {
    testing::ScopedEnv debug("QUORL_DEBUG", value);
    IngestCache cache = cache_with();
    // A failed ASSERT_TRUE leaves only the lambda, so the comparison below still runs.
    std::string err = testing::capture_fd(2, [&] { ASSERT_TRUE(ingest({&kimi}, cache)); });
    EXPECT_EQ(mask_times(err),
              value ? "* [quorl ingest] dispatch Nms · guard Nms · message-dedupe Nms · event-dedupe Nms\n" : "");
  }
}

TEST(RegistryIngest, StreamsTheRowsOfWholeStoreAdaptersAsServed) {
  testing::TempDir dir;
  const auto report = dir / "report";
  // Streaming is turned on in a child process, so the switch ends with it and does not reach other
  // tests. A child cannot hand back a string through a captured variable, hence the report file.
  int status = testing::run_in_child([&] {
    emit::turn_on();
    ingest_cache::Entry snapshot;
    snapshot.msgs.push_back(CMsg::from(msg("cline", "old", 4, "last good")));
    IngestCache cache = cache_with({{snapshot_source_key("cline"), snapshot}});
    // Both messages have turn 7, and the rows expected below share the id kimi:k:7, which could
    // not be so had they been renumbered first.
    FakeAdapter kimi("kimi", Fingerprint::Always,
                     returns({{msg("kimi", "k", 7, "a"), msg("kimi", "k", 7, "b")}, {}, ReadOutcome::Complete, {}}));
    // The read is invalid and a snapshot exists, so the stream must carry "last good" and not
    // "fresh".
    FakeAdapter cline("cline", Fingerprint::Always, returns({{msg("cline", "new", 0, "fresh")}, {}, ReadOutcome::Invalid, {}}));
    // Reads nothing and has no snapshot, so it must add no line to the stream.
    FakeAdapter antigravity("antigravity", Fingerprint::Always, returns({}));
    std::string out = testing::capture_fd(1, [&] { (void)ingest({&kimi, &cline, &antigravity}, cache); });
    std::ofstream(report, std::ios::binary) << out;
  });
  // Checked before the report is read, because a child that died early may have left no file or
  // only part of one.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Turns as the adapters gave them: the stream goes out before renumbering.
  EXPECT_EQ(testing::read_file(report),
            R"({"row":{"agent":"kimi","id":"kimi:k:7","model":"","project":"","reply":"","session":"k","side":false,"text":"a","ts":0,"turn":7,"who":"user"}}
{"row":{"agent":"kimi","id":"kimi:k:7","model":"","project":"","reply":"","session":"k","side":false,"text":"b","ts":0,"turn":7,"who":"user"}}
{"row":{"agent":"cline","id":"cline:old:4","model":"","project":"","reply":"","session":"old","side":false,"text":"last good","ts":0,"turn":4,"who":"user"}}
)");
}

}  // namespace
}  // namespace quorl
