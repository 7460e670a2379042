#include "ingest/opencode/reader.h"

#include <optional>
#include <utility>

#include "ingest/helpers.h"
#include "ingest/sqlite_identity.h"
#include "ingest/sqlite_snapshot.h"
#include "intake.h"
#include "printable.h"
#include "text.h"

namespace quorl::ingest {
namespace {

// Both row statements give the same 21 columns:
//   0 session id, 1 directory, 2 message time, 3 message id, 4 role, 5 model,
//   6 part kind, 7 text, 8 tool name, 9 call id, 10 tool status, 11 tool
//   input as JSON text (a string input keeps its quotes), 12 tool output as a
//   blob (its first 4000 characters unless it holds a NUL byte), 13 its
//   characters and 14 its bytes as SQLite counts them, 15 part time, 16 part
//   id, 17 parent session ("" when none), 18 whether the session row exists,
//   19 whether the message JSON is valid (in the part layout: an object whose
//   role is text), 20 whether the part (or content item) is valid JSON of the
//   expected shape.
// JSON functions see only what has been checked to be JSON of the expected
// kind: one unexpected value must not fail the statement, and with it every
// row of the database. A value that cannot be read is a row all the same,
// which the reader counts as malformed: left out, it would pass for a store
// that holds less.
#define QUORL_OUTPUT_COLUMNS(O)                                                                            \
  "CAST(CASE WHEN instr(CAST(" O " AS BLOB),X'00') > 0 THEN " O " ELSE substr(" O ",1,4000) END AS BLOB), " \
  "length(" O "), length(CAST(" O " AS BLOB))"

#define QUORL_PART_OUTPUT "coalesce(CASE WHEN json_valid(p.data) THEN json_extract(p.data,'$.state.output') END,'')"

constexpr char PART_ROWS[] =
    "SELECT m.session_id, s.directory, m.time_created, m.id, "
    "CASE WHEN json_valid(m.data) THEN json_extract(m.data,'$.role') END, "
    "CASE WHEN json_valid(m.data) THEN json_extract(m.data,'$.modelID') END, "
    "CASE WHEN json_valid(p.data) THEN json_extract(p.data,'$.type') END, "
    "CASE WHEN json_valid(p.data) THEN json_extract(p.data,'$.text') END, "
    "CASE WHEN json_valid(p.data) THEN json_extract(p.data,'$.tool') END, "
    "CASE WHEN json_valid(p.data) THEN json_extract(p.data,'$.callID') END, "
    "CASE WHEN json_valid(p.data) THEN json_extract(p.data,'$.state.status') END, "
    "CASE WHEN json_valid(p.data) THEN p.data -> '$.state.input' END, " QUORL_OUTPUT_COLUMNS(QUORL_PART_OUTPUT) ", "
    "p.time_created, p.id, COALESCE(s.parent_id,''), s.id IS NOT NULL, "
    "CASE WHEN json_valid(m.data) THEN json_type(m.data,'$.role') IS 'text' ELSE 0 END, "
    "CASE WHEN json_valid(p.data) THEN json_type(p.data) = 'object' ELSE 0 END "
    "FROM part p JOIN message m ON p.message_id = m.id LEFT JOIN session s ON m.session_id = s.id "
    // The LIKE tests pass over the other kinds of part before any JSON
    // function runs; a text that is no object at all cannot be one of them.
    "WHERE (p.data LIKE '%\"type\":\"text\"%' OR p.data LIKE '%\"type\":\"tool\"%' OR p.data NOT LIKE '{%}') "
    "AND CASE WHEN json_valid(p.data) THEN json_type(p.data) IS NOT 'object' "
    "OR json_extract(p.data,'$.type') IN ('text','tool') ELSE 1 END "
    "ORDER BY m.session_id, m.time_created, m.id, p.time_created, p.id";

// The content items of a valid assistant message: its "content" array; a
// "content" of another kind gives one item that is not an object.
#define QUORL_CONTENT                                                                               \
  "CASE WHEN m.type='assistant' AND json_valid(m.data) THEN "                                      \
  "CASE coalesce(json_type(m.data,'$.content'),'null') WHEN 'array' THEN json_extract(m.data,'$.content') " \
  "WHEN 'null' THEN NULL ELSE '[0]' END END"
// A content item, when it is an object.
#define QUORL_ITEM "CASE WHEN c.type='object' THEN c.value END"
// Whether a content item has the expected shape: an object, and for a tool,
// a state content that is absent, null or an array of objects.
#define QUORL_ITEM_SHAPED                                                                         \
  "CASE WHEN c.type IS NOT 'object' THEN 0 "                                                      \
  "WHEN json_extract(c.value,'$.type') IS NOT 'tool' THEN 1 "                                      \
  "WHEN coalesce(json_type(c.value,'$.state.content'),'null') = 'null' THEN 1 "                    \
  "WHEN json_type(c.value,'$.state.content') = 'array' "                                          \
  "THEN NOT EXISTS (SELECT 1 FROM json_each(c.value,'$.state.content') k WHERE k.type != 'object') " \
  "ELSE 0 END"
#define QUORL_ITEM_OUTPUT                                                                                   \
  "coalesce(json_extract(" QUORL_ITEM ",'$.state.output'), (SELECT group_concat(json_extract(j.value,'$.text'), " \
  "char(10)) FROM json_each(" QUORL_ITEM ",'$.state.content') j "                                          \
  "WHERE CASE WHEN j.type='object' THEN json_extract(j.value,'$.type')='text' ELSE 0 END),'')"

constexpr char SESSION_MESSAGE_ROWS[] =
    "SELECT m.session_id, s.directory, m.time_created, m.id, m.type, "
    "CASE WHEN json_valid(m.data) THEN json_extract(m.data,'$.model.id') END, "
    "CASE WHEN m.type='user' THEN 'text' ELSE COALESCE(json_extract(" QUORL_ITEM ",'$.type'),'') END, "
    "CASE WHEN m.type='user' THEN CASE WHEN json_valid(m.data) THEN json_extract(m.data,'$.text') END "
    "ELSE json_extract(" QUORL_ITEM ",'$.text') END, "
    "json_extract(" QUORL_ITEM ",'$.name'), json_extract(" QUORL_ITEM ",'$.id'), "
    "json_extract(" QUORL_ITEM ",'$.state.status'), (" QUORL_ITEM ") -> '$.state.input', "
    QUORL_OUTPUT_COLUMNS(QUORL_ITEM_OUTPUT) ", "
    "COALESCE(json_extract(" QUORL_ITEM ",'$.time.created'), m.time_created), "
    "m.id || ':' || COALESCE(c.key,'u'), COALESCE(s.parent_id,''), s.id IS NOT NULL, json_valid(m.data), "
    "CASE WHEN m.type='assistant' AND json_valid(m.data) THEN " QUORL_ITEM_SHAPED " ELSE json_valid(m.data) END "
    "FROM session_message m LEFT JOIN session_v2 s ON m.session_id = s.id "
    "LEFT JOIN json_each(" QUORL_CONTENT ") c "
    "WHERE m.type='user' OR (m.type='assistant' AND NOT json_valid(m.data)) "
    "OR (c.key IS NOT NULL AND NOT (" QUORL_ITEM_SHAPED ")) "
    "OR json_extract(" QUORL_ITEM ",'$.type') IN ('text','tool') "
    "ORDER BY m.session_id, m.time_created, m.id, COALESCE(c.key,-1)";

#undef QUORL_ITEM_OUTPUT
#undef QUORL_ITEM_SHAPED
#undef QUORL_ITEM
#undef QUORL_CONTENT
#undef QUORL_PART_OUTPUT
#undef QUORL_OUTPUT_COLUMNS

constexpr char LAYOUT_PROBE[] =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='session_message') "
    "AND EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='session_v2')";

constexpr char PART_CHILDREN[] =
    "SELECT id, parent_id, COALESCE(title,''), time_created FROM session "
    "WHERE parent_id IS NOT NULL AND parent_id != ''";
constexpr char SESSION_V2_CHILDREN[] =
    "SELECT id, parent_id, COALESCE(title,''), time_created FROM session_v2 "
    "WHERE parent_id IS NOT NULL AND parent_id != ''";

constexpr std::string_view AGENT = "opencode";
constexpr std::string_view READ_FAILED = "source-read-failed";

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

std::string column_error(int column, int type, std::string_view want) {
  return "column " + std::to_string(column) + " holds " + type_name(type) + ", not " + std::string(want);
}

// Strict column readers: each fails with the column's description.
struct Columns {
  const SqliteStatement& stmt;
  std::optional<std::string> error;

