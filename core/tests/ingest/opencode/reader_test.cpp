/*
 * Checks how an opencode SQLite database becomes messages, events, a tally and an outcome, for
 * both table layouts and for rows or whole databases that cannot be read. Most tests assemble SQL
 * text from small row builders and pass it to one table runner, which creates a database in a new
 * temporary directory, reads it once with stderr captured and compares everything the read
 * produced. The runner also compares the directory before and after, since reading must not alter
 * the store. Databases expected to be Invalid are read directly instead, because the runner knows
 * only the warnings of Complete and Partial reads. The builders insert by position and so depend
 * on the column order of the part tables.
 */
#include "ingest/opencode/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/parser_cases.h"
#include "ingest/sqlite_snapshot.h"
#include "process_capture.h"
#include "sqlite.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::expect_events;
using testing::expect_messages;
using testing::expect_tally;
using testing::TempDir;
using testing::WantEvent;
using testing::WantMessage;
using testing::WantTally;

// The tables of the part layout as opencode creates them, less the columns
// the reader never looks at.
constexpr std::string_view PART_SCHEMA =
    "CREATE TABLE session(id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, directory TEXT NOT NULL,"
    " title TEXT NOT NULL, time_created INTEGER NOT NULL);"
    "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,"
    " data TEXT NOT NULL);"
    "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,"
    " time_created INTEGER NOT NULL, data TEXT NOT NULL);";

// Current opencode also creates this table, empty, and no session_v2.
constexpr std::string_view EMPTY_SESSION_MESSAGE =
    "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, type TEXT NOT NULL,"
    " time_created INTEGER NOT NULL, data TEXT NOT NULL, seq INTEGER NOT NULL);";

// Unlike the empty table above, this layout comes with session_v2, and the reader needs both
// tables to choose it. Rows are inserted by position, so the column order here has to match the
// literals in the tests.
constexpr std::string_view SESSION_MESSAGE_SCHEMA =
    "CREATE TABLE session_v2(id TEXT PRIMARY KEY, directory TEXT, parent_id TEXT, title TEXT, time_created INTEGER);"
    "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, type TEXT, time_created INTEGER,"
    " data TEXT);";

// Runs all statements of sql in one call; an empty string just creates the file. The connection
// goes out of scope on return, before the reader opens the database. A failed ASSERT leaves only
// this helper, and the calling test carries on.
void make_db(const fs::path& path, std::string_view sql) {
  auto c = SqliteConnection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c) << c.error().message;
  auto done = c->execute(std::string(sql).c_str());
  ASSERT_TRUE(done) << done.error().message;
}

struct Read {
  ParsedSource got;
  std::string err;
};

// Only the read itself runs under the capture, so err holds nothing but what the reader printed to
// stderr. The tally belongs to the caller, which checks its counts afterwards.
Read read_db(const fs::path& path, IntakeTally& tally) {
  Read r;
  r.err = testing::capture_fd(2, [&] { r.got = ingest::read_opencode_db(path, tally); });
  return r;
}

// One database and everything its read must give. The outcome defaults to Complete, so a case that
// loses rows has to name Partial itself; that also selects which stderr text is expected.
struct DbCase {
  std::string_view name;
  std::string sql;
  std::vector<WantMessage> messages;
  std::vector<WantEvent> events;
  WantTally tally;
  ReadOutcome outcome = ReadOutcome::Complete;
};

