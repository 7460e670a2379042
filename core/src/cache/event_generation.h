#pragma once
// The generation value that names each published state of the events store,
// and the seal that ties a check of the store to the exact files it saw.
//
// Generation value: MD5, as 32 lowercase hex digits, of one record per
// `event_agent_state` row in ascending agent order (byte order):
//   agent (UTF-8, no length) | 0x00 | row_count | root_a | root_b   (i64 LE each)
// An empty table gives the MD5 of no bytes. It is stored in `event_meta`
// under 'generation' (a BLOB) and mirrored in `.generation`.
//
// A seal checks, through one connection, that the stored value, the file and
// a fresh computation agree, between two identity snapshots of the store file,
// its write-ahead log and `.generation`. It opens no transaction: a caller
// that must pin one snapshot of the database holds one around the call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/event_files.h"
#include "error.h"
#include "sqlite.h"

namespace quorl {

// The identity of the store at one moment. `agents` is empty in every seal;
// the copy inside a proof names exactly its agent.
struct EventStoreSeal {
  std::vector<std::string> agents;
  FileIdentitySeal store;
  std::optional<FileIdentitySeal> wal;  // absent when missing or empty
  FileIdentitySeal generation;
  std::string generation_value;  // the bytes of `.generation` as read

  bool operator==(const EventStoreSeal&) const = default;
};

// A seal with the sorted agent names it was taken for (repeats removed): what
// the publication probe hands to the publish transaction, and what the sealed
// proof check answers.
struct SealedEventProofs {
  EventStoreSeal seal;
  std::vector<std::string> agents;
};

// Every field equal; wal both absent or both present and equal.
bool event_store_seal_eq(const EventStoreSeal& a, const EventStoreSeal& b);

// The generation value of the store as the connection's transaction sees it.
Result<std::string> compute_event_generation(const SqliteConnection& conn);

// Seals the store of `events_dir` through `conn`, which is open on it.
// Errors: those of the identity checks (a missing store or `.generation`
// included), SQLite's (no 'generation' row, a value that is not a BLOB),
// "event store generation does not match manifest", "event store inventory
// does not match its generation", "event store changed while sealing its
// generation".
Result<EventStoreSeal> seal_event_generation(const std::filesystem::path& events_dir, const SqliteConnection& conn);

// The first column of every row of a prepared, bound query, as text, in row
// order; the first step error or non-text value is returned instead.
Result<std::vector<std::string>> collect_name_rows(SqliteStatement& stmt);

}  // namespace quorl
