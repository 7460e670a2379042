/*
 * Exercises the SQLite connection and statement wrapper against in-memory databases that vanish
 * with their connection, plus one path that cannot be opened. Opening, preparing and stepping give
 * a result that is true on success and otherwise holds an error. A successful step holds a second
 * bool, true for a row and false at the end, so the tests check the outer result before the inner
 * one. Statements run in the order prepare, bind, step, then reset before the next bind.
 */
#include "sqlite.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace quorl {
namespace {

SqliteConnection memory_db(int busy_timeout_ms = SQLITE_BUSY_TIMEOUT_MS) {
  auto db = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout_ms);
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

// Steps once and reads the first column while the statement still stands on its row; later rows
// are ignored.
int64_t single_int(const SqliteConnection& db, const char* sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_int64(0);
}

TEST(Sqlite, ConnectionsUseTheEngineSettings) {
  // The temporary connection lives until the end of the full expression, so it outlasts the
  // statement prepared inside the helper.
  EXPECT_EQ(single_int(memory_db(), "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(single_int(memory_db(25), "PRAGMA busy_timeout"), 25);
}

// Errors carry SQLite's own message, the extended code (extended codes are
// on) and, for a statement that failed to prepare, the offset it points at.
TEST(Sqlite, ErrorsCarryMessageExtendedCodeAndOffset) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL); INSERT INTO t VALUES (1, 'a')"));

  struct Case {
    const char* sql;
    int extended_code;
    int code;
    std::string message;
    int offset;
  };
  // Constraint failures point at no place in the SQL, hence -1. For the unknown column, "SELECT "
  // fills bytes 0 to 6, so "nope" starts at offset 7.
  for (const auto& c : std::initializer_list<Case>{
           {"INSERT INTO t VALUES (1, 'b')", SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_CONSTRAINT,
            "UNIQUE constraint failed: t.id", -1},
           {"INSERT INTO t VALUES (2, NULL)", SQLITE_CONSTRAINT_NOTNULL, SQLITE_CONSTRAINT,
            "NOT NULL constraint failed: t.v", -1},
           {"SELECT nope FROM t", SQLITE_ERROR, SQLITE_ERROR, "no such column: nope", 7},
       }) {
    // An unknown column already fails here, while a broken constraint shows up when the insert
    // runs, so the error is taken from whichever stage failed.
    auto stmt = db.prepare(c.sql);
    SqliteError error;
    if (!stmt) {
      error = stmt.error();
    } else {
      auto step = stmt->step();
      ASSERT_FALSE(step) << c.sql;
      error = step.error();
    }
    EXPECT_EQ(error.extended_code, c.extended_code) << c.sql;
    EXPECT_EQ(error.code(), c.code) << c.sql;
    EXPECT_EQ(error.message, c.message) << c.sql;
    EXPECT_EQ(error.offset, c.offset) << c.sql;
    EXPECT_EQ(error.to_error().to_string(), c.message);
  }

  auto missing = SqliteConnection::open("/nonexistent-dir/x.db", SQLITE_OPEN_READONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), SQLITE_CANTOPEN);
  EXPECT_EQ(missing.error().message, "unable to open database file");
}

TEST(Sqlite, StatementsBindStepAndReadColumns) {
  auto db = memory_db();
  // Column x has no declared type, so SQLite stores values as bound, without converting them, and
  // column_type can be compared exactly.
  ASSERT_TRUE(db.execute("CREATE TABLE v(k INTEGER, x)"));
  auto insert = db.prepare("INSERT INTO v VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  // The explicit length keeps the bytes after the NUL; without it the string would end at "a".
  const std::string text_with_nul("a\0b", 3);
  const std::string blob("\x00\xff\x01", 3);
  struct Case {
    int k;
    int type;
  };
  const std::initializer_list<Case> cases = {
      {1, SQLITE_INTEGER}, {2, SQLITE_FLOAT}, {3, SQLITE_TEXT}, {4, SQLITE_BLOB}, {5, SQLITE_NULL}};
  for (const auto& c : cases) {
    ASSERT_TRUE(insert->bind_int64(1, c.k));
    switch (c.type) {
      case SQLITE_INTEGER: ASSERT_TRUE(insert->bind_int64(2, INT64_MIN)); break;
      case SQLITE_FLOAT: ASSERT_TRUE(insert->bind_double(2, 0.5)); break;
      case SQLITE_TEXT: ASSERT_TRUE(insert->bind_text(2, text_with_nul)); break;
      case SQLITE_BLOB: ASSERT_TRUE(insert->bind_blob(2, blob)); break;
      default: ASSERT_TRUE(insert->bind_null(2)); break;
    }
    auto done = insert->step();
    ASSERT_TRUE(done && !*done);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    ASSERT_TRUE(insert->reset());
  }
  EXPECT_FALSE(insert->bind_int64(3, 0)) << "no third parameter";

  auto select = db.prepare("SELECT k, x AS value FROM v ORDER BY k");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->column_count(), 2);
  EXPECT_EQ(select->column_name(1), "value");
  // Keys ascend in the case list, so ORDER BY k returns rows in the same order.
  for (const auto& c : cases) {
    auto row = select->step();
    ASSERT_TRUE(row && *row);
    ASSERT_EQ(select->column_int64(0), c.k);
    EXPECT_EQ(select->column_type(1), c.type) << c.k;
    switch (c.type) {
      case SQLITE_INTEGER: EXPECT_EQ(select->column_int64(1), INT64_MIN); break;
      case SQLITE_FLOAT: EXPECT_EQ(select->column_double(1), 0.5); break;
      case SQLITE_TEXT: EXPECT_EQ(select->column_text(1), text_with_nul); break;
      case SQLITE_BLOB: EXPECT_EQ(select->column_blob(1), blob); break;
      default: EXPECT_TRUE(select->column_is_null(1)); break;
    }
  }
  // After the fifth row, the end is a success holding false, not an error.
  auto end = select->step();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace quorl
