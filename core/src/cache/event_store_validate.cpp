/*
 * Compares the live schema of the event store with the exact layout the program expects and
 * returns an error for the first difference. Columns and primary key are checked table by table; a
 * second pass over the given tables then looks at storage mode, CREATE text, triggers and indexes.
 * The tables and column lists are parameters, so an older layout goes through the same code as the
 * current one. Names read from SQLite are folded to lower case or compared without regard to case.
 * Nothing here writes to the database.
 */
#include "cache/event_store_validate.h"

#include <algorithm>
#include <array>

#include "cache/event_layout.h"
#include "cache/event_sql.h"
#include "fs/file_identity.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

// The specs refer to these arrays without copying them, so they need static lifetime. Entries must
// be lower case, since they are compared directly with names folded by ascii_lower. The order of
// the table columns does not matter to the checks, but the order within a primary key does.
constexpr std::string_view SESSION_COLUMNS[] = {"name",     "agent",   "session", "hash",
                                                "n_events", "payload", "digest",  "stats"};
constexpr std::string_view LEGACY_SESSION_COLUMNS[] = {"name", "agent", "session", "hash", "n_events", "payload"};
constexpr std::string_view META_COLUMNS[] = {"key", "value"};
constexpr std::string_view AGENT_STATE_COLUMNS[] = {"agent", "row_count", "root_a", "root_b",
                                                    "calls", "fails",     "known",  "subagents"};
constexpr std::string_view TOOL_STATS_COLUMNS[] = {"agent", "name", "n", "fails"};
constexpr std::string_view PK_NAME[] = {"name"};
constexpr std::string_view PK_KEY[] = {"key"};
constexpr std::string_view PK_AGENT[] = {"agent"};
constexpr std::string_view PK_AGENT_NAME[] = {"agent", "name"};
constexpr std::string_view AGENT_INDEX = "event_sessions_agent";
// Looked for in the CREATE text because the column check does not see clauses such as CHECK. Each
// entry must be a single word: forbidden_token compares word by word, so "ON CONFLICT" would never
// match.
constexpr std::string_view FORBIDDEN_TOKENS[] = {"CHECK", "STRICT", "COLLATE", "CONFLICT", "GENERATED", "REFERENCES"};

// The corrupt kind is what is_corrupt_store_error tests for, so layout errors should be made
// through this helper.
Error structural(std::string message) { return Error(ErrorKind::corrupt, std::move(message)); }

// ["a", "b"]
template <class List>
std::string name_list(const List& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += n;
    out += '"';
  }
  out += ']';
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// Names not listed below are expected to be INTEGER. Only digest and stats may carry a default,
// since the migration adds them with one while the creation script gives none, and both forms must
// pass. A hash column with DEFAULT 0 fails: its allowed default is empty, so the last line returns
// false.
bool canonical_shape(std::string_view column, const EventColumnShape& shape) {
  std::string_view type = "INTEGER";
  std::string_view allowed_default;
  if (column == "name" || column == "agent" || column == "session" || column == "key") {
    type = "TEXT";
  } else if (column == "payload" || column == "value") {
    type = "BLOB";
  } else if (column == "digest") {
    type = "BLOB";
    allowed_default = "X''";
  } else if (column == "stats") {
    type = "BLOB";
    allowed_default = "X'7b7d'";
  }
  // SQLite reports a nonzero hidden value for generated columns and for hidden columns of virtual
  // tables.
  if (!eq_ignore_ascii_case(shape.declared_type, type) || !shape.not_null || shape.hidden != 0) return false;
  if (!shape.default_value) return true;
  return !allowed_default.empty() && eq_ignore_ascii_case(*shape.default_value, allowed_default);
}

// The given table whose name equals `name` ignoring ASCII case.
const EventTable* match_table(std::span<const EventTable> tables, std::string_view name) {
  for (const EventTable& t : tables)
    if (eq_ignore_ascii_case(event_table_name(t), name)) return &t;
  return nullptr;
}

struct EventTableStorage {
  std::string kind;
  int64_t without_rowid = 0;
  int64_t strict = 0;
};

std::string render_storage(const EventTableStorage& s) {
  return "(\"" + s.kind + "\", " + std::to_string(s.without_rowid) + ", " + std::to_string(s.strict) + ")";
}

