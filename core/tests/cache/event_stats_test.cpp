/*
 * Follows event statistics from the JSON of one row, through the summary text over all agents, to
 * the totals kept in the database. The JSON tests fix the exact bytes written and the input
 * accepted back. The database tests add and remove a row's share in place and require the result
 * to equal what is computed afresh from the rows, so both routes must change together.
 */
#include "cache/event_stats.h"

#include <gtest/gtest.h>

#include "cache/event_stats_file.h"
#include "cache/event_store_fixtures.h"
#include "cache/event_store_open.h"
#include "cache/event_store_validate.h"

namespace quorl {
namespace {

using testing::query_one;

// The quote in the agent name forces escaping, and the tools "a" and "B" reveal the sort order.
// The counts agree with each other: 2 + 1 calls and 1 + 0 failures.
EventFileStats sample_stats() {
  EventFileStats s;
  s.agent = "cl\"aude";
  s.calls = 3;
  s.fails = 1;
  s.known = 2;
  s.tools = {{"a", {2, 1}}, {"B", {1, 0}}};
  return s;
}

TEST(EventStatsJson, EncodesOneCanonicalForm) {
  // Tools sort by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(encode_event_file_stats(sample_stats()),
            "{\"agent\":\"cl\\\"aude\",\"calls\":3,\"fails\":1,\"known\":2,\"subagents\":0,"
            "\"tools\":{\"B\":{\"n\":1,\"fails\":0},\"a\":{\"n\":2,\"fails\":1}}}");
  EventFileStats empty;
  empty.agent = "pi";
  empty.subagents = 4;
  EXPECT_EQ(encode_event_file_stats(empty),
            "{\"agent\":\"pi\",\"calls\":0,\"fails\":0,\"known\":0,\"subagents\":4,\"tools\":{}}");
}

TEST(EventStatsJson, DecodesStrictly) {
  auto round = decode_event_file_stats(encode_event_file_stats(sample_stats()));
  ASSERT_TRUE(round) << round.error().to_string();
  EXPECT_EQ(*round, sample_stats());

  // Key order, unknown keys and surrounding white space are all tolerated; only the known fields
  // must be right.
  auto reordered = decode_event_file_stats(
      " {\"tools\":{\"x\":{\"fails\":0,\"n\":1,\"more\":true}},\"extra\":[1],\"subagents\":0,\"known\":0,"
      "\"fails\":0,\"calls\":1,\"agent\":\"a\"}\n");
  ASSERT_TRUE(reordered) << reordered.error().to_string();
  EXPECT_EQ(reordered->tools.at("x").n, 1u);

  // In turn: no fields, a repeated key, a tool without fails, a negative count, and text after the
  // object.
  for (std::string_view bad : {
           "{}",  // the column default of a migrated store
           "{\"agent\":\"a\",\"agent\":\"a\",\"calls\":0,\"fails\":0,\"known\":0,\"subagents\":0,\"tools\":{}}",
           "{\"agent\":\"a\",\"calls\":0,\"fails\":0,\"known\":0,\"subagents\":0,\"tools\":{\"x\":{\"n\":1}}}",
           "{\"agent\":\"a\",\"calls\":-1,\"fails\":0,\"known\":0,\"subagents\":0,\"tools\":{}}",
           "{\"agent\":\"a\",\"calls\":0,\"fails\":0,\"known\":0,\"subagents\":0,\"tools\":{}} x",
       }) {
    EXPECT_FALSE(decode_event_file_stats(bad)) << bad;
  }
}

TEST(EventStatsJson, RowStatsMustDecodeAndNameTheRowsAgent) {
  auto invalid = decode_row_stats("r1", "claude", "{}");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("event row r1 has invalid stats: missing field `agent`"))
      << invalid.error().message();
  // Unreadable statistics in a row are an error of their own, kept apart from the class that marks
  // the store as corrupt.
  EXPECT_FALSE(is_corrupt_store_error(invalid.error()));

