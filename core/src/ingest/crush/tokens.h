#pragma once
// Crush conversation tokens. Every discovered database is read through one
// private snapshot; its sessions are listed with a token each, and each
// conversation is named by a cache id that stays distinct across databases:
//
//   namespace  lower-case hex of every byte of the database path, then NUL
//              (hex keeps byte order, so namespaces sort like their paths)
//   cache id   namespace + session id
//   token      "u:{updated_at}:{generation}:h:{fnv1a64 of the project label, 16 hex}"
//
// The token moves when the session's updated_at moves, when anything in the
// database moves (its generation), and when the database's project label
// changes. The listing reads only "SELECT id, updated_at FROM sessions", never
// the messages, so a run with unchanged tokens reads no conversation.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/adapter.h"
#include "ingest/crush/adapter.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest_cache/token_pass.h"

namespace quorl {

struct CrushOpenDatabase {
  std::filesystem::path path;
  std::string project;
  SqliteSnapshot snapshot;  // the sessions were listed through it; conversations are read through it
};

// A database whose sessions could not be listed.
struct CrushUnavailable {
  std::string ns;
  std::filesystem::path path;
  std::string step;   // "cannot open" or "cannot read"
  std::string cause;  // what went wrong, without the path

  // The warning's text: "{step} {path}: {cause}".
  std::string said() const;

  auto operator<=>(const CrushUnavailable&) const = default;
  bool operator==(const CrushUnavailable&) const = default;
};

struct CrushTokenSet {
  std::vector<CrushOpenDatabase> databases;  // listed ones, in discovery order
  // Every session of those databases, by cache id, then session id, then token.
  std::vector<ingest_cache::TokenListing> tokens;
  // Every database without a snapshot or a listing, sorted.
  std::vector<CrushUnavailable> unavailable;
  // Cache id to its database's position in `databases`.
  std::map<std::string, size_t, std::less<>> database_index;
};

std::string crush_namespace(const std::filesystem::path& database);
// The database path a namespace (its trailing NUL included) spells; none when
// the text is not one.
std::optional<std::filesystem::path> crush_namespace_path(std::string_view ns);
// "h:" + FNV-1a 64 of the label, 16 lower-case hex digits.
std::string crush_project_tag(std::string_view project);

// Snapshots and lists every database. A database whose generation moves
// before the listing ends is listed again on a new snapshot while the
// snapshots' patience lasts (ingest/sqlite_snapshot.h). A database that cannot
// be snapshotted, that stays busy, or whose sessions cannot be listed whole (a
// failed statement, a non-text id, an updated_at that is not an integer) is
// unavailable, with its cause; nothing is printed, so that the
// census of a run's preflight and its collection do not both report it. A
// database that holds none of crush's tables (a zero-byte file included) is
// listed with no session. Never fails.
CrushTokenSet crush_session_tokens(std::vector<CrushDatabase> databases);

// The adapter's token census: keyed by cache id, or by intake token id of
// (database path, session id). Unreadable when a database is unavailable
// (with its cause) or a project list failed; Empty without any session.
TokenSnapshot crush_snapshot_tokens(const CrushRoots& roots, bool keyed_by_intake);

}  // namespace quorl