// The first whole word (runs of ASCII letters, digits and '_') of `sql` that
// is a forbidden token, as written.
std::optional<std::string_view> forbidden_token(std::string_view sql) {
  // The scan does not parse SQL, so a token inside a quoted name or a comment counts too. In "hash
  // INTEGER CHECK(hash>0)" the word ends at the parenthesis and matches, while "checked" is a
  // different word and does not. The result points into `sql`, which must outlive it.
  size_t i = 0;
  while (i < sql.size()) {
    auto word_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    if (!word_char(sql[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < sql.size() && word_char(sql[j])) ++j;
    std::string_view word = sql.substr(i, j - i);
    for (std::string_view token : FORBIDDEN_TOKENS)
      if (eq_ignore_ascii_case(word, token)) return word;
    i = j;
  }
  return std::nullopt;
}

Status check_event_index_key_columns(const SqliteConnection& conn, std::string_view index,
                                     std::span<const std::string_view> expected) {
  // Ordering by seqno gives the key columns in index order, so (name, agent) does not pass for
  // (agent, name). For event_sessions_agent SQLite lists agent with key 1 and then the table's
  // primary key, name, with key 0; only agent is kept for the comparison.
  auto stmt = conn.prepare("SELECT cid,name,desc,coll,key FROM pragma_index_xinfo(?1) ORDER BY seqno");
  if (!stmt) return sql_fail(stmt.error());
  if (auto st = stmt->bind_text(1, index); !st) return sql_fail(st.error());
  std::vector<std::string> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    if (stmt->column_int64(4) == 0) continue;  // auxiliary columns appended by SQLite
    if (stmt->column_is_null(1)) return fail(structural("event store index " + std::string(index) +
                                                        " contains an expression"));
    // A negative cid means the entry is not a table column. Descending order or a collation other
    // than BINARY would give the index another order than the one expected.
    if (stmt->column_int64(0) < 0 || stmt->column_int64(2) != 0 ||
        !eq_ignore_ascii_case(stmt->column_text(3), "binary")) {
      return fail(structural("event store index " + std::string(index) + " has a noncanonical key"));
    }
    found.push_back(ascii_lower(stmt->column_text(1)));
  }
  bool same = found.size() == expected.size();
  for (size_t i = 0; same && i < found.size(); ++i) same = found[i] == expected[i];
  if (!same) {
    return fail(structural("event store index " + std::string(index) + " has columns " + name_list(found) +
                           ", expected " + name_list(expected)));
  }
  return {};
}

Status check_event_table_indexes(const SqliteConnection& conn, std::span<const EventTable> tables,
                                 bool require_agent_index) {
  for (EventTable table : tables) {
    const std::string_view name = event_table_name(table);
    {
      auto fk = conn.prepare("SELECT 1 FROM pragma_foreign_key_list(?1) LIMIT 1");
      if (!fk) return sql_fail(fk.error());
      if (auto st = fk->bind_text(1, name); !st) return sql_fail(st.error());
      auto row = fk->step();
      if (!row) return sql_fail(row.error());
      if (*row) return fail(structural("event store table " + std::string(name) + " has an unexpected foreign key"));
    }
    // The default serves event_agent_state; the other tables are picked out by name.
    std::span<const std::string_view> pk = PK_AGENT;
    if (name == "event_sessions") pk = PK_NAME;
    else if (name == "event_meta") pk = PK_KEY;
    else if (name == "event_tool_stats") pk = PK_AGENT_NAME;

    // The quotes are needed because unique is an SQL keyword. An origin of "pk" marks the index
    // behind the primary key, and "c" one made by CREATE INDEX.
    auto stmt = conn.prepare("SELECT name,\"unique\",origin,partial FROM pragma_index_list(?1)");
    if (!stmt) return sql_fail(stmt.error());
    if (auto st = stmt->bind_text(1, name); !st) return sql_fail(st.error());
    int pk_indexes = 0;
    bool agent_index = false;
    for (;;) {
      auto row = stmt->step();
      if (!row) return sql_fail(row.error());
      if (!*row) break;
      const std::string index(stmt->column_text(0));
      const int64_t unique = stmt->column_int64(1);
      const std::string origin(stmt->column_text(2));
      const int64_t partial = stmt->column_int64(3);
      if (origin == "pk") {
        if (unique != 1 || partial != 0) {
          return fail(structural("event store primary index " + index + " has a noncanonical shape"));
        }
        if (auto st = check_event_index_key_columns(conn, index, pk); !st) return st;
        ++pk_indexes;
      } else if (name == "event_sessions" && eq_ignore_ascii_case(index, AGENT_INDEX)) {
        if (unique != 0 || origin != "c" || partial != 0) {
          return fail(structural("event store index event_sessions_agent has a noncanonical shape"));
        }
        constexpr std::string_view agent_key[] = {"agent"};
        if (auto st = check_event_index_key_columns(conn, index, agent_key); !st) return st;
        agent_index = true;
      } else {
        // A UNIQUE constraint also ends here, since its index has origin "u".
        return fail(structural("event store table " + std::string(name) + " has unexpected index " + index));
      }
    }
    // The flag only decides whether the agent index may be absent. If it exists, its shape and key
    // have been checked above either way.
    if (pk_indexes != 1 || (name == "event_sessions" && require_agent_index && !agent_index)) {
      return fail(structural("event store table " + std::string(name) + " has an incomplete index inventory"));
    }
  }
  return {};
}

}  // namespace

