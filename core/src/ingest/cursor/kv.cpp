/*
 * Looks up single values in the editor's two key-value tables. Each lookup prepares its own
 * statement, so nothing is kept between calls, and a SQLite failure comes back as the error of the
 * result. cursor_kv_value is a thin layer over cursor_kv_record that drops the type and the found
 * flag.
 */
#include "ingest/cursor/kv.h"

#include "printable.h"
#include "text.h"

namespace quorl {

SqliteResult<bool> cursor_has_kv_table(const SqliteConnection& db) {
  // SQLite matches table names without case, so this check does too; otherwise a table spelled in
  // another case would be reported absent although the queries below could read it.
  auto stmt = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'cursorDiskKV' COLLATE NOCASE)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->column_int64(0) != 0;
}

SqliteResult<CursorKvRecord> cursor_kv_record(const SqliteConnection& db, CursorKvTable table, std::string_view key) {
  auto stmt = db.prepare(table == CursorKvTable::disk_kv ? "SELECT value FROM cursorDiskKV WHERE key = ?"
                                                         : "SELECT value FROM ItemTable WHERE key = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, key); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return CursorKvRecord{};
  CursorKvRecord record{std::nullopt, stmt->column_type(0), true};
  if (record.type != SQLITE_TEXT && record.type != SQLITE_BLOB) return record;
  std::string_view bytes = record.type == SQLITE_TEXT ? stmt->column_text(0) : stmt->column_blob(0);
  // The bytes belong to the statement, which ends with this function, so the record must take a
  // copy.
  record.text = is_valid_utf8(bytes) ? std::string(bytes) : lossy_utf8(bytes);
  return record;
}

SqliteResult<std::optional<std::string>> cursor_kv_value(const SqliteConnection& db, CursorKvTable table,
                                                         std::string_view key) {
  auto record = cursor_kv_record(db, table, key);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(record->text);
}

std::string_view cursor_number_kind(int type) {
  if (type == SQLITE_INTEGER) return "an integer";
  if (type == SQLITE_FLOAT) return "a real number";
  return {};
}

void cursor_warn_skip(const std::filesystem::path& path, const SqliteError& error) {
  warn_source_skip("cursor", path, error.message);
}

}  // namespace quorl