// Each case gets its own directory, database and tally, so counts and files never carry over from
// one case to the next.
void expect_db_cases(const std::vector<DbCase>& cases) {
  for (const DbCase& c : cases) {
    TempDir dir;
    const fs::path db = dir / "opencode.db";
    make_db(db, c.sql);
    // Taken after the database is written and before it is read, so a difference at the end can
    // only come from the read.
    const std::string before = testing::tree_fingerprint(dir.path());
    const std::string where(c.name);
    IntakeTally tally;
    Read r = read_db(db, tally);
    EXPECT_EQ(r.got.outcome, c.outcome) << where;
    // A read that lost rows names the store once, by the first of them.
    if (c.outcome == ReadOutcome::Partial) {
      // Guards the dereferences below. When it fails it returns from the whole function, so the
      // remaining cases of the table do not run.
      ASSERT_TRUE(r.got.cause) << where;
      EXPECT_EQ(r.got.cause->reason, tally.first_error().value_or("")) << where;
      EXPECT_EQ(r.err, "  ! opencode: cannot read " + db.string() + ": " + r.got.cause->reason + "\n") << where;
    } else {
      // Everything but Partial has to be silent here. An Invalid read prints a line, so such a
      // case would fail in this table and needs a test of its own.
      EXPECT_EQ(r.err, "") << where;
    }
    expect_messages(r.got.messages, c.messages, "opencode", where);
    expect_events(r.got.events, c.events, "opencode", where);
    expect_tally(tally, c.tally, where);
    EXPECT_EQ(testing::tree_fingerprint(dir.path()), before) << where << ": the database changed";
  }
}

// Rows of the part layout, built with SQLite's own JSON functions.
std::string session(std::string_view id, std::string_view dir, std::string_view parent = "",
                    std::string_view title = "", int64_t t = 1) {
  // An empty parent becomes SQL NULL, which makes a top-level session, while an empty title is
  // stored as an empty string. The values are spliced in unescaped, so an argument with a single
  // quote would break the statement.
  return "INSERT INTO session VALUES('" + std::string(id) + "','prj'," +
         (parent.empty() ? std::string("NULL") : "'" + std::string(parent) + "'") + ",'" + std::string(dir) + "','" +
         std::string(title) + "'," + std::to_string(t) + ");";
}
std::string message(std::string_view id, std::string_view sid, int64_t t, std::string_view role,
                    std::string_view model = "") {
  // SQLite evaluates json_object on insert, so the stored data is valid JSON. Without a model the
  // modelID key is left out entirely instead of being empty: message("m2", "s1", 20, "assistant",
  // "model-a") stores both keys, message("m1", "s1", 10, "user") only the role.
  std::string data = "json_object('role','" + std::string(role) + "'" +
                     (model.empty() ? std::string() : ",'modelID','" + std::string(model) + "'") + ")";
  return "INSERT INTO message VALUES('" + std::string(id) + "','" + std::string(sid) + "'," + std::to_string(t) +
         "," + data + ");";
}
// `data` is an SQL expression.
std::string part(std::string_view id, std::string_view mid, int64_t t, std::string_view data) {
  // The session_id column gets the fixed value 's' whatever session the message belongs to. The
  // expected results still name s1 or s2, so the reader has to find a part's session through its
  // message.
  return "INSERT INTO part VALUES('" + std::string(id) + "','" + std::string(mid) + "','s'," + std::to_string(t) +
         "," + std::string(data) + ");";
}
// The body lands inside an SQL string literal within json_object; SQLite does the JSON escaping,
// but a single quote in the body would end the literal.
std::string text(std::string_view id, std::string_view mid, int64_t t, std::string_view body) {
  return part(id, mid, t, "json_object('type','text','text','" + std::string(body) + "')");
}