// The names must stay lower case, because the inventory uses them to look up maps keyed by folded
// names. They are also pasted into SQL text, so they must remain plain identifiers.
std::string_view event_table_name(EventTable table) {
  switch (table) {
    case EventTable::sessions: return "event_sessions";
    case EventTable::meta: return "event_meta";
    case EventTable::agent_state: return "event_agent_state";
    case EventTable::tool_stats: return "event_tool_stats";
  }
  return "event_sessions";
}

EventTableSpec event_table_spec(EventTable table) {
  switch (table) {
    case EventTable::sessions: return {SESSION_COLUMNS, PK_NAME};
    case EventTable::meta: return {META_COLUMNS, PK_KEY};
    case EventTable::agent_state: return {AGENT_STATE_COLUMNS, PK_AGENT};
    case EventTable::tool_stats: return {TOOL_STATS_COLUMNS, PK_AGENT_NAME};
  }
  return {SESSION_COLUMNS, PK_NAME};
}

// Leaves out digest and stats; check_legacy_tables appends whichever of them the live table
// already has.
EventTableSpec legacy_event_sessions_spec() { return {LEGACY_SESSION_COLUMNS, PK_NAME}; }

Status check_event_store_regular_file(const fs::path& events_dir) {
  // Slot 0 is the store and the sidecars follow from slot 1, so the array must have at least one
  // place more than EVENT_STORE_SIDECARS.
  std::array<fs::path, 4> paths = {event_store_path(events_dir)};
  for (size_t i = 0; i < EVENT_STORE_SIDECARS.size(); ++i)
    paths[i + 1] = event_store_sidecar_path(events_dir, EVENT_STORE_SIDECARS[i]);
  for (const fs::path& path : paths) {
    auto meta = lstat_metadata(path);
    if (!meta) {
      // Absence is fine for each path, as a store opened for the first time has no files yet.
      // lstat describes a link itself, so a link is refused even if it leads to a regular file.
      if (meta.error().kind() == ErrorKind::not_found) continue;
      return fail(std::move(meta).error());
    }
    if (!meta->is_regular()) return fail("event store is not a regular file: " + display_path(path));
  }
  return {};
}

Result<EventTableColumns> read_event_table_columns(const SqliteConnection& conn, EventTable table) {
  // The argument of table_xinfo cannot be bound; only the closed set of the
  // store's own table names ever reaches it.
  const std::string sql = "PRAGMA table_xinfo(" + std::string(event_table_name(table)) + ")";
  auto stmt = conn.prepare(sql);
  if (!stmt) return sql_fail(stmt.error());
  // SQLite returns no rows for a table that does not exist, so the result is then empty, not an
  // error, and check_event_table_columns reports the columns as missing.
  EventTableColumns out;
  std::vector<std::pair<int64_t, std::string>> keyed;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    EventColumnShape shape;
    std::string name = ascii_lower(stmt->column_text(1));
    shape.declared_type = std::string(stmt->column_text(2));
    shape.not_null = stmt->column_int64(3) != 0;
    if (!stmt->column_is_null(4)) shape.default_value = std::string(stmt->column_text(4));
    shape.pk_position = stmt->column_int64(5);
    shape.hidden = stmt->column_int64(6);
    // The name is copied here before the next line moves it into the map.
    if (shape.pk_position > 0) keyed.emplace_back(shape.pk_position, name);
    out.columns.insert_or_assign(std::move(name), std::move(shape));
  }
  // Rows arrive in column order, but the key has its own order, counted from 1. If
  // event_tool_stats had PRIMARY KEY(name,agent), agent would carry 2 and name 1, and the sort
  // would yield name, agent, which the caller rejects.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pos, name] : keyed) out.primary_key.push_back(std::move(name));
  return out;
}

Status check_event_table_columns(const SqliteConnection& conn, EventTable table, const EventTableSpec& spec) {
  auto live = read_event_table_columns(conn, table);
  if (!live) return fail(std::move(live).error());
  const std::string name(event_table_name(table));

  // Missing columns are dealt with first, so the shape loop at the end can use at() without a
  // lookup that throws.
  std::vector<std::string> missing;
  for (std::string_view col : spec.columns)
    if (!live->columns.contains(std::string(col))) missing.emplace_back(col);
  if (!missing.empty()) return fail(structural("event store table " + name + " is missing columns: " + joined(missing)));

  std::vector<std::string> unexpected;
  for (const auto& [col, shape] : live->columns) {
    bool known = false;
    for (std::string_view want : spec.columns) known = known || col == want;
    if (!known) unexpected.push_back(col);
  }
  if (!unexpected.empty()) {
    return fail(structural("event store table " + name + " has unexpected columns: " + joined(unexpected)));
  }

  bool same_pk = live->primary_key.size() == spec.primary_key.size();
  for (size_t i = 0; same_pk && i < spec.primary_key.size(); ++i) same_pk = live->primary_key[i] == spec.primary_key[i];
  if (!same_pk) {
    return fail(structural("event store table " + name + " has primary key " + name_list(live->primary_key) +
                           ", expected " + name_list(spec.primary_key)));
  }

  for (std::string_view col : spec.columns) {
    if (!canonical_shape(col, live->columns.at(std::string(col)))) {
      return fail(structural("event store table " + name + " column " + std::string(col) +
                             " has a noncanonical shape"));
    }
  }
  return {};
}

