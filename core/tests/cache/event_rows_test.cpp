/*
 * Checks how loose events become stored rows. Events are built in memory, grouped by agent and
 * session, and turned into a row whose payload, statistics, name, hash and digest are compared
 * with expected values. Grouping keeps the caller's order inside a group. Sorting happens later,
 * when the row is built, so a payload does not depend on the order in which events arrived.
 */
#include "cache/event_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "cache/event_store_fixtures.h"
#include "event_fname.h"

namespace quorl {
namespace {

using testing::tool_event;

// Sets four fields and leaves the rest at the defaults of Event, which appear in the payload test
// as an empty name, zero sizes and no ok key.
Event bare(std::string_view kind, int64_t ts) {
  Event e;
  e.agent = "claude";
  e.session = "s1";
  e.kind = kind;
  e.ts = ts;
  return e;
}

// Only for events of a single agent and session. An empty list makes at(0) throw, because the size
// check above it records a failure without stopping.
std::string payload_of(const std::vector<Event>& events) {
  auto groups = group_session_events(events);
  EXPECT_EQ(groups.size(), 1u);
  auto row = build_event_row(groups.at(0));
  EXPECT_TRUE(row.has_value());
  return row ? row->payload : std::string();
}

TEST(EventRows, PayloadLinesKeepKeyOrderEscapesAndTruncationFlags) {
  // The timestamp -5 must sort before 7 and 9 although this event is passed last. The input mixes
  // a tab, a control byte, a quote, a backslash and a two-byte UTF-8 character; the last must come
  // through unescaped.
  Event full = tool_event("claude", "s1", -5, "Bash", false, "a\tb\x01\"\\\xC3\xA9", "out");
  // The counts are set apart from the text to hit both sides of the limit: 801 yields
  // input_truncated, while 800 yields no output_truncated.
  full.input_chars = 801;
  full.output_chars = 800;
  full.call_id = "c1";
  full.child_session = "kid";
  Event minimal = bare("subagent_start", 7);
  // Has no input text, so the input key is left out, yet input_truncated still follows from the
  // count alone.
  Event empty_input_long = bare("tool", 9);
  empty_input_long.name = "Read";
  empty_input_long.input_chars = 801;
  empty_input_long.output_chars = 801;
  empty_input_long.ok = true;

  EXPECT_EQ(payload_of({minimal, empty_input_long, full}),
            "{\"ts\":-5,\"kind\":\"tool\",\"name\":\"Bash\",\"input\":\"a\\tb\\u0001\\\"\\\\\xC3\xA9\","
            "\"output\":\"out\",\"input_chars\":801,\"output_chars\":800,\"output_bytes\":3,"
            "\"input_truncated\":true,\"ok\":false,\"call_id\":\"c1\",\"child\":\"kid\"}\n"
            "{\"ts\":7,\"kind\":\"subagent_start\",\"name\":\"\",\"input_chars\":0,\"output_chars\":0,"
            "\"output_bytes\":0}\n"
            "{\"ts\":9,\"kind\":\"tool\",\"name\":\"Read\",\"input_chars\":801,\"output_chars\":801,"
            "\"output_bytes\":0,\"input_truncated\":true,\"output_truncated\":true,\"ok\":true}\n");
}

TEST(EventRows, RowDependsOnlyOnTheSetOfEvents) {
  // Equal timestamps: kind first, then call_id, then name, then ok.
  std::vector<Event> events = {tool_event("claude", "s1", 1, "b"), tool_event("claude", "s1", 1, "a"),
                               tool_event("claude", "s1", 1, "a", false), tool_event("claude", "s1", 1, "a", true),
                               bare("control", 1)};
  // The only call_id, so this event must come last among the four tools.
  events[0].call_id = "x";
  std::vector<size_t> order(events.size());
  std::iota(order.begin(), order.end(), 0);
  std::string first;
  // Tries all 120 orders of the five events. The indexes start ascending, and next_permutation
  // returns false once it wraps round, so the starting order is covered by the first pass.
  do {
    std::vector<Event> shuffled;
    for (size_t i : order) shuffled.push_back(events[i]);
    const std::string payload = payload_of(shuffled);
    if (first.empty()) first = payload;
    ASSERT_EQ(payload, first);
  } while (std::next_permutation(order.begin(), order.end()));

  std::vector<std::string> lines;
  // Each line ends with a newline, so the split leaves no empty piece after the last one.
  for (size_t at = 0, nl; (nl = first.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(first.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("\"kind\":\"control\""), std::string::npos);
  // Three events differ only in ok, and they sort as unset, then false, then true.
  EXPECT_EQ(lines[1].find("\"ok\""), std::string::npos) << lines[1];       // a, ok unset
  EXPECT_NE(lines[2].find("\"ok\":false"), std::string::npos) << lines[2];  // a, ok false
  EXPECT_NE(lines[3].find("\"ok\":true"), std::string::npos) << lines[3];   // a, ok true
  EXPECT_NE(lines[4].find("\"call_id\":\"x\""), std::string::npos) << lines[4];
}

TEST(EventRows, StatisticsCountToolsControlsAndOtherKinds) {
  std::vector<Event> events = {
      tool_event("claude", "s1", 1, "Bash", false), tool_event("claude", "s1", 2, "Bash", true),
      tool_event("claude", "s1", 3, "Bash"),        tool_event("claude", "s1", 4, "", false),
      bare("control", 5),                           bare("Tool", 6),
      bare("subagent_start", 7),
  };
  auto groups = group_session_events(events);
  auto row = build_event_row(groups.at(0));
  ASSERT_TRUE(row);
  EventFileStats want;
  want.agent = "claude";
  want.calls = 5;      // four "tool" and one "control"; "Tool" is another kind
  // The third Bash event has no ok, so it counts as a call but not as known.
  want.known = 3;
  want.fails = 2;
  // "Tool" and "subagent_start": any kind here other than exactly "tool" or "control" lands in
  // this counter.
  want.subagents = 2;
  // The control event has no name, so it shares the "" entry with the unnamed tool: two calls, one
  // failure.
  want.tools = {{"", {2, 1}}, {"Bash", {3, 1}}};
  EXPECT_EQ(row->stats, want);
  EXPECT_EQ(row->n_events, 7u);
  EXPECT_EQ(row->name, event_fname("claude", "s1"));
  EXPECT_TRUE(verify_event_payload(row->hash, row->digest_bytes(), row->payload));
}

TEST(EventRows, GroupsByAgentThenSessionAndSkipsEmptySessions) {
  std::vector<Event> events = {tool_event("codex", "s1", 1, "late"), tool_event("claude", "s2", 1, "x"),
                               tool_event("claude", "", 1, "orphan"), tool_event("claude", "s1", 1, "y"),
                               tool_event("codex", "s1", 0, "early")};
  auto groups = group_session_events(events);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].session, "");
  EXPECT_EQ(groups[1].agent, "claude");
  EXPECT_EQ(groups[1].session, "s1");
  EXPECT_EQ(groups[2].session, "s2");
  EXPECT_EQ(groups[3].agent, "codex");
  // The caller's order within a group.
  ASSERT_EQ(groups[3].events.size(), 2u);
  EXPECT_EQ(groups[3].events[0]->name, "late");

  auto rows = build_event_rows(groups);
  // The row for the empty session is an empty slot, not a dropped one, so rows and groups keep the
  // same indexes.
  EXPECT_FALSE(rows[0]);
  EXPECT_NE(rows[1]->name, rows[3]->name);  // same session id, two agents, two rows
}

TEST(EventRows, PayloadVerificationNeedsBothHashAndDigest) {
  const std::vector<Event> events = {tool_event("claude", "s1", 1, "Bash")};
  auto groups = group_session_events(events);
  auto row = build_event_row(groups[0]);
  ASSERT_TRUE(row);
  // A copy of the digest, so that one bit can be flipped while the row keeps the right one.
  std::string wrong_digest(row->digest_bytes());
  wrong_digest[0] ^= 1;
  EXPECT_TRUE(verify_event_payload(row->hash, row->digest_bytes(), row->payload));
  EXPECT_FALSE(verify_event_payload(row->hash, wrong_digest, row->payload));
  EXPECT_FALSE(verify_event_payload(row->hash + 1, row->digest_bytes(), row->payload));
  // A digest cut short must not pass as a matching prefix.
  EXPECT_FALSE(verify_event_payload(row->hash, row->digest_bytes().substr(0, 15), row->payload));
}

}  // namespace
}  // namespace quorl