  // SQLite keeps text as the bytes it was given; text that is not UTF-8
  // could never be published or cached, so it fails the row like a wrong type.
  std::string_view text(int i) {
    if (stmt.column_type(i) != SQLITE_TEXT) {
      fail(i, "text");
      return {};
    }
    std::string_view s = stmt.column_text(i);
    if (is_valid_utf8(s)) return s;
    if (!error) error = "column " + std::to_string(i) + " holds text that is not UTF-8";
    return {};
  }
  std::optional<std::string_view> text_or_null(int i) {
    if (stmt.column_type(i) == SQLITE_NULL) return std::nullopt;
    return text(i);
  }
  int64_t integer(int i) {
    if (stmt.column_type(i) == SQLITE_INTEGER) return stmt.column_int64(i);
    fail(i, "an integer");
    return 0;
  }
  uint64_t count(int i) {
    int64_t v = integer(i);
    if (v >= 0) return static_cast<uint64_t>(v);
    fail(i, "a count");
    return 0;
  }
  void fail(int i, std::string_view want) {
    if (!error) error = column_error(i, stmt.column_type(i), want);
  }
};

struct Attempt {
  std::vector<Message> messages;
  std::vector<Event> events;
  ReadOutcome outcome = ReadOutcome::Complete;
  std::string cause = {};  // of a read that failed: what is said after "cannot read {path}: "
};

// A store that cannot be read at all: noted; said once with its cause
// (`cause`, or else `error`) when the read is given up.
Attempt invalid(IntakeTally& tally, std::string_view what, std::string_view error, std::string_view cause = {}) {
  intake_note(tally, std::string(what) + std::string(error));
  return Attempt{
      .messages = {}, .events = {}, .outcome = ReadOutcome::Invalid, .cause = std::string(cause.empty() ? error : cause)};
}

// Whether a snapshot's reads may have seen the live store move: only a
// snapshot that shares the live files can, and then only when the store's
// generation is no longer the one the snapshot was taken at.
bool moved_under(const SqliteSnapshot& snap, const std::filesystem::path& path) {
  if (!snap.dir.link_mode) return false;
  auto now = sqlite_generation_token(path);
  return !now || *now != snap.generation;
}

Attempt read_snapshot(const SqliteSnapshot& snap, IntakeTally& tally) {
  const SqliteConnection& db = snap.connection;

  bool session_message = false;
  {
    auto probe = db.prepare(LAYOUT_PROBE);
    if (!probe) return invalid(tally, "schema probe: ", probe.error().message);
    auto row = probe->step();
    if (!row) return invalid(tally, "schema probe: ", row.error().message);
    if (!*row) return invalid(tally, "schema probe: ", "no row");
    if (probe->column_type(0) != SQLITE_INTEGER)
      return invalid(tally, "schema probe: ", column_error(0, probe->column_type(0), "an integer"));
    session_message = probe->column_int64(0) != 0;
  }

  auto rows = db.prepare(session_message ? SESSION_MESSAGE_ROWS : PART_ROWS);
  if (!rows) {
    // A database that holds neither layout's tables is one opencode has not
    // written yet: it holds nothing. A layout only partly there stays unread.
    auto lacks = sqlite_lacks_tables(db, {"part", "message", "session", "session_message", "session_v2"});
    if (lacks && *lacks)
      return Attempt{.messages = {}, .events = {}, .outcome = ReadOutcome::Complete};
    // What is missing is said of the layout partly there: the part layout's
    // when any of its tables is, else the session-message layout's.
    auto missing = session_message ? sqlite_missing_tables(db, {"session_message", "session_v2"})
                                   : sqlite_missing_tables(db, {"part", "message", "session"});
    if (!session_message && missing && missing->size() == 3)
      missing = sqlite_missing_tables(db, {"session_message", "session_v2"});
    const std::string cause = missing && !missing->empty() ? missing_tables_text(*missing) : std::string();
    return invalid(tally, "part query: ", rows.error().message, cause);
  }
  OpencodeRows sink(tally);
  // The first step starts the statement: a failure there reads nothing.
  auto first = rows->step();
  if (!first) return invalid(tally, "part rows: ", first.error().message);
  bool complete = true;
  for (bool more = *first; more;) {
    IntakeTally::add(tally.seen);
    auto row = map_opencode_row(*rows);
    if (!row) {
      intake_note(tally, "part row: " + row.error());
      complete = false;
    } else {
      sink.row(*row);
    }
    auto next = rows->step();
    if (!next) {
      // A failed step ends the statement; what it held is counted as seen.
      IntakeTally::add(tally.seen);
      intake_note(tally, "part row: " + next.error().message);
      complete = false;
      break;
    }
    more = *next;
  }
  rows = SqliteStatement();
  sink.end_of_rows();
  ReadOutcome outcome = complete && sink.complete() ? ReadOutcome::Complete : ReadOutcome::Partial;

  auto children = db.prepare(session_message ? SESSION_V2_CHILDREN : PART_CHILDREN);
  if (!children) {
    IntakeTally::add(tally.seen);
    intake_note(tally, "session query: " + children.error().message);
    outcome = ReadOutcome::Partial;
  } else {
    bool started = false;
    for (;;) {
      auto step = children->step();
      if (!step) {
        IntakeTally::add(tally.seen);
        intake_note(tally, (started ? "session row: " : "session rows: ") + step.error().message);
        outcome = ReadOutcome::Partial;
        break;
      }
      started = true;
      if (!*step) break;
      IntakeTally::add(tally.seen);
      Columns col{*children, std::nullopt};
      OpencodeChild child{.id = col.text(0), .parent_id = col.text(1), .title = col.text(2), .time = col.integer(3)};
      if (col.error) {
        intake_note(tally, "session row: " + *col.error);
        outcome = ReadOutcome::Partial;
        continue;
      }
      sink.child(child);
    }
  }

  return Attempt{.messages = sink.take_messages(), .events = sink.take_events(), .outcome = outcome};
}

}  // namespace

