/*
 * Checks the session that streams event rows from a published store to a callback and returns
 * their totals or a failure with a state. The fixture publishes a small store and remembers its
 * generation; scan runs a session against it and collects the delivered rows in seen_. Failure
 * tests remove a proof, damage rows through tamper or publish from within the callback, to show at
 * which stage each problem is found and how it is classified.
 */
#include "fallback_scan/scan_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/event_layout.h"
#include "cache/event_proofs.h"
#include "cache/event_store_fixtures.h"
#include "cache/event_store_open.h"
#include "cache/event_stats.h"
#include "support/temp_tree.h"

namespace quorl::fallback_scan {
namespace {

namespace fs = std::filesystem;
using testing::tool_event;

// What a test keeps of a delivered row. It owns its strings and stores only the payload's size, so
// it can be examined after the session has ended.
struct Seen {
  std::string name, agent, session;
  uint64_t n_events;
  size_t payload_bytes;
  bool operator==(const Seen&) const = default;
};

// The store holds three rows with four events: claude s1 with two, claude s2 with one and codex c1
// with one. The totals expected in the tests come from these.
class EventScanSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = {tool_event("claude", "s1", 1, "Bash", true), tool_event("claude", "s1", 2, "Read", false),
               tool_event("claude", "s2", 3, "Bash"), tool_event("codex", "c1", 4, "shell", true)};
    ASSERT_TRUE(testing::publish(dirs_.events, {events_, testing::names_of(events_), {"claude", "codex"}}));
    generation_ = testing::read_file(event_generation_path(dirs_.events));
  }

  // An empty pinned argument stands for the generation published in SetUp. Rows delivered before a
  // failure stay in seen_ until the next call clears it.
  std::expected<EventScanSummary, EventScanFailure> scan(std::vector<std::string> agents,
                                                         std::string_view pinned = {}) {
    seen_.clear();
    return open_event_scan_session(dirs_.events, pinned.empty() ? generation_ : pinned, agents,
                                   [&](const EventScanRow& r) {
                                     seen_.push_back({std::string(r.name), std::string(r.agent),
                                                      std::string(r.session), r.n_events, r.payload.size()});
                                   });
  }

  // Tampers with the store through SQL and re-issues the proofs (without
  // canaries, which would read the damaged rows), so that the session gets as
  // far as the rows.
  void tamper(const std::string& sql) {
    {
      // The inner block ends the writing connection's life before the store is opened read-only to
      // recompute the proofs.
      auto conn = testing::raw_store(event_store_path(dirs_.events));
      testing::exec(conn, sql);
    }
    auto seal = read_event_generation_seal(dirs_.events);
    ASSERT_TRUE(seal) << seal.error().to_string();
    auto conn = open_event_store_readonly(dirs_.events, std::chrono::seconds(1));
    // Two checks: opening gave no error, and there is a connection to use.
    ASSERT_TRUE(conn && *conn);
    for (std::string agent : {"claude", "codex"}) {
      auto digest = read_agent_event_stats(**conn, agent);
      ASSERT_TRUE(digest) << digest.error().to_string();
      // Each agent has its own proof, so the seal is copied and narrowed to that agent. The digest
      // comes from the rows as they are now, which makes the proof agree with the damaged table.
      EventStoreSeal own = *seal;
      own.agents = {agent};
      ASSERT_TRUE(write_event_proof(dirs_.events, own, *digest, {}));
    }
  }

  testing::EventDirs dirs_;
  std::vector<Event> events_;
  std::string generation_;
  std::vector<Seen> seen_;
};

TEST_F(EventScanSessionTest, StreamsTheRequestedAgentsRowsInNameOrderWithTheirTotals) {
  // Neither the order nor the repetition in the request matters: codex is named twice, but its row
  // arrives once and the names still ascend.
  auto all = scan({"codex", "claude", "codex"});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->generation, generation_);
  ASSERT_EQ(seen_.size(), 3u);
  uint64_t events = 0, bytes = 0;
  for (size_t i = 0; i < seen_.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(seen_[i - 1].name, seen_[i].name);
    }
    EXPECT_EQ(seen_[i].name, event_fname(seen_[i].agent, seen_[i].session));
    events += seen_[i].n_events;
    bytes += seen_[i].payload_bytes;
  }
  EXPECT_EQ(all->rows, 3u);
  EXPECT_EQ(all->events, 4u);
  EXPECT_EQ(events, 4u);
  // The summary's bytes are the payload sizes alone, without names or other columns.
  EXPECT_EQ(all->bytes, bytes);

  auto codex = scan({"codex"});
  ASSERT_TRUE(codex) << codex.error().message;
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].agent, "codex");
  EXPECT_EQ(codex->events, 1u);
}