// Follows two sessions through turn numbering, reply joining and the hand-off events that child
// sessions give their parent.
TEST(OpencodeReader, PartLayoutTurnsRepliesAndHandOffs) {
  std::string sql(PART_SCHEMA);
  // The reply to the first turn spans two assistant messages: parts of one message join with a
  // newline, messages with a space. "Looking." + newline + "Found it." + space + "Done." is 8 + 1
  // + 9 + 1 + 5 = 24 characters. The model stays model-a, from the first of them, although the
  // second names model-b.
  sql += session("s1", "/home/me/proj/web") + session("s2", "/work/tool", "s1", "Explore the code", 100) +
         session("s3", "/work/tool", "s1", "", 200) +
         // Before any turn of its session: lost.
         message("m0", "s1", 5, "assistant", "model-z") + text("p0", "m0", 5, "early") +
         // Two parts of one user message are one turn.
         message("m1", "s1", 10, "user") + text("p1a", "m1", 11, "fix the bug") + text("p1b", "m1", 12, "and tests") +
         // Parts of other kinds are not read at all.
         part("p1c", "m1", 13, "json_object('type','reasoning','text','thinking')") +
         message("m2", "s1", 20, "assistant", "model-a") + text("p2a", "m2", 21, "Looking.") +
         text("p2b", "m2", 22, "Found it.") + message("m3", "s1", 30, "assistant", "model-b") +
         text("p3", "m3", 31, "Done.") +
         // Blank, echoed tool output, injected text: no turn, no number.
         message("m4", "s1", 40, "user") + text("p4", "m4", 41, " \t ") + message("m5", "s1", 50, "user") +
         text("p5", "m5", 51, "  Image read successfully") + message("m6", "s1", 60, "user") +
         text("p6", "m6", 61, "<path>/x</path>") + message("m7", "s1", 70, "user") +
         text("p7", "m7", 71, "<system-reminder>be brief") + message("m8", "s1", 80, "user") +
         text("p8", "m8", 81, "second question") +
         // A child session numbers its turns from 0 again.
         message("m9", "s2", 110, "user") + text("p9", "m9", 111, "child task") +
         message("m10", "s2", 120, "assistant", "model-c") + text("p10", "m10", 121, "child reply");
  // Seen counts the 13 text parts and the 2 child sessions, not the reasoning part; the classes
  // add up to it: 3 + 7 + 3 + 1 + 1 = 15, with events counted apart. A turn takes its message's
  // time, 10, not its part's, 11. Session s3 has no messages and still gives a hand-off event,
  // named "subagent" because its title is empty.
  expect_db_cases({{
      .name = "part layout",
      .sql = sql,
      .messages = {{.project = "proj/web", .session = "s1", .ts = 10, .turn = 0, .text = "fix the bug\nand tests",
                    .model = "model-a", .model_source = "explicit", .reply = "Looking.\nFound it. Done.",
                    .reply_chars = 24},
                   {.project = "proj/web", .session = "s1", .ts = 80, .turn = 1, .text = "second question",
                    .model = "", .model_source = "unknown", .reply = "", .reply_chars = 0},
                   {.project = "tool", .session = "s2", .ts = 110, .turn = 0, .text = "child task",
                    .model = "model-c", .model_source = "explicit", .reply = "child reply", .reply_chars = 11,
                    .side = true, .parent = "s1"}},
      .events = {{.kind = "subagent_start", .name = "Explore the code", .input = "", .input_chars = 0, .output = "",
                  .output_chars = 0, .output_bytes = 0, .ok = std::nullopt, .call_id = "s2", .session = "s1",
                  .ts = 100, .child_session = "s2"},
                 {.kind = "subagent_start", .name = "subagent", .input = "", .input_chars = 0, .output = "",
                  .output_chars = 0, .output_bytes = 0, .ok = std::nullopt, .call_id = "s3", .session = "s1",
                  .ts = 200, .child_session = "s3"}},
      .tally = {.seen = 15, .rows = 3, .agent_rows = 7, .events = 2, .wrapper = 3, .non_message = 1,
                .empty_text = 1},
  }});
}

