// One cursor conversation: human bubbles with the assistant bubbles that
// follow as replies, tool events, times, and what makes a read incomplete.

#include "ingest/cursor/conversation.h"

#include <gtest/gtest.h>

#include "ingest/cursor/cursor_store.h"
#include "ingest/cursor/store.h"
#include "ingest/parser_cases.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::kv_row;

// Builds the INSERT for one bubble row, keyed by conversation and bubble id: "conv-a" and "u1"
// give "bubbleId:conv-a:u1". Bubble ids therefore need to be unique only inside a conversation,
// which lets conv-b, conv-f and conv-i each have an "ok". The JSON is stored unchecked, so a test
// can plant broken text such as "{".
std::string bubble(std::string_view conv, std::string_view id, std::string_view json) {
  return kv_row("bubbleId:" + std::string(conv) + ":" + std::string(id), json);
}

// Gives each test a fresh store holding conv-a to conv-i, and a read context over it. conv-a
// covers the kinds of bubble a good conversation mixes. conv-b, conv-f and conv-i each put one
// unreadable bubble before a good one. In conv-c, conv-d, conv-e, conv-g and conv-h the
// composerData record itself is unreadable. conv-x has no row, and a test relies on that.
class CursorConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of this list decides which human bubble a reply belongs to. Its eleven entries
    // include one whose row is NULL ("gone") and one that is no object (7); neither may make the
    // read incomplete.
    const std::string headers =
        R"([{"bubbleId":"u1"},{"bubbleId":"a1"},{"bubbleId":"a2"},{"bubbleId":"gone"},{"bubbleId":"u2"},)"
        R"({"bubbleId":"t1"},{"bubbleId":"th"},{"bubbleId":"ph"},{"bubbleId":"u3"},7,{"bubbleId":"w"}])";
    // The value column is declared BLOB, so SQLite converts nothing on insert: kv_row values stay
    // text, while the bare 1, 2.5 and 7 stay numbers. The wrong-type cases depend on this.
    testing::run_sql(
        db_,
        std::string(testing::CURSOR_KV_SCHEMA) +
            kv_row("composerData:conv-a", R"({"createdAt":1700000000,"modelConfig":{"modelName":"m-1"},)"
                                          R"("fullConversationHeadersOnly":)" + headers + "}") +
            bubble("conv-a", "u1", R"({"type":1,"text":"A","createdAt":"2024-01-02T03:04:05.678+01:00"})") +
            bubble("conv-a", "a1", R"({"type":2,"text":"X"})") + bubble("conv-a", "a2", R"({"type":2,"text":"Y"})") +
            bubble("conv-a", "u2", R"({"type":1,"text":"   "})") +
            bubble("conv-a", "t1",
                   R"({"type":2,"text":"","createdAt":"not a time","toolFormerData":{"name":"run_terminal_cmd",)"
                   R"("params":"{\"command\":\"ls\"}","result":"ok","status":"completed","toolCallId":"tc1"}})") +
            bubble("conv-a", "th", R"({"type":2,"text":"thinking","isThought":true})") +
            bubble("conv-a", "ph", R"({"type":2,"text":"Visible.","toolFormerData":{"additionalData":{"status":"error"}}})") +
            bubble("conv-a", "u3", R"({"type":1,"text":"B"})") +
            bubble("conv-a", "w", R"({"type":1,"text":"<system-reminder>x</system-reminder>"})") +
            kv_row("composerData:conv-b", R"({"createdAt":1700000000500,"fullConversationHeadersOnly":[{"bubbleId":"bad"},{"bubbleId":"ok"}]})") +
            bubble("conv-b", "bad", "{") + bubble("conv-b", "ok", R"({"type":1,"text":"still read"})") +
            kv_row("composerData:conv-c", "[1,") + kv_row("composerData:conv-d", "[1]") +
            kv_row("composerData:conv-e", R"({"fullConversationHeadersOnly":5})") +
            kv_row("composerData:conv-f", R"({"fullConversationHeadersOnly":[{"bubbleId":"n"},{"bubbleId":"ok"}]})") +
            bubble("conv-f", "n", "[1]") + bubble("conv-f", "ok", R"({"type":1,"text":"still read"})") +
            // The editor drops a bubble by setting it NULL; a number is no record.
            "INSERT INTO cursorDiskKV VALUES ('bubbleId:conv-a:gone', NULL);" +
            "INSERT INTO cursorDiskKV VALUES ('composerData:conv-g', 1);" +
            "INSERT INTO cursorDiskKV VALUES ('composerData:conv-h', 2.5);" +
            kv_row("composerData:conv-i", R"({"fullConversationHeadersOnly":[{"bubbleId":"n"},{"bubbleId":"ok"}]})") +
            "INSERT INTO cursorDiskKV VALUES ('bubbleId:conv-i:n', 7);" +
            bubble("conv-i", "ok", R"({"type":1,"text":"still read"})"));
    auto c = SqliteConnection::open(db_.string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(c);
    // The connection moves into the member because the context keeps a pointer to it, which must
    // stay valid after SetUp returns.
    db_conn_ = std::move(*c);
    context_.db = &db_conn_;
    context_.store = db_;
    // Only conv-a has a project; the other conversations show the fallback label.
    context_.projects = {{"conv-a", "shop"}};
    context_.tokens = {{"conv-a", "t-a"}, {"conv-b", "t-b"}};
  }

  // Declaration order matters: db_ is built from dir_, and destruction runs in reverse, so the
  // connection closes before the directory object goes.
  testing::TempDir dir_;
  fs::path db_ = dir_.path() / "state.vscdb";
  SqliteConnection db_conn_;
  CursorReadContext context_;
};

