/*
 * Tests opening a directory without following a symbolic link in its place, and then working
 * through the open descriptor. One test goes through existing, created, linked and missing paths;
 * the other swaps a link in after the open and checks that writes still reach the directory first
 * opened. A second temporary directory serves as the link target and must stay untouched
 * throughout.
 */
#include "fs/dir_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <initializer_list>

#include "fs/state_files.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::tree_fingerprint;
using testing::write_bytes;

TEST(OpenDirNofollow, OpensOrCreatesADirectoryAndRefusesALinkInItsPlace) {
  TempDir tmp, outside;
  fs::create_directory(tmp / "real");
  write_bytes(tmp / "file", "x");
  fs::create_symlink(outside.path(), tmp / "link");
  const std::string link_refusal =
      (tmp / "link").string() + " is a symbolic link; links inside the data directory are not followed";
  struct Case {
    fs::path dir;
    // Without a mode only an existing directory opens; with one, missing levels are created, as
    // "made/below" shows with two.
    std::optional<mode_t> create;
    std::string error;  // empty: opens
  };
  for (const Case& c : std::initializer_list<Case>{
           {tmp / "real", std::nullopt, ""},
           {tmp / "real/", std::nullopt, ""},
           {tmp / "made" / "below", 0700, ""},
           {tmp / "link", std::nullopt, link_refusal},
           {tmp / "link", 0700, link_refusal},
           {tmp / "file", std::nullopt, "cannot open directory " + (tmp / "file").string() + ": " + os_error_text(ENOTDIR)},
           {tmp / "gone", std::nullopt, "cannot open directory " + (tmp / "gone").string() + ": " + os_error_text(ENOENT)},
       }) {
    SCOPED_TRACE(c.dir.string());
    // Comparing the fingerprint before and after shows that a refused link was not used to create
    // anything in its target.
    const std::string before = tree_fingerprint(outside.path());
    auto got = open_dir_nofollow(c.dir, c.create);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      struct stat st;
      ASSERT_EQ(::fstat(got->fd.get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_TRUE(check_dir_unmoved(*got));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
    EXPECT_EQ(tree_fingerprint(outside.path()), before);
  }
  struct stat made;
  ASSERT_EQ(::stat((tmp / "made" / "below").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0077, 0u);
  // The failed open without a mode must not have created the directory, so a second try still
  // reports it as not found.
  EXPECT_EQ(open_dir_nofollow(tmp / "gone").error().kind(), ErrorKind::not_found);
}

// Work through the descriptor stays in the directory that was opened, even
// when a link takes its place meanwhile; the swap itself is seen.
TEST(OpenDirNofollow, WritesGoThroughTheDirectoryOpenedNotThroughALinkSwappedIn) {
  TempDir tmp, outside;
  fs::create_directory(tmp / "events");
  auto dir = open_dir_nofollow(tmp / "events");
  ASSERT_TRUE(dir) << dir.error().to_string();
  // The order matters: the descriptor is already open, so it follows the directory to "moved",
  // while the old name now leads outside.
  fs::rename(tmp / "events", tmp / "moved");
  fs::create_symlink(outside.path(), tmp / "events");

  auto unmoved = check_dir_unmoved(*dir);
  ASSERT_FALSE(unmoved);
  EXPECT_EQ(unmoved.error().to_string(), (tmp / "events").string() + " was replaced while it was in use");
  // The write succeeds although the check above failed, because it is relative to the descriptor.
  // A caller that cares about the swap has to call check_dir_unmoved itself.
  ASSERT_TRUE(write_file_atomically_in(*dir, ".generation", "g"));
  EXPECT_EQ(read_file(tmp / "moved" / ".generation"), "g");
  EXPECT_TRUE(testing::dir_entries(outside.path()).empty());
  auto nested = open_dir_nofollow_at(*dir, "staging", 0700);
  ASSERT_TRUE(nested) << nested.error().to_string();
  // The reported path is still built from the name used at opening, although the new directory
  // really lies under "moved".
  EXPECT_EQ(nested->path, tmp / "events" / "staging");
  EXPECT_TRUE(fs::is_directory(tmp / "moved" / "staging"));
  EXPECT_TRUE(testing::dir_entries(outside.path()).empty());
}

}  // namespace
}  // namespace quorl