// Covers the fallbacks for missing tool fields, the three states of ok, the shortened output and
// the order of events across messages.
TEST(OpencodeReader, ToolPartsBecomeEventsInPartTimeOrder) {
  const std::string big(5000, 'x');
  std::string sql(PART_SCHEMA);
  // Part times are deliberately out of step with insertion: m2 holds 25 before 22, and the later
  // message m3 holds a part at 15. The tool part at 25 sits between two texts of m2 and must not
  // break up their reply, "running" + newline + "ran", 7 + 1 + 3 = 11 characters.
  sql += session("s1", "/srv/tool") + message("m1", "s1", 10, "user") + text("p1", "m1", 11, "run it") +
         message("m2", "s1", 20, "assistant", "model-a") + text("p2a", "m2", 21, "running") +
         part("p2b", "m2", 25,
              "json_object('type','tool','tool','bash','callID','c1','state',json_object('status','completed',"
              "'input',json_object('command','ls -la'),'output','a' || char(10) || 'b'))") +
         // Still running, no name, no call id; a string input stays a string.
         part("p2c", "m2", 22,
              "json_object('type','tool','state',json_object('status','running','input','plain string'))") +
         text("p2d", "m2", 26, "ran") +
         // An earlier part time in a later message sorts first.
         message("m3", "s1", 30, "assistant") +
         part("p3a", "m3", 15,
              "json_object('type','tool','tool','read','callID','c3','state',json_object('status','error',"
              "'input',json_object('filePath','/x'),'output','boom'))") +
         part("p3b", "m3", 40,
              "json_object('type','tool','tool','cat','callID','c4','state',json_object('status','completed',"
              "'input',json_object('path','/big'),'output','" + big + "'))") +
         // A tool part of a message whose session row is missing still counts.
         message("m4", "ghost", 50, "user") + text("p4a", "m4", 51, "lost text") +
         part("p4b", "m4", 52, "json_object('type','tool','tool','grep','callID','c6','state',json_object('status',"
                               "'completed','input',json_object('pattern','foo'),'output','hit'))");
  // Long output is cut to 800 characters plus an ellipsis, while output_chars and output_bytes
  // keep the full 5000.
  const std::string preview = std::string(800, 'x') + "\u2026";
  // The ghost session's event comes first, then those of s1 by part time: 15, 22, 25, 40.
  // Completed gives ok true, error gives false, running gives none. A missing name becomes "?" and
  // a missing call id the part's id, p2c. A command, path or pattern input is shown bare, whereas
  // filePath stays JSON of 17 characters. All 9 parts are accounted for: 1 row, 7 agent rows and
  // the ghost's text as meta.
  expect_db_cases({{
      .name = "tool parts",
      .sql = sql,
      .messages = {{.project = "tool", .session = "s1", .ts = 10, .turn = 0, .text = "run it", .model = "model-a",
                    .model_source = "explicit", .reply = "running\nran", .reply_chars = 11}},
      .events = {{.kind = "tool", .name = "grep", .input = "foo", .input_chars = 3, .output = "hit",
                  .output_chars = 3, .output_bytes = 3, .ok = true, .call_id = "c6", .session = "ghost", .ts = 52},
                 {.kind = "tool", .name = "read", .input = "{\"filePath\":\"/x\"}", .input_chars = 17,
                  .output = "boom", .output_chars = 4, .output_bytes = 4, .ok = false, .call_id = "c3",
                  .session = "s1", .ts = 15},
                 {.kind = "tool", .name = "?", .input = "\"plain string\"", .input_chars = 14, .output = "",
                  .output_chars = 0, .output_bytes = 0, .ok = std::nullopt, .call_id = "p2c", .session = "s1",
                  .ts = 22},
                 {.kind = "tool", .name = "bash", .input = "ls -la", .input_chars = 6, .output = "a\nb",
                  .output_chars = 3, .output_bytes = 3, .ok = true, .call_id = "c1", .session = "s1", .ts = 25},
                 {.kind = "tool", .name = "cat", .input = "/big", .input_chars = 4, .output = preview,
                  .output_chars = 5000, .output_bytes = 5000, .ok = true, .call_id = "c4", .session = "s1",
                  .ts = 40}},
      .tally = {.seen = 9, .rows = 1, .agent_rows = 7, .events = 5, .meta = 1},
  }});
}