const std::string_view OPENCODE_LAYOUT_PROBE = LAYOUT_PROBE;
const std::string_view OPENCODE_PART_ROWS = PART_ROWS;
const std::string_view OPENCODE_SESSION_MESSAGE_ROWS = SESSION_MESSAGE_ROWS;

std::expected<OpencodeRow, std::string> map_opencode_row(const SqliteStatement& stmt) {
  Columns col{stmt, std::nullopt};
  OpencodeRow r;
  r.session_id = col.text(0);
  r.directory = col.text_or_null(1);
  r.message_time = col.integer(2);
  r.message_id = col.text(3);
  r.role = col.text_or_null(4);
  r.model = col.text_or_null(5);
  r.kind = col.text_or_null(6).value_or("");
  r.text = col.text_or_null(7);
  r.tool = col.text_or_null(8);
  r.call_id = col.text_or_null(9);
  r.status = col.text_or_null(10);
  r.input = col.text_or_null(11);
  if (stmt.column_type(12) != SQLITE_BLOB) {
    col.fail(12, "a blob");
  } else {
    r.output = stmt.column_blob(12);
    if (!is_valid_utf8(r.output) && !col.error) col.error = "column 12 holds a blob that is not UTF-8";
  }
  r.output_chars = col.count(13);
  r.output_bytes = col.count(14);
  r.part_time = col.integer(15);
  r.part_id = col.text(16);
  r.parent_id = col.text(17);
  r.session_exists = col.integer(18) != 0;
  r.message_json_valid = col.integer(19) != 0;
  r.part_json_valid = col.integer(20) != 0;
  if (col.error) return std::unexpected(std::move(*col.error));
  return r;
}

