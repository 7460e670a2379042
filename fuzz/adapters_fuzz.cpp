// Fuzz targets of the ten adapters' parsers. The file-based parsers read the
// input written where the agent keeps such a file (a multi-file store gets
// its files from the NUL-separated parts of the input); the SQLite-backed
// ones read fuzzed rows from an in-memory database through their own
// statements and row logic. Besides running without faults, every message
// and event must hold valid UTF-8, and the parsers that document it keep
// every counted line under exactly one heading of the tally.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/antigravity/transcript.h"
#include "ingest/claude/transcript.h"
#include "ingest/cline/adapter.h"
#include "ingest/codex/rollout.h"
#include "ingest/crush/session.h"
#include "ingest/cursor/conversation.h"
#include "ingest/gemini/chat.h"
#include "ingest/kimi/adapter.h"
#include "ingest/opencode/reader.h"
#include "ingest/opencode/rows.h"
#include "ingest/pi/session.h"
#include "intake.h"
#include "support.h"
#include "targets.h"
#include "text.h"

namespace quorl::fuzz {
namespace {

// seen = rows + agent_rows + every skip + errors.
void check_tally(std::string_view target, const IntakeTally& t, std::string_view input) {
  // A line counted under two headings makes the sum too large, and a line counted under none makes
  // it too small: with seen at 3, rows at 2 and meta at 1 pass, but a further error for one of
  // those lines gives 4 and fails. One fault of each kind in the same input would cancel out.
  const uint64_t headings = t.rows + t.agent_rows + t.wrapper + t.meta + t.sidechain + t.non_message + t.non_human +
                            t.empty_text + t.replay + t.unreferenced + t.throwaway + t.errors;
  if (t.seen != headings) fail(target, "a counted line is not under exactly one heading", input);
}

// Shared body of the two Claude targets. The parser receives nothing but the path and the tally,
// so relative is the only thing that tells it a main transcript from a subagent's; target merely
// names the fuzz target in a failure report.
void claude_at(std::string_view target, std::string_view relative, std::string_view input) {
  const std::filesystem::path file = fresh_dir("claude") / "projects" / "-home-alice-app" / relative;
  put_file(file, input);
  IntakeTally tally;
  ingest::ParsedTranscript got = ingest::parse_claude_transcript(file, tally);
  check_rows(target, got.messages, got.events, input);
  // The tally is filled during the parse, so it can be checked only afterwards.
  check_tally(target, tally, input);
}

}  // namespace

void fuzz_claude(std::string_view input) {
  claude_at("claude", "7f3c9a12-4b8e-4d21-a6f0-1c2d3e4f5a61.jsonl", input);
}

// Same parser and same checks as fuzz_claude, but the file lies in a subagents directory below one
// named by a session id.
void fuzz_claude_subagent(std::string_view input) {
  claude_at("claude-subagent", "b21e6d70-93c4-4f1a-8e55-2a7c9d0b4e12/subagents/agent-a4f09c1e.jsonl", input);
}

// The rollout is written under year, month and day directories, with a time and an id in its name,
// because the parser is given the path as well as the content.
void fuzz_codex(std::string_view input) {
  const std::filesystem::path file =
      fresh_dir("codex") / "2025/06/02/rollout-2025-06-02T09-14-03-019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18.jsonl";
  put_file(file, input);
  IntakeTally tally;
  ingest_cache::ParsedRead got = ingest::codex::parse_codex_rollout(file, tally);
  check_rows("codex", got.messages, got.events, input);
  check_tally("codex", tally, input);
}

namespace {

// Shared body of the plain and the nested target. root_chat is empty for a session that stands
// alone and holds the id of the root chat for a nested one.
void pi_at(std::string_view target, bool compressed, const std::optional<std::string>& root_chat,
           std::string_view input) {
  const std::filesystem::path file =
      fresh_dir("pi") / "--home-me-work--" / (compressed ? "2025-06-02_3e8a.jsonl.gz" : "2025-06-02_3e8a.jsonl");
  // Name and content follow the same flag, so a .gz name goes with gzipped bytes. Compressing here
  // keeps the fuzzed bytes inside a well-formed gzip stream, where mutations change the session
  // lines and not the compression. The checks below still report the uncompressed input.
  put_file(file, compressed ? gzip(input) : std::string(input));
  IntakeTally tally;
  ingest_cache::ParsedRead got = ingest::pi::parse_pi_session(file, root_chat, tally);
  check_rows(target, got.messages, got.events, input);
  check_tally(target, tally, input);
}

}  // namespace

void fuzz_pi(std::string_view input) { pi_at("pi", false, std::nullopt, input); }

// A nested session, compressed as oh-my-pi keeps it.
void fuzz_pi_nested(std::string_view input) { pi_at("pi-nested", true, std::string("root-chat"), input); }

void fuzz_gemini(std::string_view input) {
  // The whole input becomes a single JSON chat file, two levels below the root.
  const std::filesystem::path file = fresh_dir("gemini") / "8f2e41c07b9d3a65/chats/session-2025-09-12T09-14-3c1d.json";
  put_file(file, input);
  IntakeTally tally;
  ingest::ParsedChat got = ingest::read_gemini_chat(file, tally);
  check_rows("gemini", got.messages, got.events, input);
  check_tally("gemini", tally, input);
}

// The transcript, then mail records, NUL-separated.
void fuzz_antigravity(std::string_view input) {
  const std::filesystem::path dir = fresh_dir("antigravity") / "5e0c2a91-4b7d-4f3e-a1c8-92d64e7b0f35";
  // At most five parts: the transcript and up to four mails. parts[0] is read without a test, so
  // split_nul has to give at least one part even for empty input.
  const std::vector<std::string_view> parts = split_nul(input, 5);
  put_file(dir / ".system_generated/logs/transcript.jsonl", parts[0]);
  for (size_t i = 1; i < parts.size(); ++i)
    put_file(dir / ".system_generated/messages" / ("mail-" + std::to_string(i) + ".json"), parts[i]);
  // This parser takes the conversation directory and finds the files in it. It has no tally
  // parameter, so only the rows are checked.
  ingest::antigravity::ParsedConversation got = ingest::antigravity::parse_antigravity_transcript(dir);
  check_rows("antigravity", got.messages, got.events, input);
}

// kimi.json, then context.jsonl and wire.jsonl of a session, then those of
// its subagent, NUL-separated. The session lies in the working directory
// that the sample kimi.json names.
void fuzz_kimi(std::string_view input) {
  // The fresh directory plays the user's home, and kimi_collect looks for .kimi beneath it by
  // itself.
  const std::filesystem::path home = fresh_dir("kimi");
  const std::vector<std::string_view> parts = split_nul(input, 5);
  const std::filesystem::path session =
      home / ".kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074/4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d";
  put_file(home / ".kimi/kimi.json", parts[0]);
  // The order of these names is the order of the parts after kimi.json, so changing it gives
  // stored inputs and the seeds another meaning.
  static const char* const FILES[] = {"context.jsonl", "wire.jsonl", "subagents/5a7d3b21-demo-sub/context.jsonl",
                                      "subagents/5a7d3b21-demo-sub/wire.jsonl"};
  // The limit of five parts keeps i - 1 within the four names. A part that is absent leaves its
  // file unwritten: an input of two parts makes a session with context.jsonl but no wire.jsonl,
  // and no subagent.
  for (size_t i = 1; i < parts.size(); ++i) put_file(session / FILES[i - 1], parts[i]);
  KimiCollect got = kimi_collect(home);
  check_rows("kimi", got.messages, got.events, input);
}

// taskHistory.json, then the api_conversation_history.json of up to three
// tasks, NUL-separated.
void fuzz_cline(std::string_view input) {
  const std::filesystem::path root = fresh_dir("cline") / "data";
  // Four parts are the history and one conversation for each of the three entries of TASKS; a
  // higher limit here would index past that array.
  const std::vector<std::string_view> parts = split_nul(input, 4);
  put_file(root / "state/taskHistory.json", parts[0]);
  static const char* const TASKS[] = {"1765450800000", "1700000000000", "task-b"};
  for (size_t i = 1; i < parts.size(); ++i)
    put_file(root / "tasks" / TASKS[i - 1] / "api_conversation_history.json", parts[i]);
  const std::vector<std::filesystem::path> roots{root};
  CollectReport got = cline_collect(roots);
  check_rows("cline", got.messages, got.events, input);
}

// Rows of both store layouts ('s' session, 'm' message, 'p' part; 'S'
// session_v2 and 'M' session_message, whose presence picks that layout),
// read by the reader's own statements into the row logic, as the reader
// drives it.
namespace {

// Used both to load fuzzed rows and to dump the seeds, so that a dumped seed loads back into the
// same tables. The letters and the column order are part of the input format: changing them alters
// what stored inputs mean. Column names have to match those in the reader's statements.
const std::vector<TableSpec>& opencode_tables() {
  static const std::vector<TableSpec> tables{
      {'s', "session", {"id", "directory", "parent_id", "title", "time_created"}},
      {'m', "message", {"id", "session_id", "data", "time_created"}},
      {'p', "part", {"id", "message_id", "data", "time_created"}},
      {'S', "session_v2", {"id", "directory", "parent_id", "title", "time_created"}, false},
      {'M', "session_message", {"id", "session_id", "type", "data", "time_created"}, false}};
  return tables;
}

// Shared by fuzz_crush and seed_crush, under the same rule as opencode_tables: letters and column
// order belong to the input format.
const std::vector<TableSpec>& crush_tables() {
  static const std::vector<TableSpec> tables{
      {'s', "sessions", {"id", "parent_session_id", "updated_at"}},
      {'m', "messages", {"session_id", "role", "parts", "model", "created_at"}}};
  return tables;
}

// One table is enough here, since conversations are stored as key and value pairs and told apart
// by the prefix of the key.
const std::vector<TableSpec>& cursor_tables() {
  static const std::vector<TableSpec> tables{{'k', "cursorDiskKV", {"key", "value"}}};
  return tables;
}

}  // namespace

void fuzz_opencode(std::string_view input) {
  SqliteConnection db = memory_db();
  load_rows(db, input, opencode_tables());
  bool v2 = false;
  {
    // The layout is probed after the rows are loaded, because the tables present decide it. A
    // nonzero first column selects the session_v2 and session_message statements below. The
    // surrounding block ends the probe statement before the row statements are prepared.
    auto probe = db.prepare(ingest::OPENCODE_LAYOUT_PROBE);
    auto row = probe->step();
    if (!row || !*row) fail("opencode", "the layout probe gave no row", input);
    v2 = probe->column_int64(0) != 0;
  }
  IntakeTally tally;
  ingest::OpencodeRows sink(tally);
  auto rows = db.prepare(v2 ? ingest::OPENCODE_SESSION_MESSAGE_ROWS : ingest::OPENCODE_PART_ROWS);
  // The loop below dereferences rows at once, so it depends on fail not returning.
  if (!rows) fail("opencode", "the row statement does not prepare: " + rows.error().message, input);
  for (;;) {
    auto step = rows->step();
    // An error and the end of the rows both leave the loop, so whatever was read before an SQL
    // error still goes through the checks.
    if (!step || !*step) break;
    // A row that cannot be mapped is skipped. A mapped one is passed on before the next step,
    // after which SQLite no longer guarantees the column texts.
    if (auto row = ingest::map_opencode_row(*rows)) sink.row(*row);
  }
  // The sink is driven in a fixed order: message rows, end_of_rows, the child sessions, and only
  // then the take calls.
  sink.end_of_rows();
  // COALESCE turns a NULL title into empty text, so a child without a title passes the type test
  // below, while one with a NULL time_created is dropped. Rows without a parent are left out by
  // the query.
  auto children = db.prepare(v2 ? "SELECT id, parent_id, COALESCE(title,''), time_created FROM session_v2 "
                                  "WHERE parent_id IS NOT NULL AND parent_id != ''"
                                : "SELECT id, parent_id, COALESCE(title,''), time_created FROM session "
                                  "WHERE parent_id IS NOT NULL AND parent_id != ''");
  for (;;) {
    auto step = children->step();
    if (!step || !*step) break;
    // As the reader decodes them: UTF-8 texts and an integer time.
    bool usable = children->column_type(3) == SQLITE_INTEGER;
    // Once usable is false it stays false, and the later columns are not looked at. A blob as id,
    // for instance, drops the row even if the other columns are good.
    for (int i = 0; i < 3; ++i)
      usable = usable && children->column_type(i) == SQLITE_TEXT && is_valid_utf8(children->column_text(i));
    if (!usable) continue;
    sink.child({.id = children->column_text(0),
                .parent_id = children->column_text(1),
                .title = children->column_text(2),
                .time = children->column_int64(3)});
  }
  // Taken in a statement of its own, so that it runs before take_events; as two arguments of one
  // call their order would be unspecified.
  std::vector<Message> messages = sink.take_messages();
  check_rows("opencode", messages, sink.take_events(), input);
}

// Rows of 's' sessions and 'm' messages; every session the listing would
// give (UTF-8 text ids) is read.
void fuzz_crush(std::string_view input) {
  SqliteConnection db = memory_db();
  load_rows(db, input, crush_tables());
  // Fuzzed ids may repeat or hold another type. DISTINCT reads a repeated id once, typeof drops
  // the non-text ones, and the limit bounds the work for one input.
  auto ids = db.prepare("SELECT DISTINCT id FROM sessions WHERE typeof(id) = 'text' LIMIT 4");
  std::vector<std::string> sessions;
  for (;;) {
    auto step = ids->step();
    if (!step || !*step) break;
    // The id is copied into a string, since the column text does not outlast the next step and the
    // sessions are read after this loop.
    if (is_valid_utf8(ids->column_text(0))) sessions.emplace_back(ids->column_text(0));
  }
  for (const std::string& session : sessions) {
    CrushSession got = read_crush_session(db, "/home/u/.crush/crush.db", "project", session, "u:1:1:h:0");
    check_rows("crush", got.messages, got.events, input);
  }
}

// Rows of 'k' cursorDiskKV (key, value); every conversation the store read
// would list (a composerData key of UTF-8 text with a text or blob value) is
// read.
void fuzz_cursor(std::string_view input) {
  SqliteConnection db = memory_db();
  load_rows(db, input, cursor_tables());
  // The semicolon follows the colon in ASCII, so these two bounds enclose the keys that start with
  // "composerData:". A key such as "composerData:c1" lies between them, and "composerDatb" lies
  // beyond.
  auto keys = db.prepare(
      "SELECT key FROM cursorDiskKV WHERE typeof(key) = 'text' AND key >= 'composerData:' AND key < 'composerData;' "
      "AND typeof(value) IN ('text', 'blob') ORDER BY key LIMIT 4");
  std::vector<std::string> ids;
  for (;;) {
    auto step = keys->step();
    if (!step || !*step) break;
    std::string_view key = keys->column_text(0);
    // The prefix is 13 bytes long, so "composerData:c1" leaves the id "c1". Testing it again makes
    // sure that substr cuts off exactly the prefix and never starts past the end of a shorter key.
    if (key.starts_with("composerData:") && is_valid_utf8(key)) ids.emplace_back(key.substr(13));
  }
  CursorReadContext context;
  // The context holds a pointer to the connection, so db has to live until the last conversation
  // is parsed.
  context.db = &db;
  context.store = "/home/u/.config/Cursor/User/globalStorage/state.vscdb";
  // Each id gets a token before the first conversation is parsed, so no parse runs with a partly
  // filled map.
  for (const std::string& id : ids) context.tokens[id] = "h:0000000000000000";
  // Only "c1" is given a project; a conversation with another id is read without an entry in this
  // map.
  context.projects["c1"] = "app";
  for (const std::string& id : ids) {
    CursorConversation got = cursor_parse_conversation(context, id);
    check_rows("cursor", got.messages, got.events, input);
  }
}

// Seeds: the fixtures of testdata/ and the sample home.

namespace {

// Adds each matching file as one seed, unchanged. That suits the targets whose input is a single
// file; the others need their parts put together first.
void add_files(const SeedSink& sink, const std::filesystem::path& dir, std::string_view suffix) {
  for (const auto& f : sink.files(dir, suffix)) sink.add(sink.read(f));
}

// Builds the input that split_nul takes apart again. Empty parts keep their separator, so later
// ones stay in position: "a", "" and "c" give "a", two NUL bytes and "c".
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    // The first part is recognised by its address and not by its text, because two parts may be
    // equal.
    if (&p != parts.begin()) out += '\0';
    out += p;
  }
  return out;
}