// In this layout one assistant row carries its texts and tool calls as elements of a content
// array, so a single row can yield a reply and several events.
TEST(OpencodeReader, SessionMessageLayout) {
  std::string sql(SESSION_MESSAGE_SCHEMA);
  // The first tool has no id but a time of its own, the second an id but no time. That exercises
  // both fallbacks: the call id from the row and position, the time from the row.
  sql +=
      "INSERT INTO session_v2 VALUES('s1','/home/me/site',NULL,'Main',1),('s2','/home/me/site','s1','Helper',300);"
      "INSERT INTO session_message VALUES"
      "('u1','s1','user',10,'{\"text\":\"hello there\"}'),"
      "('a1','s1','assistant',20,'{\"model\":{\"id\":\"m-x\"},\"content\":["
      "{\"type\":\"text\",\"text\":\"Hi.\"},"
      "{\"type\":\"reasoning\",\"text\":\"hmm\"},"
      "{\"type\":\"tool\",\"name\":\"grep\",\"state\":{\"status\":\"completed\",\"input\":{\"pattern\":\"foo\"},"
      "\"content\":[{\"type\":\"text\",\"text\":\"l1\"},{\"type\":\"image\"},{\"type\":\"text\",\"text\":\"l2\"}]},"
      "\"time\":{\"created\":25}},"
      "{\"type\":\"tool\",\"id\":\"call-9\",\"name\":\"edit\",\"state\":{\"status\":\"error\",\"input\":\"x\","
      "\"output\":\"denied\"}},"
      "{\"type\":\"text\",\"text\":\"Second.\"}]}'),"
      "('x1','s1','system',30,'{\"text\":\"not a turn\"}'),"
      "('u2','s2','user',310,'{\"text\":\"help me\"}');";
  // The call id a1:2 is the row id and the zero-based place in content, where the text is 0 and
  // the reasoning 1. The edit call takes its row's time, 20, and so precedes grep at 25 despite
  // coming later in the array. Grep's output joins the two text items with a newline and skips the
  // image: 2 + 1 + 2 = 5 characters. Seen is 7: two user rows, two texts, two tools and the child
  // session; the system row and the reasoning are left out.
  expect_db_cases({{
      .name = "session-message layout",
      .sql = sql,
      .messages = {{.project = "site", .session = "s1", .ts = 10, .turn = 0, .text = "hello there", .model = "m-x",
                    .model_source = "explicit", .reply = "Hi.\nSecond.", .reply_chars = 11},
                   {.project = "site", .session = "s2", .ts = 310, .turn = 0, .text = "help me", .model = "",
                    .model_source = "unknown", .reply = "", .reply_chars = 0, .side = true, .parent = "s1"}},
      .events = {{.kind = "tool", .name = "edit", .input = "\"x\"", .input_chars = 3, .output = "denied",
                  .output_chars = 6, .output_bytes = 6, .ok = false, .call_id = "call-9", .session = "s1",
                  .ts = 20},
                 {.kind = "tool", .name = "grep", .input = "foo", .input_chars = 3, .output = "l1\nl2",
                  .output_chars = 5, .output_bytes = 5, .ok = true, .call_id = "a1:2", .session = "s1", .ts = 25},
                 {.kind = "subagent_start", .name = "Helper", .input = "", .input_chars = 0, .output = "",
                  .output_chars = 0, .output_bytes = 0, .ok = std::nullopt, .call_id = "s2", .session = "s1",
                  .ts = 300, .child_session = "s2"}},
      .tally = {.seen = 7, .rows = 2, .agent_rows = 5, .events = 3},
  }});
}

// Which tables decide the layout: current opencode keeps its data in the
// part layout beside an empty session_message table.
TEST(OpencodeReader, LayoutNeedsBothSessionMessageTables) {
  // The lone session_message table must not draw the reader away from the part tables, or the one
  // turn stored there would go missing without an error.
  std::string current(PART_SCHEMA);
  current += std::string(EMPTY_SESSION_MESSAGE) + session("s1", "/w/shop") + message("m1", "s1", 10, "user") +
             text("p1", "m1", 11, "still read");
  expect_db_cases({
      {.name = "part tables beside an empty session_message",
       .sql = current,
       .messages = {{.project = "shop", .session = "s1", .ts = 10, .turn = 0, .text = "still read", .model = "",
                     .model_source = "unknown", .reply = "", .reply_chars = 0}},
       .events = {},
       .tally = {.seen = 1, .rows = 1}},
      {.name = "tables without rows", .sql = std::string(PART_SCHEMA), .messages = {}, .events = {}, .tally = {}},
  });

  // session_message alone is not the session-message layout, and the part
  // layout's tables are missing.
  TempDir dir;
  // Has one table of the session-message layout and none of the part layout, so neither can be
  // read. That is different from a database with no layout table at all, which counts as empty and
  // Complete.
  make_db(dir / "opencode.db", EMPTY_SESSION_MESSAGE);
  IntakeTally tally;
  Read r = read_db(dir / "opencode.db", tally);
  EXPECT_EQ(r.got.outcome, ReadOutcome::Invalid);
  EXPECT_TRUE(r.got.messages.empty() && r.got.events.empty());
  // The statement fails before it yields a row, so there is an error although nothing was seen.
  EXPECT_EQ(tally.seen.load(), 0u);
  EXPECT_EQ(tally.errors.load(), 1u);
  // Here the tally and the cause differ: the tally keeps the failed part query, while the cause
  // and the printed line name the missing session_v2. The equality that the case runner checks for
  // Partial reads does not hold for this one.
  EXPECT_EQ(tally.first_error(), "part query: no such table: part");
  // The read's cause is what its line says after the path.
  EXPECT_EQ(r.got.cause, (ReadCause{"source-read-failed", "missing table session_v2"}));
  EXPECT_EQ(r.err, "  ! opencode: cannot read " + (dir / "opencode.db").string() + ": missing table session_v2\n");
}

