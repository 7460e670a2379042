#pragma once
// The gate in front of the events store: the store is read or written only
// when its files and schema have exactly the shape the engine creates.
//
// The file-type test runs before a connection is opened or the files are
// sealed; the schema tests run on a fresh connection before any row is read or
// written. They only read (pragmas and `sqlite_schema`), never repair, and
// stop at the first difference with one message. Shape differences are errors
// of kind `corrupt` (the structural errors), which the publication answers
// with a rebuild; a non-regular store file, an SQLite library too old for the
// tests and SQLite's own errors are plain errors.
//
// Expected tables (all WITHOUT ROWID, not STRICT, every column NOT NULL and
// not hidden, no triggers, no foreign keys, no CHECK/COLLATE/CONFLICT/
// GENERATED/REFERENCES tokens in their SQL):
//   event_sessions     name agent session hash n_events payload digest stats   pk (name)
//   event_meta         key value                                            pk (key)
//   event_agent_state  agent row_count root_a root_b calls fails known subagents   pk (agent)
//   event_tool_stats   agent name n fails                                   pk (agent, name)
// Column shape by name: name/agent/session/key TEXT; payload/value BLOB;
// digest BLOB with no default or X''; stats BLOB with no default or X'7b7d'
// (the defaults the migration's ALTER TABLE leaves); every other INTEGER.
// The one secondary index: event_sessions_agent on event_sessions(agent),
// not unique, not partial, ascending, BINARY.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sqlite.h"

namespace quorl {

// The store's tables: a closed set, so that only these names ever reach a
// pragma whose argument cannot be bound.
enum class EventTable { sessions, meta, agent_state, tool_stats };

inline constexpr EventTable EVENT_TABLES[] = {EventTable::sessions, EventTable::meta, EventTable::agent_state,
                                              EventTable::tool_stats};

std::string_view event_table_name(EventTable table);

struct EventTableSpec {
  std::span<const std::string_view> columns;      // declaration order
  std::span<const std::string_view> primary_key;  // key order
};

EventTableSpec event_table_spec(EventTable table);
// `event_sessions` as stores of versions 0 and 1 have it.
EventTableSpec legacy_event_sessions_spec();

struct EventColumnShape {
  std::string declared_type;
  std::optional<std::string> default_value;
  int64_t pk_position = 0;  // 0 outside the primary key, else 1-based position
  int64_t hidden = 0;       // SQLite's hidden-column code
  bool not_null = false;
};

struct EventTableColumns {
  std::map<std::string, EventColumnShape> columns;  // keyed by ASCII-lowercased name
  std::vector<std::string> primary_key;             // lowercased, in key order
};

// Each existing member of the store family (.store.sqlite3, -wal, -shm,
// -journal) must be a regular file, not even a link to one: "event store is
// not a regular file: {path}". Other lstat failures than "not found" are
// returned unchanged.
Status check_event_store_regular_file(const std::filesystem::path& events_dir);

// The columns of `table` (empty when the table does not exist).
Result<EventTableColumns> read_event_table_columns(const SqliteConnection& conn, EventTable table);

Status check_event_table_columns(const SqliteConnection& conn, EventTable table, const EventTableSpec& spec);

// Table listing, schema scan, storage mode, forbidden tokens, then the index
// test, over `tables` in order.
Status check_event_schema_inventory(const SqliteConnection& conn, std::span<const EventTable> tables,
                                    bool require_agent_index);

// The complete test of a version-2 store: the four tables' columns, then the
// inventory with the agent index required.
Status check_event_tables(const SqliteConnection& conn);

// Whether a failure of the store means it must be treated as corrupt: a
// structural error, SQLITE_CORRUPT or SQLITE_NOTADB, or a column value that
// cannot be read as its type. Busy, I/O, constraint errors and the
// statistics' own messages are not.
bool is_corrupt_store_error(const Error& error);

}  // namespace quorl