// A sample database opened without any chance of writing it.
SqliteConnection sample_db(const SeedSink& sink, const std::filesystem::path& relative) {
  // immutable=1 makes SQLite treat the file as unchanging, so it takes no locks on it. The
  // parameter is honoured only because SQLITE_OPEN_URI has the name read as a URI.
  auto db = SqliteConnection::open("file:" + (sink.checkout / relative).string() + "?immutable=1",
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  // A sample that does not open gives an empty connection. The callers test for that and leave out
  // the seed, so the other seeds are still added.
  return db ? std::move(*db) : SqliteConnection();
}

}  // namespace

void seed_claude(const SeedSink& sink) {
  add_files(sink, "testdata/claude", ".jsonl");
  add_files(sink, "examples/home/.claude", ".jsonl");
}

void seed_codex(const SeedSink& sink) {
  add_files(sink, "testdata/codex", ".jsonl");
  add_files(sink, "examples/home/.codex", ".jsonl");
}

// These seeds are plain text for the nested target's format too, since pi_at does the compressing
// itself.
void seed_pi(const SeedSink& sink) {
  add_files(sink, "testdata/pi", ".jsonl");
  add_files(sink, "examples/home/.pi", ".jsonl");
  add_files(sink, "examples/home/.omp", ".jsonl");
}