// A database opencode has not written yet holds nothing: a zero-byte file
// (SQLite opens it as an empty database) or one without either layout's tables.
TEST(OpencodeReader, ADatabaseWithoutLayoutTablesIsEmptyAndComplete) {
  // Both cases must be Complete with a zero tally and no output, since a database that holds
  // nothing yet is not a failed read.
  expect_db_cases({
      {.name = "zero-byte file", .sql = "", .messages = {}, .events = {}, .tally = {}},
      {.name = "other tables only",
       .sql = "CREATE TABLE __drizzle_migrations(id INTEGER PRIMARY KEY, hash TEXT NOT NULL);",
       .messages = {},
       .events = {},
       .tally = {}},
  });
  TempDir dir;
  make_db(dir / "opencode.db", "");
  // Proves the premise of the first case: with no statement to run, SQLite creates the file but
  // writes no page, so the reader really meets zero bytes and not an empty database with a header.
  EXPECT_EQ(fs::file_size(dir / "opencode.db"), 0u);
}

// One row the statement cannot read costs that row, never the database.
TEST(OpencodeReader, MalformedAndMistypedRowsAreDroppedAndCounted) {
  std::string parts(PART_SCHEMA);
  // Four parts are lost, each for its own reason: p2 is cut-off JSON, p3 hangs on a message whose
  // role is a number, p4 has output with the byte FF, which UTF-8 never contains, and p6 hangs on
  // a message with broken JSON. Between them p1 and p5 stay readable, so the turn keeps its reply.
  parts += session("s1", "/w/shop") + message("m1", "s1", 10, "user") + text("p1", "m1", 11, "good question") +
           part("p2", "m1", 12, "'{\"type\":\"text\",\"text\":\"cut off'") +
           // A role that is a number is not text.
           "INSERT INTO message VALUES('m2','s1',20,'{\"role\":5}');" + text("p3", "m2", 21, "dropped") +
           // Output bytes that are not UTF-8.
           message("m3", "s1", 30, "assistant") +
           part("p4", "m3", 31,
                "json_object('type','tool','tool','t','callID','c1','state',json_object('status','completed',"
                "'output',CAST(X'61FF62' AS TEXT)))") +
           text("p5", "m3", 32, "fine answer") +
           // A message whose JSON is broken.
           "INSERT INTO message VALUES('m4','s1',40,'{\"role\":');" + text("p6", "m4", 41, "orphan");

  std::string items(SESSION_MESSAGE_SCHEMA);
  // Damage inside content costs one element, not the row: in a1 the bare string and the tools t
  // and u are dropped while the text and the tool ok survive. In a2 content is no array and in u2
  // the JSON is cut off, so each of those rows fails as a whole.
  items +=
      "INSERT INTO session_v2 VALUES('s1','/w/shop',NULL,'t',1);"
      "INSERT INTO session_message VALUES"
      "('u1','s1','user',10,'{\"text\":\"question\"}'),"
      "('a1','s1','assistant',20,'{\"content\":[\"bare string\",{\"type\":\"text\",\"text\":\"answer\"},"
      "{\"type\":\"tool\",\"name\":\"t\",\"state\":{\"status\":\"completed\",\"content\":\"a string\"}},"
      "{\"type\":\"tool\",\"name\":\"u\",\"state\":{\"status\":\"completed\",\"content\":[\"bare\"]}},"
      "{\"type\":\"tool\",\"name\":\"ok\",\"state\":{\"status\":\"completed\",\"output\":\"fine\"}}]}'),"
      "('a2','s1','assistant',30,'{\"content\":\"not an array\"}'),"
      "('u2','s1','user',40,'{\"text\":');";

  // Seen is again the sum of the classes: 1 + 1 + 4 = 6 parts, and 1 + 2 + 5 = 8 for the rows and
  // elements of the other layout. Dropped elements keep their place in the numbering, so the
  // surviving tool is a1:4 and the first error names a1:0.
  expect_db_cases({
      {.name = "part layout",
       .sql = parts,
       .messages = {{.project = "shop", .session = "s1", .ts = 10, .turn = 0, .text = "good question", .model = "",
                     .model_source = "unknown", .reply = "fine answer", .reply_chars = 11}},
       .events = {},
       .tally = {.seen = 6, .rows = 1, .agent_rows = 1, .errors = 4, .first_error = "malformed part JSON: p2"},
       .outcome = ReadOutcome::Partial},
      {.name = "session-message layout",
       .sql = items,
       .messages = {{.project = "shop", .session = "s1", .ts = 10, .turn = 0, .text = "question", .model = "",
                     .model_source = "unknown", .reply = "answer", .reply_chars = 6}},
       .events = {{.kind = "tool", .name = "ok", .input = "", .input_chars = 0, .output = "fine", .output_chars = 4,
                   .output_bytes = 4, .ok = true, .call_id = "a1:4", .session = "s1", .ts = 20}},
       .tally = {.seen = 8, .rows = 1, .agent_rows = 2, .events = 1, .errors = 5,
                 .first_error = "malformed part JSON: a1:0"},
       .outcome = ReadOutcome::Partial},
  });

}