TEST_F(EventScanSessionTest, QueryFiltersOnlyASubsetThroughNumberedParameters) {
  // When all agents are wanted the filter is dropped, whatever the count says.
  EXPECT_EQ(select_event_rows_sql(true, 2), "SELECT name,agent,session,n_events,payload FROM event_sessions ORDER BY name");
  EXPECT_EQ(select_event_rows_sql(false, 1),
            "SELECT name,agent,session,n_events,payload FROM event_sessions WHERE agent IN (?1) ORDER BY name");
  // The unary plus stops SQLite from using an index on agent for this term. Index ranges of
  // several agents would arrive grouped by agent and need a sort to get back into name order.
  EXPECT_EQ(select_event_rows_sql(false, 3),
            "SELECT name,agent,session,n_events,payload FROM event_sessions WHERE +agent IN (?1,?2,?3) ORDER BY name");
  // No plan may sort: a temporary b-tree would copy every payload of the scan.
  auto conn = open_event_store_readonly(dirs_.events, std::chrono::seconds(1));
  ASSERT_TRUE(conn && *conn);
  for (auto [all, count] : {std::pair{true, 2}, {false, 1}, {false, 2}, {false, 3}}) {
    auto plan = (**conn).prepare("EXPLAIN QUERY PLAN " + select_event_rows_sql(all, size_t(count)));
    ASSERT_TRUE(plan) << plan.error().message;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail of each step.
    std::string details;
    while (*plan->step()) details += std::string(plan->column_text(3)) + ";";
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << count << ": " << details;
  }
  const std::vector<std::string> a = {"claude", "codex"}, b = {"claude", "kimi"};
  EXPECT_FALSE(agent_lists_differ(a, a));
  EXPECT_TRUE(agent_lists_differ(a, b));
}

TEST_F(EventScanSessionTest, RefusesUnsafeAgentNamesBeforeOpeningAnything) {
  // One character too many, an empty name, a path separator, a space and an SQL quote. A single
  // bad name refuses the whole request, although claude is valid.
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a/b"), std::string("a b"),
                          std::string("x' OR '1'='1")}) {
    auto r = scan({"claude", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().state, ScanState::unsupported);
    EXPECT_EQ(r.error().message, "event scan requires one or more safe agent names");
  }
  EXPECT_FALSE(scan({}));
  // 62 letters plus "._" make 64 characters, just under the 65 refused above.
  EXPECT_TRUE(is_safe_agent_name(std::string(62, 'a') + "._"));
  // A safe agent that has no rows and no proof is refused by the proof check.
  auto unknown = scan({"kimi-2.x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "event scan requires current trusted proofs");
}

TEST_F(EventScanSessionTest, FailuresNameTheirStates) {
  auto moved = scan({"claude"}, "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().state, ScanState::generation_moved);
  EXPECT_EQ(moved.error().message, "event generation moved before the scan");
  // The generation is compared before any row is delivered.
  EXPECT_TRUE(seen_.empty());

  fs::remove(event_proof_path(dirs_.events, "codex"));
  auto unproven = scan({"claude", "codex"});
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().state, ScanState::unsupported);
  EXPECT_EQ(unproven.error().message, "event scan requires current trusted proofs");
  // Only the requested agents need proofs, so losing the one for codex leaves a claude scan
  // working.
  EXPECT_TRUE(scan({"claude"}));

  testing::TempDir empty;
  // Calls the session directly, because scan is tied to the fixture's store.
  auto missing = open_event_scan_session(empty.path(), generation_, std::vector<std::string>{"claude"},
                                         [](const EventScanRow&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().state, ScanState::unsupported);
  EXPECT_EQ(missing.error().message, "event store is missing");
}

TEST_F(EventScanSessionTest, BadRowsAreIntegrityErrorsAfterTheRowsBefore) {
  const std::string s2 = event_fname("claude", "s2");
  tamper("UPDATE event_sessions SET n_events=-1 WHERE name='" + s2 + "'");
  auto negative = scan({"claude", "codex"});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().state, ScanState::integrity_error);
  EXPECT_EQ(negative.error().message, "event row " + s2 + " has a negative event count");
  // Rows sorted before the bad one may already have reached the callback, so a consumer must not
  // treat rows as final until the session succeeds.
  for (const Seen& s : seen_) EXPECT_LT(s.name, s2);

  // Puts the count back to 1, so the payload's type is the only thing wrong with the row.
  tamper("UPDATE event_sessions SET n_events=1, payload=CAST(payload AS TEXT) WHERE name='" + s2 + "'");
  auto text_payload = scan({"claude", "codex"});
  ASSERT_FALSE(text_payload);
  EXPECT_EQ(text_payload.error().state, ScanState::integrity_error);
}

TEST_F(EventScanSessionTest, APublicationDuringTheRowsIsAMove) {
  bool published = false;
  std::vector<std::string> agents = {"claude", "codex"};
  // The first row arrives after the opening checks have passed, so the move can only be noticed by
  // checking the generation again later. The flag limits the callback to one publication.
  auto r = open_event_scan_session(dirs_.events, generation_, agents, [&](const EventScanRow&) {
    if (published) return;
    published = true;
    std::vector<Event> next = events_;
    // The added session makes the new store differ from the one being scanned.
    next.push_back(tool_event("codex", "c2", 9, "shell"));
    ASSERT_TRUE(testing::publish(dirs_.events, {next, testing::names_of(next), {"claude", "codex"}}));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().state, ScanState::generation_moved) << r.error().message;
}

}  // namespace
}  // namespace quorl::fallback_scan