void seed_gemini(const SeedSink& sink) {
  add_files(sink, "testdata/gemini", ".json");
  add_files(sink, "examples/home/.gemini/tmp", ".json");
}

void seed_antigravity(const SeedSink& sink) {
  // Without a NUL such a file is a conversation with a transcript and no mail; the loop below adds
  // inputs that have both.
  add_files(sink, "testdata/antigravity", ".jsonl");
  for (const std::filesystem::path& conversation :
       {std::filesystem::path("testdata/antigravity/conversation"),
        std::filesystem::path("examples/home/.gemini/antigravity-cli/brain/5e0c2a91-4b7d-4f3e-a1c8-92d64e7b0f35")}) {
    std::string seed = sink.read(conversation / ".system_generated/logs/transcript.jsonl");
    size_t mails = 0;
    for (const auto& mail : sink.files(conversation / ".system_generated/messages", ".json")) {
      // fuzz_antigravity takes five parts, one of them the transcript, so a fifth mail would have
      // no place of its own.
      if (++mails > 4) break;
      seed += '\0';
      seed += sink.read(mail);
    }
    sink.add(seed);
  }
}

void seed_kimi(const SeedSink& sink) {
  const std::filesystem::path home_session =
      "examples/home/.kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074/4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d";
  const std::string settings = sink.read("examples/home/.kimi/kimi.json");
  // Four parts: the subagent gets a context.jsonl here but no wire.jsonl, which would be the
  // fifth.
  sink.add(joined({settings, sink.read(home_session / "context.jsonl"), sink.read(home_session / "wire.jsonl"),
                   sink.read(home_session / "subagents/5a7d3b21-demo-sub/context.jsonl")}));
  for (const char* session : {"align", "sub1", "nowire", "nocontext"}) {
    const std::filesystem::path dir = std::filesystem::path("testdata/kimi/sessions") / session;
    // The fixtures reuse the sample settings, because fuzz_kimi writes its session below the
    // working directory that those settings name, whichever fixture the content comes from.
    sink.add(joined({settings, sink.read(dir / "context.jsonl"), sink.read(dir / "wire.jsonl")}));
  }
}

