/*
 * Runs the built engine's `index` against temporary home and data directories in states where it
 * must decline to ingest, yet still end with status 0 and say so on stderr. A test first puts the
 * data directory into such a state, then starts the engine through the fixture and matches the
 * message, which ends in the shared notice. Two of the tests also take the directory's state after
 * their setup and compare it once the engine has ended; the locked-journal test looks for the lock
 * file instead.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>

#include "engine_run.h"
#include "support/lock_test_util.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// Twenty hex digits, the length the identity check demands; the 19-digit case below is this value
// one digit short.
constexpr const char* OWN = "0123456789abcdef0123";
constexpr const char* NOTICE = "; serving the published snapshot read-only\n";

// Every entry below `dir` with its size and modification time: what a
// read-only run must leave as it was.
std::map<std::string, std::pair<uintmax_t, int64_t>> tree_state(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  // A missing directory gives an empty map, so it compares equal only to one without entries.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat records a link itself, so a change behind it does not show here.
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    // Nanoseconds since the epoch: 2 s and 5 ns become 2'000'000'005.
    out[e.path().string()] = {static_cast<uintmax_t>(st.st_size),
                              st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

class IndexPreflight : public ::testing::Test {
 protected:
  EngineRun run(std::map<std::string, std::string> env = {}) {
    EngineOptions options;
    options.env = std::move(env);
    // emplace keeps a key that is already there, so a case's own value, such as its short build
    // id, wins over these defaults.
    options.env.emplace("QUORL_HOME", home_.path().string());
    options.env.emplace("QUORL_DATA_DIR", data_.path().string());
    options.env.emplace("QUORL_RUNTIME_BUILD_ID", OWN);
    return run_engine({"index"}, options);
  }

  TempDir home_;
  TempDir data_;
};

TEST_F(IndexPreflight, RefusalsEndSuccessfullyWithoutWriting) {
  write_bytes(data_ / "messages.jsonl", "{}\n");
  // The link lies in the home, so the data directory's recorded state does not include it.
  fs::create_directory_symlink(data_.path(), home_ / "link-to-data");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The blocked identity " x " follows "unavailable: " as it is, which gives two spaces before the
  // x and one before the notice.
  const std::vector<Case> cases = {
      {"read-only with a trailing separator", {{"QUORL_DATA_READONLY", data_.path().string() + "//"}},
       "QUORL_DATA_READONLY protects this data directory from ingest writes"},
      {"read-only through a link", {{"QUORL_DATA_READONLY", (home_ / "link-to-data").string()}},
       "QUORL_DATA_READONLY protects this data directory from ingest writes"},
      {"blocked identity, kept untrimmed", {{"QUORL_DERIVED_WRITER_IDENTITY_BLOCKED", " x "}},
       "derived writer identity is unavailable:  x "},
      {"identity of 19 digits", {{"QUORL_RUNTIME_BUILD_ID", "0123456789abcdef012"}},
       "derived writer identity is unavailable: explicit writing-build identity is not exact 20-hex"},
  };
  const auto before = tree_state(data_.path());
  for (const Case& c : cases) {
    EngineRun r = run(c.env);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err + NOTICE) << c.name;
    EXPECT_EQ(tree_state(data_.path()), before) << c.name;
  }
}

TEST_F(IndexPreflight, ALockedHotJournalIsServedReadOnly) {
  const fs::path db = data_ / "corpus.db";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // About 400,000 bytes of rows are updated with a one-page cache, so SQLite must spill pages, and
  // the journal reaches the disk while the transaction is still open.
  ASSERT_EQ(sqlite3_exec(h,
                         "PRAGMA journal_mode=DELETE; PRAGMA cache_size=1; CREATE TABLE t(x);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
                         "INSERT INTO t SELECT randomblob(200) FROM n;"
                         "BEGIN EXCLUSIVE; UPDATE t SET x = randomblob(200);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_GT(fs::file_size(data_ / "corpus.db-journal"), 0u);
  EngineRun r = run();
  EXPECT_EQ(r.status, 0);
  const std::string prefix = "corpus.db has a live rollback journal at " + (data_ / "corpus.db-journal").string() + ": ";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_TRUE(r.err.ends_with(NOTICE)) << r.err;
  EXPECT_FALSE(fs::exists(data_ / ".index.lock"));
  // The transaction stays open until the engine has ended; an earlier rollback would remove the
  // journal and the lock under test.
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
}

TEST_F(IndexPreflight, ABuildThatDoesNotOwnTheStoreIsRefusedBeforeTheLock) {
  // The anchor is this build's, corpus.db names nobody and is not the one the
  // anchor recorded: clobbered.
  write_bytes(data_ / ".derived-owner.json", std::string(R"({"version":1,"build_id":")") + OWN + R"("})");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((data_ / "corpus.db").c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the state is taken, so this connection cannot alter the files between the two
  // snapshots.
  sqlite3_close(h);
  const auto before = tree_state(data_.path());
  EngineRun r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with(NOTICE)) << r.err;
  EXPECT_EQ(tree_state(data_.path()), before);
}

}  // namespace
}  // namespace quorl::testing