// SQLite keeps text as the bytes it was given: text that is not UTF-8 fails
// its row, as it could be neither published nor cached.
TEST(OpencodeReader, TextThatIsNotUtf8FailsItsRow) {
  std::string sql(PART_SCHEMA);
  // The bad bytes sit in two places: in the text of p2 and in the directory of session s2. The
  // second costs p3, whose own text is fine, because the session's directory is read along with
  // the part.
  sql += session("s1", "/w/shop") + message("m1", "s1", 10, "user") + text("p1", "m1", 11, "kept") +
         part("p2", "m1", 12, "json_object('type','text','text',CAST(X'61FF' AS TEXT))") +
         "INSERT INTO session VALUES('s2','prj',NULL,CAST(X'2F77FF' AS TEXT),'',1);" +
         message("m2", "s2", 20, "user") + text("p3", "m2", 21, "dropped");
  // Of 3 parts seen 1 is kept and 2 fail. The turn of m1 is built from p1 alone, and the first
  // error is that of p2, which belongs to the earlier message.
  expect_db_cases({
      {.name = "text not UTF-8",
       .sql = sql,
       .messages = {{.project = "shop", .session = "s1", .ts = 10, .turn = 0, .text = "kept", .model = "",
                     .model_source = "unknown", .reply = "", .reply_chars = 0}},
       .events = {},
       .tally = {.seen = 3, .rows = 1, .errors = 2, .first_error = "part row: column 7 holds text that is not UTF-8"},
       .outcome = ReadOutcome::Partial},
  });
}

