#pragma once
// The opencode database reader: one database file, read through a private
// read-only snapshot with at most three constant statements (a layout probe,
// one row statement for every text and tool part of every conversation, one
// for the child sessions), into human turns, tool and hand-off events and how
// completely the database was read.
//
// Two store layouts exist. The session-message layout keeps messages in
// `session_message` (id, session_id, type, data, time_created) with sessions
// in `session_v2` (id, directory, parent_id, title, time_created); it is
// chosen only when both tables exist, since current opencode creates an empty
// `session_message` beside the part layout. The part layout keeps `part` (id,
// message_id, data, time_created), `message` (id, session_id, data,
// time_created) and `session` (id, directory, parent_id, title,
// time_created). `data` columns hold JSON; times are milliseconds.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ingest/adapter.h"
#include "ingest/opencode/rows.h"
#include "model.h"
#include "sqlite.h"

namespace quorl::ingest {

// The statements, exposed for the benchmark that runs them beside the reader.
extern const std::string_view OPENCODE_LAYOUT_PROBE;
extern const std::string_view OPENCODE_PART_ROWS;
extern const std::string_view OPENCODE_SESSION_MESSAGE_ROWS;

// Decodes the current row of a row statement. Strict: a text column takes
// only text (or NULL where the field may be absent), an integer column only
// an integer, a count only a non-negative integer, the output only a blob of
// valid UTF-8; anything else is an error naming the column.
std::expected<OpencodeRow, std::string> map_opencode_row(const SqliteStatement& stmt);

// Reads one database. Never fails: it registers the file for intake itself
// ("s:{mtime ms}:{size}" of its own stat), counts every row on that tally and
// reports through the outcome: Invalid with nothing when the snapshot cannot
// be opened (also printed: "  ! opencode: cannot open {path}: {error}") or the
// probe or row statement fails (printed: "  ! opencode: cannot read {path}:
// {error}", or "missing table(s) {names}" for a layout only partly there),
// the error printed being the read's cause ("source-read-failed"); Partial
// when rows were dropped as undecodable or malformed or the child sessions
// could not be read, with the first such problem noted as its cause and
// printed: "  ! opencode: cannot read {path}: {note}". A database that holds
// neither layout's tables (a zero-byte file included) is Complete and empty.
// A database that moves under its snapshot is read again on a new one while
// the snapshots' patience lasts (ingest/sqlite_snapshot.h); one that stays
// busy is Invalid and said "  ! opencode: cannot read {path}: busy, still
// being written after {n} attempt(s): {cause}".
ParsedSource read_opencode_db(const std::filesystem::path& path);
// The same, counting on the tally given.
ParsedSource read_opencode_db(const std::filesystem::path& path, IntakeTally& tally);

}  // namespace quorl::ingest
