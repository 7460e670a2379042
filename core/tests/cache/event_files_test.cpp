/*
 * Checks reading and identifying event files by path: only regular files are accepted, and an
 * identity changes when the file is replaced. Each test works in its own temporary directory.
 */
#include "cache/event_files.h"

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace quorl {
namespace {

using testing::TempDir;

TEST(EventFiles, ReadsRegularFilesOnly) {
  TempDir tmp;
  testing::write_file(tmp / "empty", "");
  testing::write_file(tmp / "gen", "0123");
  auto empty = read_event_path(tmp / "empty");
  ASSERT_TRUE(empty) << empty.error().to_string();
  // An empty file is a valid result and differs from a missing one, which is an error.
  EXPECT_EQ(*empty, "");
  auto gen = read_event_path(tmp / "gen");
  ASSERT_TRUE(gen);
  EXPECT_EQ(*gen, "0123");

  auto missing = read_event_path(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

  // The target is a regular file, so the refusal shows that the link itself is examined and not
  // followed.
  testing::make_symlink(tmp / "gen", tmp / "link");
  std::filesystem::create_directory(tmp / "dir");
  for (const char* name : {"link", "dir"}) {
    auto refused = event_path_identity(tmp / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().to_string(), "event path is not a regular file: " + (tmp / name).string());
  }
}

TEST(EventFiles, IdentityTracksEveryChange) {
  TempDir tmp;
  testing::write_file(tmp / "f", "abc");
  auto before = event_path_identity(tmp / "f");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 3u);
  auto same = event_path_identity(tmp / "f");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *before);

  // Identical content moved into place: another inode.
  testing::write_file(tmp / "g", "abc");
  // Size and content stay the same, so a comparison of those alone would miss the replacement.
  std::filesystem::rename(tmp / "g", tmp / "f");
  auto replaced = event_path_identity(tmp / "f");
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *before);
}

TEST(EventFiles, TimesBeforeTheEpochAreRefused) {
  TempDir tmp;
  testing::write_file(tmp / "old", "x");
  // Where the file system cannot store such a time, there is nothing to check and the test is
  // skipped, not failed.
  if (!testing::set_mtime(tmp / "old", -10)) GTEST_SKIP() << "file system keeps no times before 1970";
  auto id = event_path_identity(tmp / "old");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), "event path predates the system epoch");
}

}  // namespace
}  // namespace quorl
