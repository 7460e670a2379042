/*
 * Decides whether an existing search database can be taken over as it stands. verify_search_schema
 * goes from version values in meta to stored object definitions, then columns, row contents and
 * finally the full-text indexes, and stops at the first failure. Failures come in two forms: a
 * rebuild error when the content was read and does not fit, and a labelled step error when a query
 * or conversion failed. Retained mode relaxes the demands: it skips objects whose last table field
 * is false, skips the trigger checks and also accepts the previous schema version.
 */
#include "ownership/search_schema.h"

#include <set>

#include "ownership/corpus_state.h"

namespace quorl::ownership {

// Statements on one line with single spaces; only their comparison form matters.
const std::array<SchemaObject, 21> SEARCH_SCHEMA_OBJECTS = {{
    {"table", "meta", "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT)", true},
    {"table", "msgs",
     "CREATE TABLE msgs(id INTEGER PRIMARY KEY, session TEXT NOT NULL, turn INTEGER, ts INTEGER, agent TEXT, project "
     "TEXT, concept TEXT, model TEXT, model_source TEXT, who TEXT, text TEXT, fts_text TEXT CHECK(fts_text IS NULL OR "
     "instr(fts_text, char(0)) = 0), content_digest TEXT CHECK(content_digest IS NULL OR (length(content_digest) = 4 "
     "AND content_digest NOT GLOB '*[^0-9a-f]*')))",
     true},
    {"view", "msgs_fts_content", "CREATE VIEW msgs_fts_content AS SELECT id, coalesce(fts_text, text) AS text FROM msgs",
     true},
    {"view", "msgs_prose_fts_content",
     "CREATE VIEW msgs_prose_fts_content AS SELECT id, coalesce(fts_text, text) AS text FROM msgs WHERE who <> 'tool'",
     true},
    {"index", "msgs_session", "CREATE INDEX msgs_session ON msgs(session, turn)", false},
    {"index", "msgs_transcript_session_turn",
     "CREATE INDEX msgs_transcript_session_turn ON msgs(session, turn) WHERE who <> 'tool'", false},
    {"index", "msgs_who_ts", "CREATE INDEX msgs_who_ts ON msgs(who, coalesce(ts, 0) DESC)", false},
    // The four characters: U+0130, U+0131, U+017F and U+212A.
    {"index", "msgs_re_i_exceptions",
     "CREATE INDEX msgs_re_i_exceptions ON msgs(id) WHERE instr(text, '\xC4\xB0') > 0 OR instr(text, '\xC4\xB1') > 0 "
     "OR instr(text, '\xC5\xBF') > 0 OR instr(text, '\xE2\x84\xAA') > 0",
     false},
    {"table", "session_sig", "CREATE TABLE session_sig(session TEXT PRIMARY KEY, sig TEXT)", false},
    {"table", "session_family",
     "CREATE TABLE session_family(session TEXT PRIMARY KEY, root TEXT NOT NULL, side INTEGER NOT NULL CHECK(side IN "
     "(0, 1))) WITHOUT ROWID",
     true},
    {"index", "session_family_root", "CREATE INDEX session_family_root ON session_family(root)", false},
    {"table", "boundary_stats",
     "CREATE TABLE boundary_stats(token TEXT PRIMARY KEY, n INTEGER NOT NULL, s INTEGER NOT NULL, q INTEGER NOT NULL) "
     "WITHOUT ROWID",
     true},
    {"table", "msgs_fts",
     "CREATE VIRTUAL TABLE msgs_fts USING fts5(text, content='msgs_fts_content', content_rowid='id', "
     "tokenize='trigram')",
     true},
    {"table", "msgs_prose_fts",
     "CREATE VIRTUAL TABLE msgs_prose_fts USING fts5(text, content='msgs_prose_fts_content', content_rowid='id', "
     "tokenize='trigram')",
     true},
    {"trigger", "msgs_ai",
     "CREATE TRIGGER msgs_ai AFTER INSERT ON msgs BEGIN INSERT INTO msgs_fts(rowid, text) VALUES (new.id, "
     "coalesce(new.fts_text, new.text)); END",
     false},
    {"trigger", "msgs_ad",
     "CREATE TRIGGER msgs_ad AFTER DELETE ON msgs BEGIN INSERT INTO msgs_fts(msgs_fts, rowid, text) VALUES('delete', "
     "old.id, coalesce(old.fts_text, old.text)); END",
     false},
    {"trigger", "msgs_au",
     "CREATE TRIGGER msgs_au AFTER UPDATE OF text, fts_text ON msgs WHEN coalesce(old.fts_text, old.text) IS NOT "
     "coalesce(new.fts_text, new.text) BEGIN INSERT INTO msgs_fts(msgs_fts, rowid, text) VALUES('delete', old.id, "
     "coalesce(old.fts_text, old.text)); INSERT INTO msgs_fts(rowid, text) VALUES (new.id, coalesce(new.fts_text, "
     "new.text)); END",
     false},
    {"trigger", "msgs_prose_ai",
     "CREATE TRIGGER msgs_prose_ai AFTER INSERT ON msgs WHEN new.who <> 'tool' BEGIN INSERT INTO "
     "msgs_prose_fts(rowid, text) VALUES (new.id, coalesce(new.fts_text, new.text)); END",
     false},
    {"trigger", "msgs_prose_ad",
     "CREATE TRIGGER msgs_prose_ad AFTER DELETE ON msgs WHEN old.who <> 'tool' BEGIN INSERT INTO "
     "msgs_prose_fts(msgs_prose_fts, rowid, text) VALUES('delete', old.id, coalesce(old.fts_text, old.text)); END",
     false},
    {"trigger", "msgs_prose_au_old",
     "CREATE TRIGGER msgs_prose_au_old AFTER UPDATE OF text, fts_text, who ON msgs WHEN old.who <> 'tool' AND "
     "(coalesce(old.fts_text, old.text) IS NOT coalesce(new.fts_text, new.text) OR new.who = 'tool') BEGIN INSERT "
     "INTO msgs_prose_fts(msgs_prose_fts, rowid, text) VALUES('delete', old.id, coalesce(old.fts_text, old.text)); "
     "INSERT INTO msgs_prose_fts(rowid, text) SELECT new.id, coalesce(new.fts_text, new.text) WHERE new.who <> "
     "'tool'; END",
     false},
    {"trigger", "msgs_prose_au_new",
     "CREATE TRIGGER msgs_prose_au_new AFTER UPDATE OF text, fts_text, who ON msgs WHEN old.who = 'tool' AND new.who "
     "<> 'tool' BEGIN INSERT INTO msgs_prose_fts(rowid, text) VALUES (new.id, coalesce(new.fts_text, new.text)); END",
     false},
}};

// Differs from the current definition by lacking the `side` column and its check. check_objects
// accepts it only for a database of the previous schema version.
const std::string_view LEGACY_SESSION_FAMILY_SQL =
    "CREATE TABLE session_family(session TEXT PRIMARY KEY, root TEXT NOT NULL) WITHOUT ROWID";

// Must stay in ascending byte order, because check_trigger_inventory compares it position by
// position with a query sorted by name.
const std::array<std::string_view, 7> FTS_TRIGGER_NAMES = {
    "msgs_ad", "msgs_ai", "msgs_au", "msgs_prose_ad", "msgs_prose_ai", "msgs_prose_au_new", "msgs_prose_au_old"};

// fts_text is not listed here; check_msgs_columns tests for it separately, after these.
const std::array<std::string_view, 12> MSGS_REQUIRED_COLUMNS = {
    "id", "session", "turn", "ts", "agent", "project", "concept", "model", "model_source", "who", "text",
    "content_digest"};

namespace {

using Checked = std::expected<void, AdoptionError>;

// For a database that could be read but does not hold what is expected.
std::unexpected<AdoptionError> rebuild(std::string detail) {
  return std::unexpected(AdoptionError::rebuild(std::move(detail)));
}

// For a check that could not be carried out; the label tells which one, and the failure carries
// the cause.
std::unexpected<AdoptionError> step(std::string_view label, const DbFailure& f) {
  return std::unexpected(adoption_step_error(label, f));
}

// Prepares `sql`, or the step error of `label`.
std::expected<SqliteStatement, AdoptionError> prepared(const SqliteConnection& db, std::string_view label,
                                                       std::string_view sql) {
  // The SQL text goes into the failure along with SQLite's error, so a statement that does not
  // compile can be identified.
  auto st = db.prepare(sql);
  if (!st) return step(label, DbFailure::prepare(st.error(), sql));
  return std::move(*st);
}

// Runs a statement whose rows, at most the first, are not looked at.
Checked run_once(const SqliteConnection& db, std::string_view label, std::string_view sql) {
  auto st = prepared(db, label, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  // One step is enough for the statements passed here: the probes have LIMIT 1, and the integrity
  // commands are inserts that finish in a single step. A missing row is no failure.
  if (auto row = st->step(); !row) return step(label, DbFailure::sqlite(row.error()));
  return {};
}

// Looks up each expected object by type and name and compares the stored SQL with the table's in
// normalized form, so layout and letter case do not matter. Objects in the database that the table
// does not list go unnoticed here; for triggers, check_trigger_inventory covers that.
Checked check_objects(const SqliteConnection& db, bool retained, bool legacy) {
  constexpr std::string_view label = "search schema inventory failed";
  constexpr std::string_view sql = "SELECT sql FROM sqlite_schema WHERE type=?1 AND name=?2";
  auto st = prepared(db, label, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (const SchemaObject& object : SEARCH_SCHEMA_OBJECTS) {
    // In retained mode this passes over the triggers, the indexes and session_sig, whose flag is
    // false, and leaves the tables and views that hold or feed the content.
    if (retained && !object.retained) continue;
    // One statement serves the whole loop. SQLite refuses new bindings on a statement that has
    // been stepped and not reset, so the reset has to come before both binds.
    if (auto r = st->reset(); !r) return step(label, DbFailure::sqlite(r.error()));
    if (auto b = st->bind_text(1, object.type); !b) return step(label, DbFailure::sqlite(b.error()));
    if (auto b = st->bind_text(2, object.name); !b) return step(label, DbFailure::sqlite(b.error()));
    auto row = st->step();
    if (!row) return step(label, DbFailure::sqlite(row.error()));
    // An object that does not exist is reported as a missing row under the label, not as a
    // mismatch.
    if (!*row) return step(label, DbFailure::missing_row());
    auto stored = text_column(*st, 0, false);
    if (!stored) return step(label, DbFailure::conversion(stored.error()));
    const std::string found = normalize_schema_sql(**stored);
    if (found == normalize_schema_sql(object.sql)) continue;
    // Only session_family has a second accepted form, and only in legacy mode; an object of any
    // other name must match the current definition even there.
    if (legacy && object.name == "session_family" && found == normalize_schema_sql(LEGACY_SESSION_FAMILY_SQL))
      continue;
    return rebuild(std::string(object.type) + " " + std::string(object.name) + " does not match schema " +
                   std::string(legacy ? PREVIOUS_SEARCH_SCHEMA_VERSION : SEARCH_SCHEMA_VERSION));
  }
  return {};
}

Checked check_msgs_columns(const SqliteConnection& db) {
  constexpr std::string_view label = "msgs columns are unreadable";
  auto st = prepared(db, label, "PRAGMA table_info(msgs)");
  if (!st) return std::unexpected(std::move(st.error()));
  // std::less<> lets contains take a string_view without building a string for each lookup.
  std::set<std::string, std::less<>> names;
  for (;;) {
    auto row = st->step();
    if (!row) return step(label, DbFailure::sqlite(row.error()));
    if (!*row) break;
    // Column 1 of table_info is the column's name; column 0 is its position.
    auto name = text_column(*st, 1, false);
    if (!name) return step(label, DbFailure::conversion(name.error()));
    names.emplace(**name);
  }
  for (std::string_view column : MSGS_REQUIRED_COLUMNS)
    if (!names.contains(column)) return rebuild("msgs." + std::string(column) + " is missing");
  if (!names.contains("fts_text")) return rebuild("msgs.fts_text is missing");
  return {};
}

// Reads only rows that can break the rule: those with an fts_text, and those whose text contains a
// NUL byte. A row with neither is valid by definition, so an ordinary database yields few rows
// here. The cast to BLOB makes instr search bytes, so a NUL within the text is found.
Checked check_fts_text_rows(const SqliteConnection& db) {
  constexpr std::string_view label = "FTS sidecar validation failed";
  auto st = prepared(db, label,
                     "SELECT id, text, fts_text FROM msgs WHERE fts_text IS NOT NULL OR "
                     "instr(CAST(text AS BLOB), x'00') > 0");
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return step(label, DbFailure::sqlite(row.error()));
    if (!*row) return {};
    if (st->column_type(0) != SQLITE_INTEGER)
      return step(label, DbFailure::conversion("Invalid column type at index: 0, name: id"));
    const int64_t id = st->column_int64(0);
    // Null is allowed in both columns and is passed on as an empty optional, since
    // fts_text_is_valid gives it a meaning of its own.
    auto text = text_column(*st, 1, true);
    if (!text) return step(label, DbFailure::conversion(text.error()));
    auto fts = text_column(*st, 2, true);
    if (!fts) return step(label, DbFailure::conversion(fts.error()));
    if (!fts_text_is_valid(*text, *fts)) return rebuild("msgs.fts_text is invalid for row " + std::to_string(id));
  }
}

// Compares row ids between msgs and the docsize tables, where FTS5 keeps one row per indexed
// document. Each index is checked in both directions, as EXCEPT shows only what the left side has
// in excess. With messages 1, 2, 3 and documents 1, 2, the first query gives 1 and the second 0.
// Tool messages are left out for the prose index, matching its content view.
Checked check_retained_coverage(const SqliteConnection& db) {
  constexpr std::string_view label = "retained FTS row coverage failed";
  static constexpr std::array<std::string_view, 4> queries = {
      "SELECT EXISTS(SELECT id FROM msgs EXCEPT SELECT id FROM msgs_fts_docsize)",
      "SELECT EXISTS(SELECT id FROM msgs_fts_docsize EXCEPT SELECT id FROM msgs)",
      "SELECT EXISTS(SELECT id FROM msgs WHERE who <> 'tool' EXCEPT SELECT id FROM msgs_prose_fts_docsize)",
      "SELECT EXISTS(SELECT id FROM msgs_prose_fts_docsize EXCEPT SELECT id FROM msgs WHERE who <> 'tool')",
  };
  for (std::string_view sql : queries) {
    auto st = prepared(db, label, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return step(label, DbFailure::sqlite(row.error()));
    if (!*row) return step(label, DbFailure::missing_row());
    // EXISTS yields 1 as soon as a single id is left over.
    if (st->column_int64(0) != 0) return rebuild("retained FTS row coverage differs from content");
  }
  return {};
}

}  // namespace

// Drops the five whitespace characters and lowers ASCII letters, so "CREATE TABLE meta(key TEXT)"
// becomes "createtablemeta(keytext)". Quoted literals are treated alike, so the result serves for
// comparison and cannot be run as SQL. Other bytes, including UTF-8 sequences, pass unchanged.
std::string normalize_schema_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (char c : sql) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The sidecar exists only for text containing a NUL byte, and must then equal that text with each
// NUL turned into a space: "a\0b" needs "a b". Text without a NUL, or a null text, must have no
// sidecar at all, not even an identical copy.
bool fts_text_is_valid(std::optional<std::string_view> text, std::optional<std::string_view> fts_text) {
  if (!text || text->find('\0') == std::string_view::npos) return !fts_text;
  // Equal length is needed before the loop, which indexes both strings with the same i.
  if (!fts_text || fts_text->size() != text->size()) return false;
  for (size_t i = 0; i < text->size(); ++i) {
    const char want = (*text)[i] == '\0' ? ' ' : (*text)[i];
    if ((*fts_text)[i] != want) return false;
  }
  return true;
}

// Demands exactly the listed triggers, no more and no fewer, because an unknown one could change
// rows or indexes behind the writer's back.
Checked check_trigger_inventory(const SqliteConnection& db) {
  constexpr std::string_view label = "trigger inventory failed";
  auto st = prepared(db, label, "SELECT name FROM sqlite_schema WHERE type='trigger' ORDER BY name");
  if (!st) return std::unexpected(std::move(st.error()));
  size_t n = 0;
  bool same = true;
  for (;;) {
    auto row = st->step();
    if (!row) return step(label, DbFailure::sqlite(row.error()));
    if (!*row) break;
    auto name = text_column(*st, 0, false);
    if (!name) return step(label, DbFailure::conversion(name.error()));
    // The bound is tested first, so an eighth trigger is marked as a difference without reading
    // past the array.
    if (n >= FTS_TRIGGER_NAMES.size() || **name != FTS_TRIGGER_NAMES[n]) same = false;
    ++n;
  }
  // The count is needed beside the flag: if only the last name were missing, the six names seen
  // would all match and n would be 6 instead of 7.
  if (!same || n != FTS_TRIGGER_NAMES.size())
    return rebuild("trigger inventory does not match schema " + std::string(SEARCH_SCHEMA_VERSION));
  return {};
}

// The order matters: the versions choose which definitions apply, and the later queries rely on
// tables and columns confirmed by the earlier checks. Legacy can be true only in retained mode, so
// a database of the previous version is otherwise refused at once.
Checked verify_search_schema(const SqliteConnection& db, bool retained) {
  auto schema = read_meta_value(db, "schema");
  if (!schema) return std::unexpected(std::move(schema.error()));
  const bool current = *schema && **schema == SEARCH_SCHEMA_VERSION;
  const bool legacy = retained && *schema && **schema == PREVIOUS_SEARCH_SCHEMA_VERSION;
  if (!current && !legacy) return rebuild("search schema is not " + std::string(SEARCH_SCHEMA_VERSION));

  auto stamp = read_meta_value(db, "stamp");
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  // An empty stamp is treated like an absent one, as neither identifies a generation.
  if (!*stamp || (*stamp)->empty()) return rebuild("search generation stamp is missing");

  // A retained database may lack the triggers or carry others, so neither their version nor their
  // inventory is demanded of it.
  if (!retained) {
    auto triggers = read_meta_value(db, "fts_triggers");
    if (!triggers) return std::unexpected(std::move(triggers.error()));
    if (!*triggers || **triggers != FTS_TRIGGER_SCHEMA_VERSION)
      return rebuild("FTS trigger schema is not " + std::string(FTS_TRIGGER_SCHEMA_VERSION));
    if (auto inventory = check_trigger_inventory(db); !inventory) return inventory;
  }

  if (auto objects = check_objects(db, retained, legacy); !objects) return objects;
  if (auto columns = check_msgs_columns(db); !columns) return columns;
  if (auto rows = check_fts_text_rows(db); !rows) return rows;
  // The result of the search does not matter. The point is that each index can be opened and
  // answer a MATCH at all, before the costlier integrity checks.
  for (std::string_view probe : {"SELECT rowid FROM msgs_fts WHERE msgs_fts MATCH 'quorlownershipprobe' LIMIT 1",
                                 "SELECT rowid FROM msgs_prose_fts WHERE msgs_prose_fts MATCH 'quorlownershipprobe' "
                                 "LIMIT 1"})
    if (auto r = run_once(db, "FTS probe failed", probe); !r) return r;
  // An FTS5 command in the form of an insert: it adds no row. With rank 1 the index is also
  // compared with its external content, here the view msgs_fts_content, and not just checked for
  // inner consistency. A discrepancy makes the step fail.
  if (auto r = run_once(db, "trigram FTS integrity failed",
                        "INSERT INTO msgs_fts(msgs_fts, rank) VALUES('integrity-check', 1)");
      !r)
    return r;
  // The same comparison for the prose index, whose content view leaves out tool messages.
  if (auto r = run_once(db, "prose FTS integrity failed",
                        "INSERT INTO msgs_prose_fts(msgs_prose_fts, rank) VALUES('integrity-check', 1)");
      !r)
    return r;
  // Only a database of the previous version gets the extra row-by-row coverage check on top of the
  // integrity commands.
  if (legacy) return check_retained_coverage(db);
  return {};
}

}  // namespace quorl::ownership
