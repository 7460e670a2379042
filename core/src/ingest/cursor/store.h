#pragma once
// The cursor store read: every conversation of the editor's global store with
// a token, read from a private snapshot inside one transaction and accepted
// only when the live store's generation is the same before and after.
//
// Rows of cursorDiskKV (key text, value any type) that matter:
//   "composerData:{id}"          a conversation unless the value is NULL (one
//                                the editor dropped); an integer or real
//                                value is a conversation that cannot be read
//   "bubbleId:{id}:{bubble id}"  a row of conversation {id}
//
// Tokens (FNV-1a 64 throughout; "h:" and 16 lower-case hex digits):
//   conversation  over the composerData value's bytes (of an integer or real
//                 value: its value digest, below), then each of its
//                 bubble rows in key order (the key, then a text or blob
//                 value's bytes), then NUL "project" NUL and the project label
//                 (the attribution's, else "cursor")
//   census        from 0x311099b190a33a33 over every (id NUL token NUL) in id
//                 order, then the census digest and the counts composers,
//                 bubbles and unreferenced, each 8 bytes little-endian. The
//                 census digest covers what belongs to no conversation:
//                 composerData rows with a NULL value and bubble
//                 rows of no conversation (the key, then NUL, the value's type
//                 word, NUL and its payload).
// A store without cursorDiskKV lists the single sentinel conversation
// ("\0schema-absent\0", "unenumerable"): its conversations may lie where this
// read does not look. A store without any of the editor's tables
// (cursorDiskKV, ItemTable, composerHeaders; a zero-byte file included) has
// not been written yet and lists nothing, without census.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digest.h"
#include "error.h"
#include "ingest/adapter.h"
#include "ingest/cursor/attribution.h"
#include "ingest/sqlite_snapshot.h"

namespace quorl {

inline constexpr std::string_view CURSOR_SCHEMA_ABSENT_ID{"\0schema-absent\0", 15};
inline constexpr std::string_view CURSOR_SCHEMA_ABSENT_TOKEN = "unenumerable";
inline constexpr std::string_view CURSOR_CENSUS_ID{"\0census\0", 8};

// Absorbs one SQLite value: NUL, its type word ("null", "integer", "real",
// "text", "blob"), NUL, then its payload (an integer or real as 8 bytes
// little-endian, text and blob as their bytes, nothing for null).
void cursor_value_digest(Fnv1a64& state, sqlite3_stmt* stmt, int column);

// The token of a conversation digest under a project label.
std::string cursor_conversation_token(uint64_t digest, std::string_view project);

// (id, token) for every digest; the label from the attribution, else "cursor".
std::vector<std::pair<std::string, std::string>> cursor_project_tokens(
    const std::map<std::string, uint64_t, std::less<>>& digests, const CursorAttribution& attribution);

struct CursorCensus {
  std::string token;
  uint64_t composers = 0;
  uint64_t unreferenced = 0;
};

CursorCensus cursor_generation_token(const std::vector<std::pair<std::string, std::string>>& conversations,
                                     uint64_t census_digest, uint64_t composers, uint64_t bubbles,
                                     uint64_t unreferenced);

struct CursorStoreRead {
  std::vector<std::pair<std::string, std::string>> conversations;  // (id, token), by id
  std::optional<CursorCensus> census;
  bool schema_absent = false;
};

// Reads the tokens of every conversation; fails with "SQLite generation moved
// before reading" or "SQLite generation changed while reading" when the live
// store was written around the read (the caller names the store), or with
// the SQLite error that ended it.
Result<CursorStoreRead> cursor_read_generation(const SqliteSnapshot& snapshot, const std::filesystem::path& store,
                                               const CursorAttribution& attribution, bool census);

// The attribution of the store's conversations; empty when the store has no
// conversation value at all. What the attribution could not read goes to
// `unread`.
Result<CursorAttribution> cursor_composer_rows(const SqliteConnection& db, const std::filesystem::path& user_dir,
                                               CursorUnread* unread = nullptr);

}  // namespace quorl
