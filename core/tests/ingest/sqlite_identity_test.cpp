#include "ingest/sqlite_identity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_tree.h"

namespace quorl {
namespace {

using testing::TempDir;

void write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(SqliteIdentity, GenerationTokenCoversDatabaseAndNonEmptyWal) {
  TempDir dir;
  auto db = dir.path() / "a.db";
  write(db, std::string(5000, 'x'));
  auto only_db = sqlite_generation_token(db);
  ASSERT_TRUE(only_db) << only_db.error().to_string();
  EXPECT_EQ(only_db->size(), 72u);
  EXPECT_EQ(only_db->substr(0, 4), "x:00");

  write(sqlite_sidecar(db, "-wal"), "");
  EXPECT_EQ(*sqlite_generation_token(db), *only_db) << "an empty WAL counts as absent";

  write(sqlite_sidecar(db, "-wal"), "wal bytes");
  auto with_wal = sqlite_generation_token(db);
  ASSERT_TRUE(with_wal);
  EXPECT_EQ(with_wal->size(), 138u);
  EXPECT_EQ(with_wal->substr(0, 70), only_db->substr(0, 70)) << "same database record";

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
  stale.size += 1;
  auto changed = sqlite_stable_change_token(db, stale);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "SQLite file changed while reading its stable identity");
}

}  // namespace
}  // namespace quorl
