// How one crush conversation becomes messages and tool events: turns and
// replies in the order the agent wrote the rows, seconds made milliseconds,
// tool results paired with their calls from "tool" and assistant rows, and
// what makes a read incomplete.

#include "ingest/crush/session.h"

#include <gtest/gtest.h>

#include "ingest/parser_cases.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::run_sql;

constexpr const char* SCHEMA = R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, parent_session_id TEXT, title TEXT NOT NULL DEFAULT '',
                       updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
                       parts TEXT NOT NULL DEFAULT '[]', model TEXT, created_at INTEGER NOT NULL);
)";

// Rows in writing order (rowid). Ids are random in real stores: here they
// sort against the writing order, so ordering by id would swap a question
// and the answer written in the same second.
constexpr const char* ROWS = R"(
INSERT INTO sessions (id, parent_session_id, updated_at) VALUES
  ('main', NULL, 1754457400), ('child', 'main', 1754457400), ('empty', NULL, 5), ('broken', NULL, 5);
INSERT INTO messages (id, session_id, role, parts, model, created_at) VALUES
  ('z1', 'main', 'user',
   '[{"type":"text","data":{"text":"hello"}},{"type":"text","data":{"text":"world"}},{"type":"finish","data":{}}]',
   NULL, 1754457380),
  ('a2', 'main', 'assistant',
   '[{"type":"text","data":{"text":"Looking."}},
     {"type":"tool_call","data":{"id":"c1","name":"bash","input":"{\"command\":\"ls -la\"}"}}]',
   'model-a', 1754457380),
  ('y3', 'main', 'tool',
   '[{"type":"tool_result","data":{"tool_call_id":"c1","name":"","content":"total 0","is_error":false}}]',
   NULL, 1754457381),
  ('b4', 'main', 'assistant',
   '[{"type":"tool_call","data":{"name":"view","input":"not json"}},
     {"type":"tool_call","data":{"id":"c2","input":7}},
     {"type":"text","data":{"text":"Done."}}]',
   'model-b', 1754457382),
  ('x5', 'main', 'assistant',
   '[{"type":"tool_result","data":{"tool_call_id":"c2","content":"boom","is_error":true}},
     {"type":"tool_result","data":{"tool_call_id":"nobody","content":"lost"}}]',
   NULL, 1754457383),
  ('c6', 'main', 'user', '[{"type":"text","data":{"text":"   "}}]', NULL, 1754457390),
  ('w7', 'main', 'user', '[{"type":"text","data":{"text":"<system-reminder>x</system-reminder>"}}]', NULL, 1754457391),
  ('d8', 'main', 'user', '[{"type":"text","data":{"text":"next"}}]', NULL, 1754457399123),
  ('v9', 'main', 'assistant', '[{"type":"text","data":{"text":"ok"}}]', 'model-c', 1754457399500),
  ('e1', 'child', 'user', '[{"type":"text","data":{"text":"sub task"}}]', NULL, 1754457385),
  ('e2', 'child', 'assistant', '[{"type":"text","data":{"text":"sub done"}}]', 'model-a', 1754457386),
  ('f1', 'broken', 'user', '{"type":"text"}', NULL, 10),
  ('f2', 'broken', 'user', 'not json at all', NULL, 11),
  ('f3', 'broken', 'user', '[{"type":"text","data":{"text":"kept"}}]', NULL, 12),
  ('f4', 'broken', 'assistant', '[]', NULL, 'noon'),
  ('g1', 'orphan', 'user', '[{"type":"text","data":{"text":"no session row"}}]', NULL, 20);
)";

class CrushSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { run_sql(db_, std::string(SCHEMA) + ROWS); }

  CrushSession read(std::string_view session) {
    auto c = SqliteConnection::open(db_.string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(c);
    return read_crush_session(*c, db_, "shop", session, std::string("tok-") + std::string(session));
  }
  testing::TempDir dir_;
  fs::path db_ = dir_.path() / "crush.db";
};

TEST_F(CrushSessionTest, TurnsRepliesAndToolEvents) {
  CrushSession s = read("main");
  EXPECT_TRUE(s.complete);
  ASSERT_EQ(s.messages.size(), 2u);
  const Message& first = s.messages[0];
  EXPECT_EQ(first.agent, "crush");
  EXPECT_EQ(first.project, "shop");
  EXPECT_EQ(first.session, "main");
  EXPECT_EQ(first.turn, 0u);
  EXPECT_EQ(first.text, "hello\nworld");
  EXPECT_EQ(first.ts, 1754457380000);  // seconds made milliseconds
  EXPECT_EQ(first.reply, "Looking. Done.");
  EXPECT_EQ(first.model, "model-a");
  EXPECT_EQ(first.model_source, "explicit");
  EXPECT_FALSE(first.side);
  const Message& second = s.messages[1];
  EXPECT_EQ(second.turn, 1u);
  EXPECT_EQ(second.text, "next");
  EXPECT_EQ(second.ts, 1754457399123);  // already milliseconds
  EXPECT_EQ(second.reply, "ok");
  EXPECT_EQ(second.model, "model-c");

  struct Want {
    std::string name, input, output, call_id;
    uint64_t input_chars, output_chars;
    std::optional<bool> ok;
    int64_t ts;
  };
  const std::vector<Want> want = {
      {"bash", "ls -la", "total 0", "c1", 6, 7, true, 1754457380000},
      {"view", "not json", "", "crush:main:3:0", 8, 0, std::nullopt, 1754457382000},
      {"?", "", "boom", "c2", 0, 4, false, 1754457382000},  // an input that is not a string reads as none
  };
  ASSERT_EQ(s.events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Event& e = s.events[i];
    EXPECT_EQ(e.agent, "crush") << i;
    EXPECT_EQ(e.kind, "tool") << i;
    EXPECT_EQ(e.session, "main") << i;
    EXPECT_EQ(e.name, want[i].name) << i;
    EXPECT_EQ(e.input, want[i].input) << i;
    EXPECT_EQ(e.input_chars, want[i].input_chars) << i;
    EXPECT_EQ(e.output, want[i].output) << i;
    EXPECT_EQ(e.output_chars, want[i].output_chars) << i;
    EXPECT_EQ(e.output_bytes, want[i].output.size()) << i;
    EXPECT_EQ(e.ok, want[i].ok) << i;
    EXPECT_EQ(e.call_id, want[i].call_id) << i;
    EXPECT_EQ(e.ts, want[i].ts) << i;
  }

  testing::expect_tally(*s.tally,
                        {.seen = 9, .rows = 2, .agent_rows = 4, .events = 3, .wrapper = 1, .non_human = 1,
                         .empty_text = 1},
                        "main");
}

