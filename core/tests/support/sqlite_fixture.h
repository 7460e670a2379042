#pragma once
// Small SQLite stores built by tests with SQL: the store is created (or
// opened) at a path, the statements run, and the connection closes, leaving
// a plain database with no journal beside it, as an agent leaves its store
// between writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sqlite.h"

namespace quorl::testing {

inline void run_sql(const std::filesystem::path& db, const std::string& sql) {
  std::filesystem::create_directories(db.parent_path());
  auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c) << c.error().message;
  auto done = c->execute(sql.c_str());
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

// SQL text literal: single quotes doubled.
inline std::string sql_quote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace quorl::testing
