/*
 * Tests the check that tells whether staged events would change an existing publication. The
 * fixture publishes sample events into temporary directories; the tests then alter the staged
 * events or the files and ask again. check_event_delta yields counts when nothing differs and an
 * empty result otherwise, also when a file it needs is missing or damaged. The checks beneath it
 * are finer: they return false for a mismatch and an error when something cannot be read.
 */
#include "cache/event_delta.h"

#include <gtest/gtest.h>

#include <functional>

#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_store_fixtures.h"
#include "event_fname.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::names_of;
using testing::PublishArgs;
using testing::tool_event;

const std::vector<std::string>& BOTH = testing::CLAUDE_AND_CODEX;
using testing::sample_events;

// The members are public because the change functions in the case table reach dirs through an
// EventDeltaTest reference.
class EventDeltaTest : public ::testing::Test {
 public:
  void SetUp() override { publish(sample_events()); }
  void publish(const std::vector<Event>& events) {
    // A failed ASSERT leaves only this helper, so a test body that calls it goes on.
    auto counts = testing::publish(dirs.events, PublishArgs(events, names_of(events), BOTH));
    ASSERT_TRUE(counts) << counts.error().to_string();
  }
  EventDelta check(const std::vector<Event>& events, std::vector<std::string> agents = BOTH,
                   std::set<std::string> prune = {}) {
    // Live names come from the staged events, so check({}) passes an empty set. That alone is no
    // change; a row has to be named in prune for its removal to count.
    const std::set<std::string> live = names_of(events);
    return check_event_delta(EventDeltaInput{.events = events,
                                             .events_dir = dirs.events,
                                             .live_names = live,
                                             .agents = agents,
                                             .prune_names = prune});
  }

  testing::EventDirs dirs;
};

TEST_F(EventDeltaTest, UnchangedEventsGiveTheCountsOfAPublicationThatWritesNothing) {
  // Any order of the staged events.
  auto events = sample_events();
  std::reverse(events.begin(), events.end());
  // A row stands for one session of an agent, so four events in three sessions make three rows.
  EXPECT_EQ(check(events), (EventPublishCounts{.rows = 3, .events = 4, .rewritten = 0}));
  // Nothing staged and nothing to prune: the store's rows, no events.
  EXPECT_EQ(check({}), (EventPublishCounts{.rows = 3, .events = 0, .rewritten = 0}));
  // A staged event without a session is ignored.
  events.push_back(tool_event("claude", "", 9, "Bash"));
  // Five events are staged, but the one without a session is not counted.
  EXPECT_EQ(check(events), (EventPublishCounts{.rows = 3, .events = 4, .rewritten = 0}));
  // A prune name whose row belongs to an agent this run does not publish.
  const std::set<std::string> prune = {event_fname("codex", "c1")};
  // With claude alone selected, the codex row is not up for removal and nothing changes. With both
  // agents selected it would be removed, so the answer turns to changed.
  EXPECT_TRUE(check({}, {"claude"}, prune));
  EXPECT_FALSE(check({}, BOTH, prune));
}

