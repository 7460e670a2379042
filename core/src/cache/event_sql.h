#pragma once
// Strict reading of the events store's columns, shared by the store's modules.
// A value is read only in the storage class its column is meant to hold: an
// INTEGER where a BLOB belongs, a negative count or text that is not UTF-8 is
// a conversion error of kind `corrupt`, which the publication counts as a
// damaged store. SQLite's own failures keep their result code's verdict
// (`SqliteError::to_error`).

#include <cstdint>
#include <string_view>

#include "error.h"
#include "sqlite.h"

namespace quorl {

inline Error sql_error(const SqliteError& e) { return e.to_error(); }
inline std::unexpected<Error> sql_fail(const SqliteError& e) { return std::unexpected(e.to_error()); }

// TEXT (valid UTF-8).
Result<std::string_view> column_text_strict(const SqliteStatement& stmt, int col);
// INTEGER, any value.
Result<int64_t> column_i64_strict(const SqliteStatement& stmt, int col);
// INTEGER, not negative.
Result<uint64_t> column_count_strict(const SqliteStatement& stmt, int col);
// INTEGER, its 64 bits as an unsigned value (counters and roots stored by
// their bit pattern).
Result<uint64_t> column_u64_bits(const SqliteStatement& stmt, int col);
// BLOB (a TEXT value is refused too).
Result<std::string_view> column_blob_strict(const SqliteStatement& stmt, int col);

// The no-rows error of a query that must return one.
Error no_rows_error();

// Runs one or more statements whose rows, if any, are not wanted.
Status execute_sql(const SqliteConnection& conn, const char* sql);

}  // namespace quorl