TEST_F(CrushSessionTest, ChildSessionNamesItsParent) {
  CrushSession s = read("child");
  EXPECT_TRUE(s.complete);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_TRUE(s.messages[0].side);
  EXPECT_EQ(s.messages[0].parent, "main");
  EXPECT_EQ(s.messages[0].reply, "sub done");
}

TEST_F(CrushSessionTest, EmptySessionIsCompleteAndBadRowsAreNot) {
  CrushSession empty = read("empty");
  EXPECT_TRUE(empty.complete);
  EXPECT_TRUE(empty.messages.empty() && empty.events.empty());

  // An object for parts, text that is not JSON, a time that is not an
  // integer: each row is skipped and noted, the good row still read.
  CrushSession broken = read("broken");
  EXPECT_FALSE(broken.complete);
  ASSERT_EQ(broken.messages.size(), 1u);
  EXPECT_EQ(broken.messages[0].text, "kept");
  EXPECT_EQ(broken.messages[0].turn, 0u);
  testing::expect_tally(*broken.tally,
                        {.seen = 4, .rows = 1, .errors = 3,
                         .first_error = "parts are not a JSON array: {\"type\":\"text\"}"},
                        "broken");

  // Rows without a session row: read, but the parent is unknown.
  CrushSession orphan = read("orphan");
  EXPECT_FALSE(orphan.complete);
  ASSERT_EQ(orphan.messages.size(), 1u);
  EXPECT_EQ(orphan.tally->first_error(), "session parent: no session row");

  auto none = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(none);
  CrushSession unreadable = read_crush_session(*none, db_, "shop", "nowhere", "t");
  EXPECT_FALSE(unreadable.complete);
  EXPECT_TRUE(unreadable.messages.empty());

  // A session without rows in a store whose rows all name no session (every
  // session_id given another value): those rows may be its own, and it
  // cannot be read.
  run_sql(db_, "UPDATE messages SET session_id = 1;");
  CrushSession hidden = read("empty");
  EXPECT_FALSE(hidden.complete);
  EXPECT_EQ(hidden.cause, "message rows: none belongs to a session");
}

// SQLite keeps text as the bytes it was given. Text that is not UTF-8 could
// be neither published nor cached: its row is skipped and noted, and such a
// parent is no parent.
TEST_F(CrushSessionTest, TextThatIsNotUtf8IsNotRead) {
  run_sql(db_,
          "INSERT INTO sessions (id, parent_session_id, updated_at) VALUES ('odd', NULL, 5),"
          " ('odd-child', CAST(X'6D61FF' AS TEXT), 5);"
          "INSERT INTO messages (id, session_id, role, parts, model, created_at) VALUES"
          " ('h1', 'odd', 'user', '[{\"type\":\"text\",\"data\":{\"text\":\"kept\"}}]', NULL, 10),"
          " ('h2', 'odd', CAST(X'75FF' AS TEXT), '[]', NULL, 11),"
          " ('h3', 'odd', 'assistant', '[{\"type\":\"text\",\"data\":{\"text\":\"no\"}}]',"
          "  CAST(X'6DFF' AS TEXT), 12),"
          " ('h4', 'odd-child', 'user', '[{\"type\":\"text\",\"data\":{\"text\":\"sub\"}}]', NULL, 13);");
  CrushSession odd = read("odd");
  EXPECT_FALSE(odd.complete);
  ASSERT_EQ(odd.messages.size(), 1u);
  EXPECT_EQ(odd.messages[0].text, "kept");
  EXPECT_EQ(odd.messages[0].reply, "");
  testing::expect_tally(*odd.tally,
                        {.seen = 3, .rows = 1, .errors = 2, .first_error = "message row: a text column is not UTF-8"},
                        "odd");

  CrushSession child = read("odd-child");
  EXPECT_FALSE(child.complete);
  ASSERT_EQ(child.messages.size(), 1u);
  EXPECT_EQ(child.messages[0].parent, "");
  EXPECT_FALSE(child.messages[0].side);
  EXPECT_EQ(child.tally->first_error(), "session parent: the parent session id is not UTF-8");
}

TEST(CrushTime, SecondsBecomeMilliseconds) {
  for (auto [in, want] : std::initializer_list<std::pair<int64_t, int64_t>>{{1, 1000},
                                                                             {99'999'999'999, 99'999'999'999'000},
                                                                             {100'000'000'000, 100'000'000'000},
                                                                             {1754457399123, 1754457399123},
                                                                             {0, 0},
                                                                             {-5, -5}}) {
    EXPECT_EQ(crush_time_ms(in), want) << in;
  }
}

}  // namespace
}  // namespace quorl