  EventFileStats other;
  other.agent = "co\"dex";
  auto mismatch = decode_row_stats("r1", "claude", encode_event_file_stats(other));
  ASSERT_FALSE(mismatch);
  // Both names are printed quoted and escaped, so a quote inside an agent name cannot blur where
  // it ends.
  EXPECT_EQ(mismatch.error().message(), "event row r1 owner mismatch: column=\"claude\", stats=\"co\\\"dex\"");
}

TEST(EventStatsFile, LayoutIsBinding) {
  EventStatsSummary summary;
  // The positional values are calls 3, fails 1, known 2 and subagents 4, as the expected text
  // shows.
  summary["claude"] = AgentStatsSummary{3, 1, 2, 4, {{"Bash", {2, 1}}, {"Read", {1, 0}}}};
  EXPECT_EQ(encode_event_stats_summary(summary),
            "{\n"
            "  \"total\": 3,\n"
            "  \"fails\": 1,\n"
            "  \"subagents\": 4,\n"
            "  \"by_agent\": {\n"
            "    \"claude\": {\n"
            "      \"calls\": 3,\n"
            "      \"fails\": 1,\n"
            "      \"known\": 2,\n"
            "      \"subagents\": 4\n"
            "    }\n"
            "  },\n"
            "  \"by_tool\": [\n"
            "    {\n"
            "      \"name\": \"Bash\",\n"
            "      \"n\": 2,\n"
            "      \"fails\": 1\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Read\",\n"
            "      \"n\": 1,\n"
            "      \"fails\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  // Empty containers stay on one line, and the text has no newline at the end.
  EXPECT_EQ(encode_event_stats_summary({}),
            "{\n  \"total\": 0,\n  \"fails\": 0,\n  \"subagents\": 0,\n  \"by_agent\": {},\n  \"by_tool\": []\n}");
}

TEST(EventStatsFile, ByToolKeepsTheFourteenMostCalledSummedOverAgents) {
  EventStatsSummary summary;
  // "shared" is used by both agents (3 + 4 calls); every other tool once;
  // names sort upper case first, and a prefix before its extensions.
  summary["a"].tools = {{"shared", {3, 1}}, {"T", {1, 0}}, {"t", {1, 0}}, {"tt", {1, 0}}, {"u", {1, 0}}};
  summary["b"].tools = {{"shared", {4, 0}}};
  // Five tools here, five more from the next loop, then T, t, tt, u and shared make 15, one more
  // than the list holds.
  for (char c = 'v'; c <= 'z'; ++c) summary["b"].tools[std::string(1, c)] = {1, 0};
  for (char c = 'A'; c <= 'E'; ++c) summary["b"].tools[std::string(1, c)] = {1, 0};
  // 15 distinct tools: "z" (n 1, greatest name) falls out.
  const std::string text = encode_event_stats_summary(summary);
  // 3 + 4 calls and 1 + 0 failures: agents are summed before the list is ranked and cut.
  EXPECT_NE(text.find("\"name\": \"shared\",\n      \"n\": 7,\n      \"fails\": 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"name\": \"z\""), std::string::npos);
  const size_t upper_t = text.find("\"name\": \"T\"");
  const size_t lower_t = text.find("\"name\": \"t\"");
  const size_t tt = text.find("\"name\": \"tt\"");
  EXPECT_LT(text.find("\"name\": \"shared\""), text.find("\"name\": \"A\""));
  EXPECT_LT(upper_t, lower_t);
  EXPECT_LT(lower_t, tt);
  size_t entries = 0;
  // The step past each match keeps find from returning the same position for ever.
  for (size_t at = 0; (at = text.find("\"name\": ", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 14u);
}

class EventStatsDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_dirs(dirs.events);
    auto c = open_event_store_writable(dirs.events);
    ASSERT_TRUE(c) << c.error().to_string();
    conn = std::move(*c);
  }
  // Declared before conn: members are destroyed in reverse order, so the connection goes before
  // its directory.
  testing::EventDirs dirs;
  SqliteConnection conn;
};

TEST_F(EventStatsDeltaTest, AddThenRemoveLeavesNoRowsAndRefusesUnderflow) {
  EventFileStats s;
  s.agent = "claude";
  s.calls = 2;
  s.known = 1;
  s.fails = 1;
  s.tools = {{"Bash", {2, 1}}};
  const std::string digest(16, '\x07');
  // The row points at s, which must outlive it. The hash is above the largest signed 64-bit
  // integer and reads as -16 when signed, so the arithmetic has to work on bit patterns, since
  // SQLite integers are signed.
  const EventStatsRow row{"r1", "s1", digest, &s, 0xFFFF'FFFF'FFFF'FFF0ULL, 2};

  ASSERT_TRUE(apply_agent_stats_delta(conn, row, StatsDirection::add));
  AgentStatsMap rebuilt;
  // Builds the same row's share in memory, without the database, to compare both roots with the
  // stored ones.
  accumulate_event_row(rebuilt, row.name, row.session, row.hash, row.n_events, digest, s);
  auto live = read_agent_event_stats(conn, "claude");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->inventory_count, 1u);
  EXPECT_EQ(live->inventory_hash, rebuilt["claude"].root_a);
  EXPECT_EQ(live->inventory_hash_b, rebuilt["claude"].root_b);
  // The statistics digest depends on the totals alone, so it can be computed here directly.
  EXPECT_EQ(std::pair(live->stats_hash, live->stats_hash_b), agent_stats_digest(2, 1, 1, 0, s.tools));

  ASSERT_TRUE(apply_agent_stats_delta(conn, row, StatsDirection::remove));
  // Totals that reach zero are deleted, not kept as rows of zeros.
  EXPECT_EQ(query_one(conn, "SELECT count(*) FROM event_agent_state"), "0");
  EXPECT_EQ(query_one(conn, "SELECT count(*) FROM event_tool_stats"), "0");
  auto empty = read_agent_event_stats(conn, "claude");
  ASSERT_TRUE(empty);
  // An agent without rows reads as zeros and not as an error, and its digest is that of zero
  // totals.
  EXPECT_EQ(empty->inventory_count, 0u);
  EXPECT_EQ(std::pair(empty->stats_hash, empty->stats_hash_b), agent_stats_digest(0, 0, 0, 0, {}));

  // The row is already gone, so there is nothing left to subtract and the row count itself would
  // go below zero.
  auto underflow = apply_agent_stats_delta(conn, row, StatsDirection::remove);
  ASSERT_FALSE(underflow);
  EXPECT_EQ(underflow.error().message(), "event aggregate underflow for claude");

  // A counter that would go negative while the row count holds.
  testing::exec(conn, "INSERT INTO event_agent_state VALUES('claude',1,0,0,1,0,0,0)");
  // No stored counter is above 1, which cannot cover the row's two calls.
  auto counters = apply_agent_stats_delta(conn, row, StatsDirection::remove);
  ASSERT_FALSE(counters);
  EXPECT_EQ(counters.error().message(), "event stats underflow");
  // Now the agent's counters are exactly enough, so the shortfall can only come from the tool: one
  // Bash call stored, two to remove.
  testing::exec(conn, "UPDATE event_agent_state SET calls=2, known=1, fails=1");
  testing::exec(conn, "INSERT INTO event_tool_stats VALUES('claude','Bash',1,1)");
  auto tools = apply_agent_stats_delta(conn, row, StatsDirection::remove);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), "event tool stats underflow");
}

TEST_F(EventStatsDeltaTest, RescanRefusesRowsWhoseStatsDoNotRead) {
  testing::exec(conn,
                "INSERT INTO event_sessions VALUES('r1','claude','s1',1,1,X'00',X'00000000000000000000000000000000',"
                "X'7b7d')");
  AgentStatsMap map;
  auto st = rescan_event_rows(conn, map, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("event row r1 has invalid stats: ")) << st.error().message();
  EXPECT_FALSE(is_corrupt_store_error(st.error()));

  // A digest stored as TEXT is a conversion error, which counts as corruption.
  testing::exec(conn, "UPDATE event_sessions SET digest='x'");
  // The stats in this row still do not decode, yet the digest's type error is the one reported.
  auto typed = rescan_event_rows(conn, map, std::nullopt);
  ASSERT_FALSE(typed);
  EXPECT_TRUE(is_corrupt_store_error(typed.error())) << typed.error().to_string();
}

}  // namespace
}  // namespace quorl
