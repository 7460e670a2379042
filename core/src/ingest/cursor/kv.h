#pragma once
// The key-value tables of the editor's state stores: `cursorDiskKV` in the
// global store (conversation and bubble records) and `ItemTable` in each
// workspace store. Both have a text `key` and a `value` of any type.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite.h"

namespace quorl {

// The two tables read; a closed set, so no statement text is ever built from
// a runtime string.
enum class CursorKvTable { disk_kv, item_table };

// Whether the store has `cursorDiskKV` (name compared without case).
SqliteResult<bool> cursor_has_kv_table(const SqliteConnection& db);

// The value of `key` with its type: a TEXT or BLOB value as text (invalid
// UTF-8 replaced by U+FFFD); no text for no row (not `found`, type
// SQLITE_NULL) and for a NULL, integer or real value.
struct CursorKvRecord {
  std::optional<std::string> text;
  int type = SQLITE_NULL;
  bool found = false;
};
SqliteResult<CursorKvRecord> cursor_kv_record(const SqliteConnection& db, CursorKvTable table, std::string_view key);

// Its text alone: none for no row and for a NULL, integer or real value.
SqliteResult<std::optional<std::string>> cursor_kv_value(const SqliteConnection& db, CursorKvTable table,
                                                         std::string_view key);

// What a value of a type that holds no record is, for a reader that names
// it: "an integer" or "a real number"; empty for the other types.
std::string_view cursor_number_kind(int type);

// "  ! cursor: skipping {path}: {error}".
void cursor_warn_skip(const std::filesystem::path& path, const SqliteError& error);

}  // namespace quorl
