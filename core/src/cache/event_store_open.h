#pragma once
// Every connection to the events store is made here.
//
// The writable open creates the store when it is missing (an owner-only file),
// switches it to WAL with synchronous NORMAL, runs the creation script,
// migrates versions 0 and 1 (migrate_event_store) and validates the result;
// it accepts `user_version` 0, 1 and 2. The read-only open attaches to an
// existing version-2 store and validates it; a missing store is absent, not an
// error. Both open without a mutex (a connection belongs to one thread) and
// refuse a link as the store file, and both refuse versions above 2 with
// "unsupported event store version {n}" (the read-only open also 0 and 1).
// Structural, SQLite and version errors are returned unchanged.
//
// Schema (`user_version` 2), created statement by statement:
//   PRAGMA foreign_keys=ON;
//   event_sessions(name TEXT PRIMARY KEY, agent TEXT, session TEXT, hash INTEGER,
//                  n_events INTEGER, payload BLOB, digest BLOB, stats BLOB) WITHOUT ROWID
//   event_meta(key TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID
//   event_agent_state(agent TEXT PRIMARY KEY, row_count, root_a, root_b, calls,
//                     fails, known, subagents INTEGER) WITHOUT ROWID
//   event_tool_stats(agent TEXT, name TEXT, n INTEGER, fails INTEGER,
//                    PRIMARY KEY(agent,name)) WITHOUT ROWID
//   every column NOT NULL; after migrating, the index event_sessions_agent ON event_sessions(agent).
// `event_meta` keys: 'manifest' = "db-v2" and 'generation' = the generation
// value, both BLOBs written by every publication.

#include <chrono>
#include <filesystem>
#include <optional>

#include "error.h"
#include "sqlite.h"

namespace quorl {

// The events directory must exist.
Result<SqliteConnection> open_event_store_writable(const std::filesystem::path& events_dir);

// Nothing when `.store.sqlite3` cannot be examined (missing, or a link to
// nothing); otherwise a validated read-only connection with `busy_timeout`.
Result<std::optional<SqliteConnection>> open_event_store_readonly(const std::filesystem::path& events_dir,
                                                                  std::chrono::nanoseconds busy_timeout);

// Brings a store of `user_version` 0 or 1 to version 2 in place: adds the
// `digest` and `stats` columns when missing (each committed on its own), then
// in one transaction fills every row's digest (MD5 of its payload) and stats
// (from the older layout's `.stats` file, else the row's own column, else
// zeros; always naming the row's agent), rebuilds all statistics and sets the
// version. Safe to run again after an interruption. Versions above 1: nothing.
Status migrate_event_store(const SqliteConnection& conn, const std::filesystem::path& events_dir,
                           int64_t user_version);

}  // namespace quorl