TEST_F(EventDeltaTest, AnyDifferenceOrDoubtIsChanged) {
  struct Case {
    const char* what;
    std::function<void(EventDeltaTest&, std::vector<Event>&)> change;
  };
  const Case cases[] = {
      {"an event more", [](EventDeltaTest&, std::vector<Event>& e) { e.push_back(tool_event("claude", "s2", 5, "Bash")); }},
      {"an event changed", [](EventDeltaTest&, std::vector<Event>& e) { e[2].ok = true; }},
      {"a new session", [](EventDeltaTest&, std::vector<Event>& e) { e.push_back(tool_event("claude", "s3", 5, "Bash")); }},
      {"an agent not selected", [](EventDeltaTest&, std::vector<Event>& e) { e.push_back(tool_event("pi", "p1", 5, "x")); }},
      {"statistics file with a line end",
       [](EventDeltaTest& t, std::vector<Event>&) {
         const fs::path f = t.dirs.data / "event_stats.json";
         testing::write_file(f, testing::read_file(f) + "\n");
       }},
      {"no statistics file", [](EventDeltaTest& t, std::vector<Event>&) { fs::remove(t.dirs.data / "event_stats.json"); }},
      {"a missing proof",
       [](EventDeltaTest& t, std::vector<Event>&) { fs::remove(event_proof_path(t.dirs.events, "codex")); }},
      {"a non-empty log",
       [](EventDeltaTest& t, std::vector<Event>&) {
         testing::write_file(event_store_sidecar_path(t.dirs.events, "-wal"), "not a log");
       }},
      {"no store", [](EventDeltaTest& t, std::vector<Event>&) { fs::remove(event_store_path(t.dirs.events)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case may have damaged the store, so the data is cleared and published anew
    // before the next change.
    for (const auto& entry : fs::directory_iterator(dirs.data)) fs::remove_all(entry.path());
    SetUp();
    auto events = sample_events();
    c.change(*this, events);
    EXPECT_FALSE(check(events));
  }
}

TEST_F(EventDeltaTest, GroupsAreComparedInBatchesOfSixteen) {
  std::vector<Event> events;
  for (int i = 0; i < 17; ++i) events.push_back(tool_event("claude", "s" + std::to_string(i), i, "Bash"));
  // Only the 17 new names are live here, so the sample rows go away and the count below is exactly
  // 17.
  publish(events);
  // Seventeen sessions are one more than a batch holds, so the counts must be added up over two
  // batches.
  EXPECT_EQ(check(events), (EventPublishCounts{.rows = 17, .events = 17, .rewritten = 0}));
  events.back().name = "Read";  // the one group of the second batch
  EXPECT_FALSE(check(events));
}

TEST_F(EventDeltaTest, MetaAndProofChecksSeparateMismatchesFromFailures) {
  auto seal = read_event_generation_seal(dirs.events);
  ASSERT_TRUE(seal);
  auto matches = event_proofs_match_seal(dirs.events, BOTH, *seal);
  ASSERT_TRUE(matches);
  EXPECT_TRUE(*matches);
  EventStoreSeal moved = *seal;
  // One nanosecond of difference in the store's time is enough for a mismatch.
  moved.store.modified_ns += 1;
  EXPECT_FALSE(*event_proofs_match_seal(dirs.events, BOTH, moved));
  // Without agents there is no proof to compare, so even a wrong seal matches.
  EXPECT_TRUE(*event_proofs_match_seal(dirs.events, {}, moved));
  fs::remove(event_proof_path(dirs.events, "codex"));
  // A missing proof is an error here, not a mismatch.
  EXPECT_FALSE(event_proofs_match_seal(dirs.events, BOTH, *seal).has_value());

  auto conn = testing::raw_store(event_store_path(dirs.events));
  auto current = event_meta_is_current(conn, dirs.events);
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  // The cast keeps the value a blob. SQLite never treats text and blob as equal, so without it the
  // type would differ as well as the content.
  testing::exec(conn, "UPDATE event_meta SET value=CAST('db-v1' AS BLOB) WHERE key='manifest'");
  EXPECT_FALSE(*event_meta_is_current(conn, dirs.events));
  testing::exec(conn, "DELETE FROM event_meta WHERE key='manifest'");
  // A missing key counts as out of date, not as a failure.
  EXPECT_FALSE(*event_meta_is_current(conn, dirs.events));
  // The right manifest is put back so that the missing generation file is the sole cause of the
  // error below.
  testing::exec(conn, "INSERT INTO event_meta VALUES('manifest', CAST('db-v2' AS BLOB))");
  fs::remove(event_generation_path(dirs.events));
  EXPECT_FALSE(event_meta_is_current(conn, dirs.events).has_value());
}

TEST_F(EventDeltaTest, ProbeSealsVerifiedProofs) {
  const std::vector<std::string> agents = {"codex", "claude"};
  auto probe = probe_event_publication(dirs.events, agents);
  ASSERT_TRUE(probe) << probe.error().to_string();
  // The outer result tells whether the probe ran, the inner one whether it found a verified
  // publication.
  ASSERT_TRUE(*probe);
  // The agents were passed as codex, claude and come back in the order of BOTH.
  EXPECT_EQ((*probe)->agents, BOTH);
  auto seal = read_event_generation_seal(dirs.events);
  EXPECT_TRUE(event_store_seal_eq((*probe)->seal, *seal));

  probe = probe_event_publication(dirs.events, {});
  ASSERT_TRUE(probe && *probe);
  EXPECT_TRUE((*probe)->agents.empty());

  fs::remove(event_proof_path(dirs.events, "codex"));
  probe = probe_event_publication(dirs.events, agents);
  ASSERT_TRUE(probe);
  // Here a missing proof is a normal answer without a value, unlike in event_proofs_match_seal.
  EXPECT_FALSE(*probe);
}

}  // namespace
}  // namespace quorl
