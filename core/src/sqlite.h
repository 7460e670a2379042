#pragma once
// The engine's SQLite connections: owners of connections and prepared
// statements that finalise and close by scope, opened with the settings every
// connection of the engine shares (extended result codes, a busy timeout of
// 5000 ms unless a caller names another), and the error value of a failed call.
//
// A connection and its statements belong to the thread that opened them.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorl {

inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 5000;

// A failure as SQLite reports it (or as the engine reports its own refusals
// in SQLite's terms): the message, the extended result code and, for a
// statement that failed to prepare, the byte offset SQLite points at.
struct SqliteError {
  int extended_code = SQLITE_ERROR;
  std::string message;
  int offset = -1;  // -1 when SQLite names no position

  // The primary result code: the low byte of the extended code.
  int code() const { return extended_code & 0xFF; }
  // The same failure as an engine error: the message, kind `corrupt` for a
  // damaged database or a file that is not one (SQLITE_CORRUPT,
  // SQLITE_NOTADB), else `other`.
  Error to_error() const {
    return Error(code() == SQLITE_CORRUPT || code() == SQLITE_NOTADB ? ErrorKind::corrupt : ErrorKind::other, message);
  }

  bool operator==(const SqliteError&) const = default;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;
using SqliteStatus = std::expected<void, SqliteError>;

class SqliteStatement;

class SqliteConnection {
 public:
  // Opens `filename` (a path, or a "file:" URI when `flags` has
  // SQLITE_OPEN_URI) with `flags`, through the VFS named `vfs` (the default
  // one when null), turns extended result codes on and sets the busy timeout.
  static SqliteResult<SqliteConnection> open(const std::string& filename, int flags,
                                             int busy_timeout_ms = SQLITE_BUSY_TIMEOUT_MS, const char* vfs = nullptr);

  SqliteConnection() = default;
  SqliteConnection(SqliteConnection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection() { close(); }

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  SqliteResult<SqliteStatement> prepare(std::string_view sql) const;
  // Runs one or more statements whose rows, if any, are not wanted.
  SqliteStatus execute(const char* sql) const;
  // The connection's most recent failure.
  SqliteError last_error() const;
  // Closes now; statements still open keep the connection alive until they
  // are finalised.
  void close();

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }

  // One step: true when a row is ready, false when the statement is done.
  SqliteResult<bool> step();
  // Back to the start, bindings kept.
  SqliteStatus reset();

  // Parameters are numbered from 1. Text and blobs are copied by SQLite.
  SqliteStatus bind_int64(int index, int64_t value);
  SqliteStatus bind_double(int index, double value);
  SqliteStatus bind_text(int index, std::string_view value);
  SqliteStatus bind_blob(int index, std::string_view value);
  SqliteStatus bind_null(int index);

  // Columns of the current row, numbered from 0. Text and blob views stay
  // valid until the next step, reset or finalisation.
  int column_count() const { return sqlite3_column_count(stmt_); }
  std::string_view column_name(int i) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  bool column_is_null(int i) const { return column_type(i) == SQLITE_NULL; }
  int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double column_double(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string_view column_text(int i) const;
  std::string_view column_blob(int i) const;

 private:
  friend class SqliteConnection;
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  SqliteStatus check(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
};

// The failure of the last call on `db`, or the message of `rc` when `db` is null.
SqliteError sqlite_error(sqlite3* db, int rc);

// Whether the schema names none of `tables` (letter case ignored, as SQLite
// resolves names). An agent's store that holds none of its tables has not
// been written yet, or is a zero-byte file, which SQLite opens as an empty
// database: it holds no conversation.
SqliteResult<bool> sqlite_lacks_tables(const SqliteConnection& db, std::initializer_list<std::string_view> tables);
// The names of `tables` that the schema does not name, in the order given.
SqliteResult<std::vector<std::string_view>> sqlite_missing_tables(const SqliteConnection& db,
                                                                  std::initializer_list<std::string_view> tables);
// What a store lacks, as its readers say it: "missing table {name}", or
// "missing tables {name}, {name}" for several.
std::string missing_tables_text(std::span<const std::string_view> tables);

}  // namespace quorl