void seed_cline(const SeedSink& sink) {
  const std::string history = sink.read("examples/home/.cline/data/state/taskHistory.json");
  // The second part lands in the first entry of TASKS, which is the very task this conversation is
  // read from.
  sink.add(joined({history, sink.read("examples/home/.cline/data/tasks/1765450800000/api_conversation_history.json")}));
  // Each fixture conversation is placed under that same first task id, next to the sample history.
  for (const auto& task : sink.files("testdata/cline/tasks", ".json")) sink.add(joined({history, sink.read(task)}));
}

void seed_opencode(const SeedSink& sink) {
  SqliteConnection db = memory_db();
  const std::string script = sink.read("testdata/opencode/example-home.sql");
  // A script that fails to run adds no seed. dump_rows writes the tables in the row format that
  // load_rows reads.
  if (db.execute(script.c_str())) sink.add(dump_rows(db, opencode_tables()));
  // The session-message layout.
  SqliteConnection v2 = memory_db();
  // A parent session and its child, so that the child query has a row to return. The assistant
  // message holds a completed tool call with structured input and another that ended in error,
  // whose input is a bare string.
  const char* const SESSION_MESSAGE =
      "CREATE TABLE session_v2(id TEXT, directory TEXT, parent_id TEXT, title TEXT, time_created INTEGER);"
      "CREATE TABLE session_message(id TEXT, session_id TEXT, type TEXT, data TEXT, time_created INTEGER);"
      "INSERT INTO session_v2 VALUES('s1','/home/me/site',NULL,'Main',1),('s2','/home/me/site','s1','Helper',300);"
      "INSERT INTO session_message VALUES"
      "('u1','s1','user','{\"text\":\"hello there\"}',10),"
      "('a1','s1','assistant','{\"model\":{\"id\":\"m-x\"},\"content\":[{\"type\":\"text\",\"text\":\"Hi.\"},"
      "{\"type\":\"tool\",\"name\":\"grep\",\"state\":{\"status\":\"completed\",\"input\":{\"pattern\":\"foo\"},"
      "\"content\":[{\"type\":\"text\",\"text\":\"l1\"}]},\"time\":{\"created\":25}},"
      "{\"type\":\"tool\",\"id\":\"call-9\",\"name\":\"edit\",\"state\":{\"status\":\"error\",\"input\":\"x\","
      "\"output\":\"denied\"}}]}',20),"
      "('u2','s2','user','{\"text\":\"help me\"}',310);";
  if (v2.execute(SESSION_MESSAGE)) sink.add(dump_rows(v2, opencode_tables()));
}

