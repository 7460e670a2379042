#pragma once
// How the parse cache recognises the source files it stats.

#include <filesystem>

namespace quorl::ingest_cache {

// The file name is valid UTF-8 and ends with ".db", ".sqlite", ".sqlite3" or
// ".vscdb" (case-sensitive; ".db" alone qualifies). Discovery applies the
// same test to decide which files carry a SQLite stable identity.
bool sqlite_database(const std::filesystem::path& path);

}  // namespace quorl::ingest_cache