TEST_F(CursorConversationTest, HumanTurnsRepliesAndToolEvents) {
  CursorConversation c = cursor_parse_conversation(context_, "conv-a");
  EXPECT_TRUE(c.complete) << "a bubble dropped by the editor leaves the read complete";
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].text, "A");
  EXPECT_EQ(c.messages[0].turn, 0u);
  // 03:04:05.678 at +01:00 is 02:04:05.678 UTC; the offset is applied and the milliseconds are
  // kept.
  EXPECT_EQ(c.messages[0].ts, 1704161045678);
  // Joined with single spaces from a1, a2 and ph. The blank human bubble u2 lies between a2 and ph
  // without ending the reply to "A", and the thought bubble's text is left out.
  EXPECT_EQ(c.messages[0].reply, "X Y Visible.");
  EXPECT_EQ(c.messages[0].reply_chars, 12u);
  EXPECT_EQ(c.messages[0].model, "m-1");
  EXPECT_EQ(c.messages[0].project, "shop");
  EXPECT_EQ(c.messages[1].text, "B");
  EXPECT_EQ(c.messages[1].turn, 1u);  // the blank bubble took no turn
  // u3 has no time of its own, so it takes the conversation's 1700000000 seconds, scaled to
  // milliseconds.
  EXPECT_EQ(c.messages[1].ts, 1700000000000);
  EXPECT_EQ(c.messages[1].reply, "");

  // The placeholder tool object of a text bubble makes no event; the
  // unparsable bubble time falls back to the conversation's, as for messages.
  ASSERT_EQ(c.events.size(), 1u);
  const Event& e = c.events[0];
  EXPECT_EQ(e.name, "run_terminal_cmd");
  EXPECT_EQ(e.input, "ls");
  EXPECT_EQ(e.output, "ok");
  EXPECT_EQ(e.ok, true);
  EXPECT_EQ(e.call_id, "tc1");
  EXPECT_EQ(e.ts, 1700000000000);
  EXPECT_EQ(e.session, "conv-a");

  // Nine of the eleven header entries count as seen, all but the NULL row and the bare 7. The row,
  // agent row and skip counts add up to the same nine (2 + 4 + 1 + 1 + 1); the event is counted on
  // top of them.
  testing::expect_tally(*c.tally,
                        {.seen = 9, .rows = 2, .agent_rows = 4, .events = 1, .wrapper = 1, .non_human = 1,
                         .empty_text = 1},
                        "conv-a");
}

TEST_F(CursorConversationTest, UnreadableRecordsMakeTheReadIncomplete) {
  CursorConversation b = cursor_parse_conversation(context_, "conv-b");
  EXPECT_FALSE(b.complete);
  // The broken bubble comes first in the list, so this message proves that reading goes on past
  // it.
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.messages[0].project, "cursor");
  EXPECT_EQ(b.messages[0].model_source, "unknown");
  // This createdAt is already in milliseconds and must not be scaled again.
  EXPECT_EQ(b.messages[0].ts, 1700000000500);
  // Only the tail is checked, the raw text of the bubble, because the words before it come from
  // the parse failure.
  EXPECT_TRUE(b.tally->first_error()->ends_with(": {"));
  EXPECT_EQ(b.cause, b.tally->first_error());

  // JSON of another shape cannot be read either.
  CursorConversation f = cursor_parse_conversation(context_, "conv-f");
  EXPECT_FALSE(f.complete);
  EXPECT_EQ(f.messages.size(), 1u);
  EXPECT_EQ(f.cause, "bubble is not a JSON object: [1]");
  CursorConversation i = cursor_parse_conversation(context_, "conv-i");
  EXPECT_FALSE(i.complete);
  EXPECT_EQ(i.messages.size(), 1u);
  // The stored type is reported in its own words, with the bubble id, rather than as bad JSON.
  EXPECT_EQ(i.cause, "bubble n holds an integer, not text");

  struct Case {
    const char* id;
    std::string note;
  };
  // With the composerData record unreadable there is no bubble list to follow, so no message comes
  // back. The notes keep apart text that is broken or misshapen, a value of another type, and a
  // row that is absent.
  for (const Case& c : {Case{"conv-c", "bad composerData: [1,"}, Case{"conv-d", "bad composerData: [1]"},
                        Case{"conv-e", R"(bad composerData: {"fullConversationHeadersOnly":5})"},
                        Case{"conv-g", "composerData holds an integer, not text"},
                        Case{"conv-h", "composerData holds a real number, not text"},
                        Case{"conv-x", "missing composerData row"}}) {
    CursorConversation r = cursor_parse_conversation(context_, c.id);
    EXPECT_FALSE(r.complete) << c.id;
    EXPECT_TRUE(r.messages.empty()) << c.id;
    EXPECT_EQ(r.tally->first_error(), c.note) << c.id;
    EXPECT_EQ(r.cause, c.note) << c.id;
  }

  // The sentinel stands for a store without the table and has no row here either, yet it reads as
  // complete, unlike conv-x above.
  CursorConversation sentinel = cursor_parse_conversation(context_, CURSOR_SCHEMA_ABSENT_ID);
  EXPECT_TRUE(sentinel.complete);
  // A context that was never given a connection yields an incomplete read, not an empty complete
  // one.
  CursorReadContext none;
  EXPECT_FALSE(cursor_parse_conversation(none, "conv-a").complete);
}