ParsedSource read_opencode_db(const std::filesystem::path& path, IntakeTally& tally) {
  // Each attempt counts on its own tally; only the one kept is added.
  std::optional<IntakeTally> counts;
  Attempt got;
  auto snap = read_sqlite_store(path, [&](const SqliteSnapshot& taken) -> std::optional<std::string> {
    counts.emplace();
    got = read_snapshot(taken, *counts);
    // Rows from several states of the store are not a read of it.
    if (moved_under(taken, path)) return std::string("SQLite generation changed while reading");
    if (got.outcome == ReadOutcome::Invalid) return got.cause;
    return std::nullopt;
  });
  if (!snap) {
    StoreReadFailure& failure = snap.error();
    warn_source(AGENT, path, failure.step + " " + display_path(path) + ": " + failure.cause);
    // A read that failed noted why on its tally as it went; a snapshot that
    // could not be had, or a store that stayed busy, is noted here.
    if (failure.step == "cannot read" && !failure.busy)
      intake_add(tally, *counts);
    else
      intake_note(tally, failure.step + ": " + failure.cause);
    return ParsedSource{.messages = {},
                        .events = {},
                        .outcome = ReadOutcome::Invalid,
                        .cause = ReadCause{std::string(READ_FAILED), std::move(failure.cause)}};
  }
  intake_add(tally, *counts);
  ParsedSource out{.messages = std::move(got.messages), .events = std::move(got.events), .outcome = got.outcome};
  if (got.outcome == ReadOutcome::Partial) {
    // What could not be read is named by the first of it, on one line and
    // as the read's cause: the read refuses replacement, so the store's
    // last good rows stand in for it.
    if (std::optional<std::string> first = counts->first_error()) {
      warn_source(AGENT, path, "cannot read " + display_path(path) + ": " + *first);
      out.cause = ReadCause{std::string(READ_FAILED), std::move(*first)};
    }
  }
  return out;
}

ParsedSource read_opencode_db(const std::filesystem::path& path) {
  IntakeTallyRef tally = intake_register(AGENT, lossy_utf8(path.native()), file_stamp(path));
  return read_opencode_db(path, *tally);
}

}  // namespace quorl::ingest
