/*
 * Checks two change tokens for a SQLite store: one built from the database and its write-ahead
 * log, the other from the database and metadata the caller already holds. Each test writes plain
 * filler bytes, takes a token, changes one thing on disk or in the metadata, and compares the
 * result. The files needn't be real databases, as the tokens are taken without opening a
 * connection.
 */
#include "ingest/sqlite_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>

#include "digest.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using testing::TempDir;

// The temporary stream closes at the end of the statement, so the bytes reach the file before a
// token is taken. Existing content is truncated.
void write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(SqliteIdentity, GenerationTokenCoversDatabaseAndNonEmptyWal) {
  TempDir dir;
  auto db = dir.path() / "a.db";
  write(db, std::string(5000, 'x'));
  auto only_db = sqlite_generation_token(db);
  ASSERT_TRUE(only_db) << only_db.error().to_string();
  // 72 is the 70-character prefix compared below plus two more; with a log, 68 characters follow
  // that prefix, giving 138.
  EXPECT_EQ(only_db->size(), 72u);
  EXPECT_EQ(only_db->substr(0, 4), "x:00");

  write(sqlite_sidecar(db, "-wal"), "");
  EXPECT_EQ(*sqlite_generation_token(db), *only_db) << "an empty WAL counts as absent";

  write(sqlite_sidecar(db, "-wal"), "wal bytes");
  auto with_wal = sqlite_generation_token(db);
  ASSERT_TRUE(with_wal);
  EXPECT_EQ(with_wal->size(), 138u);
  EXPECT_EQ(with_wal->substr(0, 70), only_db->substr(0, 70)) << "same database record";

  // The log still has bytes here, yet a log alone yields no token.
  std::filesystem::remove(db);
  auto gone = sqlite_generation_token(db);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::not_found);
}

TEST(SqliteIdentity, StableTokenIgnoresStatusChangeButSeesContentEdges) {
  TempDir dir;
  auto db = dir.path() / "b.sqlite";
  write(db, std::string(9000, 'a'));
  auto meta = lstat_metadata(db);
  ASSERT_TRUE(meta);
  auto first = sqlite_stable_change_token(db, *meta);
  ASSERT_TRUE(first) << first.error().to_string();

  std::filesystem::create_hard_link(db, dir.path() / "link.db");  // moves ctime only
  auto after_link = sqlite_stable_change_token(db, *lstat_metadata(db));
  ASSERT_TRUE(after_link);
  EXPECT_EQ(*after_link, *first);

  FileMetadata stale = *meta;
  // The caller's metadata now says 9001 bytes while the file has 9000, so the mismatch must
  // surface as an error, not a token.
  stale.size += 1;
  auto changed = sqlite_stable_change_token(db, stale);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "SQLite file changed while reading its stable identity");
}

// The modification time enters the generation token as unsigned 128-bit
// nanoseconds: 0 before the epoch, and times beyond 64 bits of nanoseconds
// (past the year 2554) kept whole.
TEST(SqliteIdentity, GenerationTokenKeepsTheWholeModificationTime) {
  // tmpfs keeps 64-bit seconds; most disk file systems clamp far times.
  std::string pattern = "/dev/shm/quorl-identity-test-XXXXXX";
  // mkdtemp fills in the X's in place, so the path is usable only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{pattern};
  auto db = cleanup.p / "far.db";
  write(db, "db");

  struct Case {
    int64_t sec;
    long nsec;
    unsigned __int128 want;
  };
  // Being 128 bits wide, it keeps the product below from wrapping; in 64 bits,
  // 18,446,744,074,000,000,001 would become 290,448,385.
  const unsigned __int128 far_sec = 18'446'744'074;  // 2^64 ns is 18,446,744,073.7 s
  for (const auto& c : std::initializer_list<Case>{
           {1'700'000'000, 5, static_cast<unsigned __int128>(1'700'000'000) * 1'000'000'000 + 5},
           {-5, 0, 0},
           {18'446'744'074, 1, far_sec * 1'000'000'000 + 1},
       }) {
    ASSERT_TRUE(testing::set_mtime(db, c.sec, c.nsec));
    auto meta = lstat_metadata(db);
    ASSERT_TRUE(meta);
    // Setting a time can succeed yet store a clamped value, so it is read back first.
    if (meta->modified.sec != c.sec) GTEST_SKIP() << "file system clamps times";
    std::string bytes;
    // Lowest byte first: the far time gives 01 e4 4f 11, four zeros, then 01 for 2^64.
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(static_cast<uint8_t>(c.want >> (8 * i))));
    auto token = sqlite_generation_token(db);
    ASSERT_TRUE(token) << token.error().to_string();
    // "x:", index byte, 8 size bytes, then the 16 time bytes.
    EXPECT_EQ(token->substr(2 + 2 + 16, 32), to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), 16)) << c.sec;
  }
}

}  // namespace
}  // namespace quorl
