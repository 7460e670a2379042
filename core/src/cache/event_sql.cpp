/*
 * Reads one column of the current row after testing its SQLite storage class, so SQLite's implicit
 * conversions never come into play. A mismatch becomes an error that names the class found, the
 * column index and the column name.
 */
#include "cache/event_sql.h"

#include <string>

#include "text.h"

namespace quorl {

namespace {

std::string_view class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Error conversion_error(const SqliteStatement& stmt, int col, std::string_view what) {
  return Error(ErrorKind::corrupt, std::string(what) + " at index: " + std::to_string(col) +
                                       ", name: " + std::string(stmt.column_name(col)));
}

// Names the class found, not the one wanted: a NULL in the second column `n` gives "invalid column
// type Null at index: 1, name: n".
Error type_error(const SqliteStatement& stmt, int col) {
  return conversion_error(stmt, col, "invalid column type " + std::string(class_name(stmt.column_type(col))));
}

}  // namespace

// The view owns no bytes: SQLite's column memory lasts only until the statement steps, resets or
// is finalized, so a caller that keeps the text must copy it.
Result<std::string_view> column_text_strict(const SqliteStatement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_TEXT) return fail(type_error(stmt, col));
  std::string_view text = stmt.column_text(col);
  if (!is_valid_utf8(text)) return fail(conversion_error(stmt, col, "invalid UTF-8 text"));
  return text;
}

Result<int64_t> column_i64_strict(const SqliteStatement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_INTEGER) return fail(type_error(stmt, col));
  return stmt.column_int64(col);
}

Result<uint64_t> column_count_strict(const SqliteStatement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_INTEGER) return fail(type_error(stmt, col));
  const int64_t v = stmt.column_int64(col);
  // A stored -1 stops here, whereas `column_u64_bits` would hand it back as 2^64-1.
  if (v < 0) return fail(conversion_error(stmt, col, "integer " + std::to_string(v) + " out of range"));
  return static_cast<uint64_t>(v);
}

Result<uint64_t> column_u64_bits(const SqliteStatement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_INTEGER) return fail(type_error(stmt, col));
  return static_cast<uint64_t>(stmt.column_int64(col));
}

Result<std::string_view> column_blob_strict(const SqliteStatement& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_BLOB) return fail(type_error(stmt, col));
  return stmt.column_blob(col);
}

Error no_rows_error() { return Error("query returned no rows"); }

Status execute_sql(const SqliteConnection& conn, const char* sql) {
  if (auto st = conn.execute(sql); !st) return sql_fail(st.error());
  return {};
}

}  // namespace quorl
