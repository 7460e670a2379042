/*
 * Lists the sessions of each crush database and gives each one a token that shows whether it must
 * be read again. A database is listed through a snapshot, with its live generation compared before
 * and after, and ends up either among the open databases with its tokens or among the unavailable
 * ones with a cause. The census runs discovery first, then this listing, and gives up its tokens
 * if either had trouble. Cache ids start with a namespace that encodes the database path and can
 * be decoded again.
 */
#include "ingest/crush/tokens.h"

#include <algorithm>
#include <expected>
#include <optional>

#include "digest.h"
#include "intake.h"
#include "printable.h"
#include "sqlite.h"
#include "text.h"

namespace quorl {

namespace {

using SessionRows = std::vector<std::pair<std::string, int64_t>>;

// The (session id, updated_at) rows of one database, or why there are none:
// a row of another shape (an id that is not UTF-8 text included: no row
// could carry it), a failed statement, or one of crush's two tables missing
// (named). A database without either is one crush has not written yet: it
// lists no session.
std::expected<SessionRows, std::string> list_sessions(const SqliteConnection& db) {
  SessionRows rows;
  auto missing = sqlite_missing_tables(db, {"sessions", "messages"});
  // Both tables missing gives an empty list, one missing gives an error. If the check itself
  // fails, neither branch is taken and the query below decides.
  if (missing && missing->size() == 2) return rows;
  if (missing && !missing->empty()) return std::unexpected(missing_tables_text(*missing));
  auto stmt = db.prepare("SELECT id, updated_at FROM sessions");
  if (!stmt) return std::unexpected(stmt.error().message);
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error().message);
    if (!*step) break;
    // One such row rejects the whole listing, including the rows already gathered.
    if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_INTEGER ||
        !is_valid_utf8(stmt->column_text(0)))
      return std::unexpected(std::string("a session row is not a text id with an integer updated_at"));
    rows.emplace_back(std::string(stmt->column_text(0)), stmt->column_int64(1));
  }
  return rows;
}

// Nothing when the live database is still at the snapshot's generation.
std::optional<std::string> generation_moved(const CrushDatabase& db, const SqliteSnapshot& snapshot) {
  auto now = sqlite_generation_token(db.path);
  // A generation that cannot be read is returned as a reason too, so callers treat it like one
  // that moved.
  if (!now) return now.error().message();
  if (*now != snapshot.generation) return std::string("SQLite generation changed while reading");
  return std::nullopt;
}

}  // namespace

std::string CrushUnavailable::said() const { return step + " " + display_path(path) + ": " + cause; }

std::string crush_namespace(const std::filesystem::path& database) {
  const std::string& bytes = database.native();
  std::string ns = to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Hex digits never contain a NUL, so the end of the namespace is unambiguous whatever the
  // session id holds. The path "/a" gives "2f61" and the NUL.
  ns.push_back('\0');
  return ns;
}