// Checks the fallbacks field by field. Input comes from params when that is a non-blank string,
// otherwise from rawArgs, otherwise it is empty. A missing or blank call id becomes "cursor:" plus
// the bubble id, here "cursor:b9". A missing name becomes "?", but an empty one stays empty.
TEST(CursorToolEvent, InputOutputOutcomeAndCallId) {
  struct Case {
    const char* name;
    std::string tool;
    std::string input;
    uint64_t input_chars;
    // Empty means the outcome is unknown: no status, or one not recognised. Matching is
    // case-sensitive, so "completed" gives true but "Completed" gives nothing.
    std::optional<bool> ok;
    std::string call_id;
    std::string tool_name = "t";
  };
  const std::vector<Case> cases = {
      {"params JSON", R"({"name":"t","params":"{\"command\":\"ls\"}","status":"completed"})", "ls", 2, true, "cursor:b9"},
      {"params not a string", R"({"name":"t","params":{"a":1},"rawArgs":"ls -la"})", "ls -la", 6, {}, "cursor:b9"},
      {"params blank", R"({"name":"t","params":"  ","rawArgs":"ls -la","status":"cancelled"})", "ls -la", 6, false,
       "cursor:b9"},
      {"no input", R"({"name":"t","status":"Completed"})", "", 0, {}, "cursor:b9"},
      {"blank call id", R"({"name":"t","toolCallId":"  "})", "", 0, {}, "cursor:b9"},
      {"empty name", R"({"name":"","toolCallId":"x"})", "", 0, {}, "x", ""},
      {"no name", R"({"toolCallId":"x","status":"rejected"})", "", 0, false, "x", "?"},
  };
  for (const Case& c : cases) {
    json::Parser p;
    auto tool = p.parse(c.tool);
    ASSERT_TRUE(tool) << c.name;
    auto e = cursor_tool_event("conv", "b9", 5, *tool);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->input, c.input) << c.name;
    EXPECT_EQ(e->input_chars, c.input_chars) << c.name;
    EXPECT_EQ(e->ok, c.ok) << c.name;
    EXPECT_EQ(e->call_id, c.call_id) << c.name;
    EXPECT_EQ(e->name, c.tool_name) << c.name;
    EXPECT_EQ(e->ts, 5) << c.name;
  }

  json::Parser p;
  // The parser's views refer into the document, so it must outlive them.
  const std::string big_tool = R"({"name":"t","result":")" + std::string(1000, 'r') + "\u00e9\"}";
  auto big = p.parse(big_tool);
  ASSERT_TRUE(big);
  auto e = cursor_tool_event("conv", "b9", 0, *big);
  // The counts describe the whole output, not the shortened copy: 1000 letters plus one é make
  // 1001 characters, and 1002 bytes because é takes two in UTF-8. The kept text is cut to 800
  // characters and an ellipsis.
  EXPECT_EQ(e->output_chars, 1001u);
  EXPECT_EQ(e->output_bytes, 1002u);
  EXPECT_EQ(e->output, std::string(800, 'r') + "\u2026");

  json::Parser q;
  // An object with only additionalData is the placeholder found on text bubbles and gives no
  // event, whereas a call id without a name still does.
  EXPECT_FALSE(cursor_tool_event("conv", "b9", 0, *q.parse(R"({"additionalData":{"status":"error"}})")));
}

// Small positive numbers are seconds and large ones already milliseconds: 1700000000 is multiplied
// by 1000, while 100000000000 is kept. Fractions survive the scaling (1.5 gives 1500), negatives
// pass unscaled, a quoted number counts as no time and gives 0, and a value too large for the type
// is clamped instead of overflowing.
TEST(CursorTime, ConversationTimeInMilliseconds) {
  for (auto [text, want] : std::initializer_list<std::pair<const char*, int64_t>>{{"1700000000", 1700000000000},
                                                                                  {"1700000000000", 1700000000000},
                                                                                  {"100000000000", 100000000000},
                                                                                  {"1.5", 1500},
                                                                                  {"-5", -5},
                                                                                  {"0", 0},
                                                                                  {"\"1700000000\"", 0},
                                                                                  {"1e300", INT64_MAX}}) {
    json::Parser p;
    EXPECT_EQ(cursor_conversation_time(*p.parse(text)), want) << text;
  }
}

}  // namespace
}  // namespace quorl
