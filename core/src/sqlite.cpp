/*
 * Wraps SQLite's C calls so that handles have one owner and failures come back as values. A
 * connection prepares statements; each is bound, stepped, read by column, and reset before it is
 * bound again. Failed calls go through sqlite_error, which reads the message from the connection,
 * so it must run before another call there replaces it.
 */
#include "sqlite.h"

#include <climits>

namespace quorl {

// With a connection, its own recorded state wins and `rc` is ignored. The message is copied into
// the result, as SQLite reuses its buffer.
SqliteError sqlite_error(sqlite3* db, int rc) {
  if (db == nullptr) return SqliteError{rc, sqlite3_errstr(rc), -1};
  return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db), sqlite3_error_offset(db)};
}

SqliteResult<SqliteConnection> SqliteConnection::open(const std::string& filename, int flags, int busy_timeout_ms,
                                                      const char* vfs) {
  // `connection` takes the handle before `rc` is tested, so each early return closes it, after the
  // error has been copied out. If SQLite could not allocate a handle, `raw` stays null and the
  // message comes from `rc`.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, vfs);
  // SQLite hands out a handle even when the open fails; it carries the message.
  SqliteConnection connection(raw);
  // The handle keeps the extended code even before extended codes are on.
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, busy_timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  return connection;
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &other) {
    close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

void SqliteConnection::close() {
  // close_v2 defers the close until the last statement is finalised instead
  // of failing with SQLITE_BUSY.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  // Null makes a second close, or the destructor after one, do nothing.
  db_ = nullptr;
}

SqliteResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) const {
  // The length is passed as an int: 2147483648 bytes would turn negative, which SQLite takes as
  // "read up to the NUL".
  if (sql.size() > static_cast<size_t>(INT_MAX))
    return std::unexpected(SqliteError{SQLITE_TOOBIG, "SQL is too long", -1});
  sqlite3_stmt* stmt = nullptr;
  // No tail pointer is asked for, so only the first statement in `sql` is compiled. Blank or
  // comment-only text succeeds with a null statement.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  return SqliteStatement(stmt);
}

SqliteStatus SqliteConnection::execute(const char* sql) const {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

SqliteResult<std::vector<std::string_view>> sqlite_missing_tables(const SqliteConnection& db,
                                                                  std::initializer_list<std::string_view> tables) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
  if (!stmt) return std::unexpected(stmt.error());
  // These views point at the caller's names, which must outlive the result.
  std::vector<std::string_view> missing;
  for (std::string_view table : tables) {
    if (auto bound = stmt->bind_text(1, table); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) missing.push_back(table);
    // A found name leaves the statement on a row, and SQLite refuses to bind again until it is
    // reset.
    if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error());
  }
  return missing;
}

SqliteResult<bool> sqlite_lacks_tables(const SqliteConnection& db, std::initializer_list<std::string_view> tables) {
  auto missing = sqlite_missing_tables(db, tables);
  if (!missing) return std::unexpected(std::move(missing).error());
  // With three names, three missing gives true and two gives false; an empty list gives true.
  return missing->size() == tables.size();
}

std::string missing_tables_text(std::span<const std::string_view> tables) {
  std::string text = tables.size() > 1 ? "missing tables " : "missing table ";
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) text += ", ";
    text += tables[i];
  }
  return text;
}

SqliteError SqliteConnection::last_error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SqliteStatus SqliteStatement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

SqliteResult<bool> SqliteStatement::step() {
  // SQLITE_ROW and SQLITE_DONE are non-zero successes, so check() would report them as failures.
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

// After a failed step, SQLite's reset returns that step's error again.
SqliteStatus SqliteStatement::reset() { return check(sqlite3_reset(stmt_)); }

SqliteStatus SqliteStatement::bind_int64(int index, int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

SqliteStatus SqliteStatement::bind_double(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

SqliteStatus SqliteStatement::bind_text(int index, std::string_view value) {
  // A view with a null data pointer binds NULL, not empty text.
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteStatus SqliteStatement::bind_blob(int index, std::string_view value) {
  return check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

SqliteStatus SqliteStatement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

std::string_view SqliteStatement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? std::string_view(name) : std::string_view();
}

std::string_view SqliteStatement::column_text(int i) const {
  // The pointer first, then the length: the order SQLite documents for a
  // value that may need converting.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int len = sqlite3_column_bytes(stmt_, i);
  return text ? std::string_view(text, static_cast<size_t>(len)) : std::string_view();
}

std::string_view SqliteStatement::column_blob(int i) const {
  const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  int len = sqlite3_column_bytes(stmt_, i);
  // NULL and a zero-length blob both give an empty view; column_is_null tells them apart.
  return blob ? std::string_view(blob, static_cast<size_t>(len)) : std::string_view();
}

}  // namespace quorl