std::optional<std::filesystem::path> crush_namespace_path(std::string_view ns) {
  // Two digits for each byte plus the NUL make a valid length odd: "/a" takes 5 characters.
  if (ns.empty() || ns.back() != '\0' || ns.size() % 2 == 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Upper-case digits are refused, so each path has just one accepted spelling.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(ns.size() / 2);
  // The bound leaves out the trailing NUL: for 5 characters, i takes 0 and 2. The pair "2f" gives
  // 2 << 4 | 15, which is 47, the byte of "/".
  for (size_t i = 0; i + 1 < ns.size(); i += 2) {
    const int hi = nibble(ns[i]), lo = nibble(ns[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  return std::filesystem::path(std::move(bytes));
}

std::string crush_project_tag(std::string_view project) {
  static constexpr char HEX[] = "0123456789abcdef";
  uint64_t h = fnv1a64(project);
  std::string tag = "h:";
  // Goes from the highest four bits to the lowest and keeps leading zeros, so the tag always has
  // 16 digits.
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(HEX[(h >> shift) & 0xF]);
  return tag;
}

CrushTokenSet crush_session_tokens(std::vector<CrushDatabase> databases) {
  CrushTokenSet set;
  for (CrushDatabase& db : databases) {
    // Built before the path is moved into either result list.
    std::string ns = crush_namespace(db.path);
    // The generation is checked on both sides of the listing: a database
    // written meanwhile would give tokens that describe no single state. Such
    // a listing is taken again on a new snapshot while the store moves.
    std::expected<SessionRows, std::string> sessions = std::unexpected(std::string());
    auto snapshot = read_sqlite_store(db.path, [&](const SqliteSnapshot& snap) -> std::optional<std::string> {
      // Returning a reason rejects this snapshot's listing. No reason is returned only once a
      // listing is in hand, which the use of sessions after the error check relies on.
      if (auto moved = generation_moved(db, snap)) return moved;
      sessions = list_sessions(snap.connection);
      if (!sessions) return sessions.error();
      return generation_moved(db, snap);
    });
    if (!snapshot) {
      set.unavailable.push_back(CrushUnavailable{std::move(ns), std::move(db.path), std::move(snapshot.error().step),
                                                 std::move(snapshot.error().cause)});
      continue;
    }
    const std::string tag = crush_project_tag(db.project);
    std::sort(sessions->begin(), sessions->end());
    // Taken before the database is appended, so it is the index the database will get: 2 when two
    // are already stored.
    const size_t position = set.databases.size();
    for (auto& [id, updated_at] : *sessions) {
      std::string token = "u:" + std::to_string(updated_at) + ":" + snapshot->generation + ":" + tag;
      // The index gets its own copy of the cache id, because the listing on the next lines takes
      // the original.
      std::string cache_id = ns + id;
      set.database_index.emplace(cache_id, position);
      set.tokens.push_back(ingest_cache::TokenListing{std::move(cache_id), std::move(id), std::move(token)});
    }
    // Moved last, since the tokens above still need the snapshot's generation. The snapshot stays
    // open in the set so that conversations can be read from the same state.
    set.databases.push_back(CrushOpenDatabase{std::move(db.path), std::move(db.project), std::move(*snapshot)});
  }
  // Only the tokens and the unavailable entries are sorted. The databases must keep their order,
  // because the index stores positions in it.
  std::sort(set.tokens.begin(), set.tokens.end());
  std::sort(set.unavailable.begin(), set.unavailable.end());
  return set;
}

TokenSnapshot crush_snapshot_tokens(const CrushRoots& roots, bool keyed_by_intake) {
  CrushDiscovery found = crush_discover(roots);
  CrushTokenSet set = crush_session_tokens(std::move(found.databases));
  // One source in trouble makes the whole census unreadable, even if other databases were listed,
  // and no partial tokens are returned.
  if (!set.unavailable.empty() || !found.uninspected.empty() || found.incomplete) {
    TokenSnapshot::Unreadable unreadable;
    for (CrushUnavailable& u : set.unavailable) unreadable.pairs.push_back({std::move(u.path), std::move(u.cause)});
    for (CrushUninspected& u : found.uninspected) unreadable.pairs.push_back({std::move(u.path), std::move(u.cause)});
    for (auto& [path, reason] : found.failures) unreadable.pairs.push_back({std::move(path), std::move(reason)});
    for (std::filesystem::path& list : found.misplaced)
      unreadable.pairs.push_back({std::move(list), std::string(DIRECTORY_NOT_A_SOURCE), UNSUPPORTED_FILE_TYPE});
    return TokenSnapshot{std::move(unreadable)};
  }
  // Reached only when nothing above failed, so Empty means that no session was found, not that
  // some could not be read.
  if (set.tokens.empty()) return TokenSnapshot{TokenSnapshot::Empty{}};
  TokenSnapshot::Tokens tokens;
  tokens.pairs.reserve(set.tokens.size());
  for (ingest_cache::TokenListing& t : set.tokens) {
    // The lookup cannot miss, as every token's cache id was indexed when it was listed. The cache
    // id is moved away only in the other branch, where no lookup needs it.
    std::string id = keyed_by_intake ? token_id(set.databases[set.database_index.at(t.cache_id)].path, t.session_id)
                                     : std::move(t.cache_id);
    tokens.pairs.emplace_back(std::move(id), std::move(t.token));
  }
  return TokenSnapshot{std::move(tokens)};
}

}  // namespace quorl