void seed_crush(const SeedSink& sink) {
  SqliteConnection db = sample_db(sink, "examples/home/.crush/crush.db");
  if (db) sink.add(dump_rows(db, crush_tables()));
  // Tool calls and their results, a failed one, a child session, and parts
  // that are not a list.
  SqliteConnection tools = memory_db();
  // The call c2 has no name and a number as input, and its result is an error. One created_at has
  // thirteen digits where its neighbours have ten, so both magnitudes are covered. The session
  // 'odd' carries an object where the others have a list.
  const char* const TOOLS =
      "CREATE TABLE sessions(id TEXT, parent_session_id TEXT, updated_at INTEGER);"
      "CREATE TABLE messages(session_id TEXT, role TEXT, parts TEXT, model TEXT, created_at INTEGER);"
      "INSERT INTO sessions VALUES('main',NULL,1754457400),('child','main',1754457400),('odd',NULL,5);"
      "INSERT INTO messages VALUES"
      "('main','user','[{\"type\":\"text\",\"data\":{\"text\":\"list it\"}},{\"type\":\"finish\",\"data\":{}}]',"
      "NULL,1754457380),"
      "('main','assistant','[{\"type\":\"text\",\"data\":{\"text\":\"Looking.\"}},{\"type\":\"tool_call\","
      "\"data\":{\"id\":\"c1\",\"name\":\"bash\",\"input\":\"{\\\"command\\\":\\\"ls\\\"}\"}},"
      "{\"type\":\"tool_call\",\"data\":{\"id\":\"c2\",\"input\":7}}]','model-a',1754457381),"
      "('main','tool','[{\"type\":\"tool_result\",\"data\":{\"tool_call_id\":\"c1\",\"content\":\"a b\","
      "\"is_error\":false}},{\"type\":\"tool_result\",\"data\":{\"tool_call_id\":\"c2\",\"content\":\"boom\","
      "\"is_error\":true}}]',NULL,1754457382),"
      "('child','user','[{\"type\":\"text\",\"data\":{\"text\":\"sub task\"}}]',NULL,1754457385123),"
      "('child','assistant','[{\"type\":\"text\",\"data\":{\"text\":\"done\"}}]','model-b',1754457386),"
      "('odd','user','{\"type\":\"text\"}',NULL,10);";
  if (tools.execute(TOOLS)) sink.add(dump_rows(tools, crush_tables()));
}

void seed_cursor(const SeedSink& sink) {
  SqliteConnection db = sample_db(sink, "examples/home/.config/Cursor/User/globalStorage/state.vscdb");
  // The sample database is the only source of seeds here, so if it does not open this target
  // starts without any from this function.
  if (db) sink.add(dump_rows(db, cursor_tables()));
}

}  // namespace quorl::fuzz