// Child sessions are read by a statement of their own, so its failure, or that of one of its rows,
// makes the read Partial but leaves the turns already found.
TEST(OpencodeReader, ChildSessionsThatCannotBeReadLeaveTheRest) {
  // No title column: the row statement reads, the child statement cannot.
  std::string sql =
      "CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT, time_created INTEGER);"
      "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
      "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
      "INSERT INTO session VALUES('s1',NULL,'/w/shop',1);";
  // The message and part tables above keep the usual column order, so the builders still fit. The
  // session row had to be written out because that table has only four columns.
  sql += message("m1", "s1", 10, "user") + text("p1", "m1", 11, "kept");
  std::string mistyped(PART_SCHEMA);
  // SQLite keeps text that is no number as text even in an INTEGER column, so 'late' is stored and
  // only fails when the row is read. Session s3 comes after it to show that reading goes on past
  // the bad row.
  mistyped += session("s1", "/w/shop") + message("m1", "s1", 10, "user") + text("p1", "m1", 11, "kept") +
              "INSERT INTO session VALUES('s2','prj','s1','/w/shop','t','late');" + session("s3", "/w/shop", "s1", "ok", 9);
  const WantMessage kept{.project = "shop", .session = "s1", .ts = 10, .turn = 0, .text = "kept", .model = "",
                         .model_source = "unknown", .reply = "", .reply_chars = 0};
  // A child statement that fails as a whole counts as one seen and one error, giving 2 with the
  // text part. In the second case the part, the bad row and the good row make 3, and only s3
  // yields an event.
  expect_db_cases({
      {.name = "child statement fails",
       .sql = sql,
       .messages = {kept},
       .events = {},
       .tally = {.seen = 2, .rows = 1, .errors = 1, .first_error = "session query: no such column: title"},
       .outcome = ReadOutcome::Partial},
      {.name = "child row mistyped",
       .sql = mistyped,
       .messages = {kept},
       .events = {{.kind = "subagent_start", .name = "ok", .input = "", .input_chars = 0, .output = "",
                   .output_chars = 0, .output_bytes = 0, .ok = std::nullopt, .call_id = "s3", .session = "s1",
                   .ts = 9, .child_session = "s3"}},
       .tally = {.seen = 3, .rows = 1, .agent_rows = 1, .events = 1, .errors = 1,
                 .first_error = "session row: column 3 holds text, not an integer"},
       .outcome = ReadOutcome::Partial},
  });
}

// A database that cannot be opened, or that an earlier look found busy (one
// written throughout its reads), is Invalid and said once with its cause.
TEST(OpencodeReader, ADatabaseThatCannotBeOpenedOrIsBusyIsInvalidAndSaysSo) {
  struct Case {
    std::string name;
    bool busy;
    std::string step, cause;
  };
  // Contains the attempt count and the reason passed to the marking call below, so the three have
  // to be changed together.
  const std::string busy_cause = "busy, still being written after 8 attempt(s): rollback journal is active";
  for (const Case& c : std::initializer_list<Case>{
           {"not a database", false, "cannot open", "file is not a database"},
           {"found busy", true, "cannot read", busy_cause},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "opencode.db";
    // The same bytes, which are no SQLite database, serve both cases. The busy case still reports
    // busy and not a bad file, so the mark is heeded before the content is judged.
    testing::write_bytes(db, std::string(4096, 'z'));
    // Filled only for the busy case, before the store is marked, and kept outside the if so that
    // it is still alive during the read.
    std::optional<BusyStoresOnce> run;
    if (c.busy) {
      run.emplace();
      // The marking call returns the cause it composed, and the read below has to report exactly
      // that text.
      ASSERT_EQ(mark_sqlite_store_busy(db, 8, "rollback journal is active"), busy_cause);
    }
    IntakeTally tally;
    Read r = read_db(db, tally);
    EXPECT_EQ(r.got.outcome, ReadOutcome::Invalid);
    EXPECT_TRUE(r.got.messages.empty() && r.got.events.empty());
    // The cause holds only the reason. The step, "cannot open" or "cannot read", is put in front
    // of it in the printed line and in the tally's first error.
    EXPECT_EQ(r.got.cause, (ReadCause{"source-read-failed", c.cause}));
    EXPECT_EQ(r.err, "  ! opencode: " + c.step + " " + db.string() + ": " + c.cause + "\n");
    EXPECT_EQ(tally.errors.load(), 1u);
    EXPECT_EQ(tally.first_error(), c.step + ": " + c.cause);
    // Even a file the reader cannot use has to keep its bytes.
    EXPECT_EQ(testing::read_file(db), std::string(4096, 'z'));
  }
}

}  // namespace
}  // namespace quorl
