#pragma once
// How the parse cache recognises the source files it stats.

#include <concepts>
#include <filesystem>
#include <string_view>

namespace quorl::ingest_cache {

// The file name is valid UTF-8 and ends with ".db", ".sqlite", ".sqlite3" or
// ".vscdb" (case-sensitive; ".db" alone qualifies). Discovery applies the
// same test to decide which files carry a SQLite stable identity.
bool sqlite_database(std::string_view path);
// Exactly a path (a string converts to either form).
template <std::same_as<std::filesystem::path> Path>
bool sqlite_database(const Path& path) {
  return sqlite_database(std::string_view(path.native()));
}

}  // namespace quorl::ingest_cache
