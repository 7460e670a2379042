/*
 * Tests that removing a tree deletes symbolic links themselves and leaves what they point to, both
 * for links inside the tree and for one given as its root.
 */
#include "fs/dir_listing.h"

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTreeNofollow, RemovesLinksAsEntriesNeverTheirTargets) {
  testing::TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  testing::write_file(outside / "keep.txt", "keep");
  const fs::path tree = tmp.path() / "tree";
  testing::write_file(tree / "a" / "b" / "file", "x");
  testing::make_symlink(outside, tree / "a" / "dir-link");
  testing::make_symlink(outside / "keep.txt", tree / "file-link");

  ASSERT_TRUE(remove_tree_nofollow(tree));
  // symlink_status looks at the entry itself; following it would make a leftover dangling link
  // look like a missing path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "keep");
  // A missing path is already removed; a link given as the root goes alone.
  EXPECT_TRUE(remove_tree_nofollow(tree));
  testing::make_symlink(outside, tree);
  ASSERT_TRUE(remove_tree_nofollow(tree));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

}  // namespace
}  // namespace quorl
