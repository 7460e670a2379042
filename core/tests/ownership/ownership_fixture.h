#pragma once
// Test support for the ownership module: a fixed writer identity for this
// build, parse-cache headers of any owner, and small corpus.db files.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "bytes.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/records.h"
#include "ownership/corpus_state.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace quorl::ownership::testing {

using quorl::testing::ScopedEnv;
using quorl::testing::TempDir;
using quorl::testing::write_bytes;

inline constexpr std::string_view OWN = "0123456789abcdef0123";
inline constexpr std::string_view OTHER = "fedcba9876543210fedc";

// Makes this process's writer identity OWN for one scope, claims and daemon
// tokens unset, and starts without kept corpus.db state reads.
class AsOwnBuild {
 public:
  explicit AsOwnBuild(std::string_view id = OWN) {
    env_.set("QUORL_RUNTIME_BUILD_ID", std::string(id));
    env_.unset("QUORL_PYTHON_RUNTIME_BUILD_ID");
    env_.unset("QUORL_DERIVED_ADOPTION_OWNER_TOKEN");
    env_.unset("QUORL_DERIVED_ADOPTION_CLAIM_TOKEN");
    forget_corpus_state_reads();
  }
  ScopedEnv& env() { return env_; }

 private:
  ScopedEnv env_;
};

// The first bytes of a parse-cache base owned by `owner` (storage version 4),
// as much as the owner probe reads.
inline std::string cache_header(std::string_view owner, uint32_t storage = 4) {
  std::string b;
  put_u32(b, ingest_cache::CACHE_VERSION);
  put_u64(b, 0);
  put_bytes(b, ingest_cache::CACHE_BASE_MAGIC);
  put_u32(b, storage);
  put_bytes(b, owner);
  b.resize(ingest_cache::BASE_HEADER_LEN + 20, '\0');
  return b;
}

// Runs SQL on a database, creating it; fails the test on an error.
inline void sql(const std::filesystem::path& db, const std::string& statements) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(h, statements.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg << " in " << statements;
}

// A rollback-journal corpus.db with a meta table and, when `owner` is not
// empty, its build_id row.
inline void make_owned_db(const std::filesystem::path& db, std::string_view owner, bool wal = false) {
  std::string s = "PRAGMA journal_mode=" + std::string(wal ? "WAL" : "DELETE") +
                  "; CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
                  "INSERT INTO meta VALUES('stamp','s1');";
  if (!owner.empty()) s += "INSERT INTO meta VALUES('build_id','" + std::string(owner) + "');";
  sql(db, s);
}

}  // namespace quorl::ownership::testing