Status check_event_schema_inventory(const SqliteConnection& conn, std::span<const EventTable> tables,
                                    bool require_agent_index) {
  if (sqlite3_libversion_number() < 3037000) {
    return fail("SQLite " + std::string(sqlite3_libversion()) +
                " lacks PRAGMA table_list required for event-store validation");
  }

  std::map<std::string, EventTableStorage> listing;
  {
    auto stmt = conn.prepare("PRAGMA table_list");
    if (!stmt) return sql_fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return sql_fail(row.error());
      if (!*row) break;
      std::string_view name = stmt->column_text(1);
      if (!match_table(tables, name)) continue;
      listing.insert_or_assign(ascii_lower(name), EventTableStorage{std::string(stmt->column_text(2)),
                                                                    stmt->column_int64(4), stmt->column_int64(5)});
    }
  }

  std::map<std::string, std::string> table_sql;
  {
    // SQLite keeps no CREATE text for the indexes it makes itself, so their NULL becomes an empty
    // string.
    auto stmt = conn.prepare(
        "SELECT type,name,tbl_name,coalesce(sql,'') FROM sqlite_schema "
        "WHERE type IN ('table','index','trigger','view')");
    if (!stmt) return sql_fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return sql_fail(row.error());
      if (!*row) break;
      const std::string_view type = stmt->column_text(0);
      const std::string_view name = stmt->column_text(1);
      const std::string_view tbl_name = stmt->column_text(2);
      // Index names are shared by the whole database: if another table had an index of this name,
      // CREATE INDEX IF NOT EXISTS would silently do nothing.
      if (eq_ignore_ascii_case(name, AGENT_INDEX)) {
        if (type != "index" || !eq_ignore_ascii_case(tbl_name, "event_sessions")) {
          return fail(structural("event store index event_sessions_agent is shadowed by another schema object"));
        }
        continue;
      }
      if (type == "table" && match_table(tables, name)) {
        table_sql.insert_or_assign(ascii_lower(name), std::string(stmt->column_text(3)));
      } else if (type == "trigger" && match_table(tables, tbl_name)) {
        // A trigger is matched by the table it fires on, not by its own name. It could change rows
        // beyond what the store's own statements do.
        return fail(structural("event store table " + std::string(tbl_name) + " has unexpected trigger " +
                               std::string(name)));
      }
    }
  }

  for (EventTable table : tables) {
    const std::string name(event_table_name(table));
    auto entry = listing.find(name);
    if (entry == listing.end()) return fail(structural("event store table " + name + " is missing"));
    const EventTableStorage& storage = entry->second;
    // The kind rules out views and virtual tables. An ordinary rowid table is reported as
    // ("table", 0, 0).
    if (storage.kind != "table" || storage.without_rowid != 1 || storage.strict != 0) {
      return fail(structural("event store table " + name + " has noncanonical storage mode " +
                             render_storage(storage)));
    }
    auto sql = table_sql.find(name);
    // table_list also covers temporary and attached schemas, while sqlite_schema describes the
    // main one. A table found only outside the main database passes the first lookup and is
    // stopped here.
    if (sql == table_sql.end()) return fail(structural("event store table " + name + " is missing"));
    if (auto token = forbidden_token(sql->second)) {
      return fail(structural("event store table " + name + " has forbidden schema token " + std::string(*token)));
    }
  }
  return check_event_table_indexes(conn, tables, require_agent_index);
}

// Requires the agent index, so after a migration it can succeed only once that index has been
// created.
Status check_event_tables(const SqliteConnection& conn) {
  for (EventTable table : EVENT_TABLES) {
    if (auto st = check_event_table_columns(conn, table, event_table_spec(table)); !st) return st;
  }
  return check_event_schema_inventory(conn, EVENT_TABLES, true);
}

// Looks at the kind alone, so a corrupt error made elsewhere also gives true.
bool is_corrupt_store_error(const Error& error) { return error.kind() == ErrorKind::corrupt; }

}  // namespace quorl
