/*
 * Runs three operations on real files in a temporary directory: comparing a file with given bytes,
 * reading a small file whole, and copying a file to a private snapshot. A missing file is an
 * ordinary answer to all three, not an error. A symbolic link is not followed by any of them, but
 * the comparison just answers false where the bounded read and the copy fail.
 */
#include "fs/regular_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_bytes;

TEST(FileHoldsBytes, OnlyAPlainFileWithExactlyTheseBytes) {
  TempDir dir;
  write_bytes(dir / "same", "snapshot");
  // Same length and different in the last byte, so the size alone cannot tell it from the wanted
  // bytes.
  write_bytes(dir / "other", "snapshoT");
  write_bytes(dir / "longer", "snapshot!");
  fs::create_symlink(dir / "same", dir / "link");
  fs::create_directory(dir / "directory");
  // No process writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{{"same", true},
                                                   {"other", false},
                                                   {"longer", false},
                                                   {"link", false},
                                                   {"directory", false},
                                                   {"fifo", false},
                                                   {"missing", false}}) {
    auto got = file_holds_bytes(dir / c.name, "snapshot");
    // Whatever stands at the path, a missing entry included, must give an answer; an error here
    // would be wrong even where false is wanted.
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  write_bytes(dir / "empty", "");
  EXPECT_EQ(file_holds_bytes(dir / "empty", ""), true);
  // Here a parent of the path is a regular file, which is reported as an error and not as false,
  // unlike a name that is simply missing.
  auto blocked = file_holds_bytes(dir / "same" / "below", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::not_a_directory);
}

TEST(FileHoldsBytes, ComparesLargeFilesToTheirLastByte) {
  TempDir dir;
  std::string bytes(700'000, 'a');
  // The letters run from 'a' to 'w', so the '!' put in below is sure to change the byte it
  // replaces. The period of 23 also keeps neighbouring power-of-two blocks from being alike, so
  // comparing the wrong block would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  write_bytes(dir / "same", bytes);
  std::string last = bytes, middle = bytes;
  last.back() = '!';
  middle[300'000] = '!';
  write_bytes(dir / "last", last);
  write_bytes(dir / "middle", middle);
  // Drops the first byte, leaving 699,999 bytes that match the original shifted by one.
  write_bytes(dir / "shorter", bytes.substr(1));
  for (const auto& [name, want] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"same", true}, {"last", false}, {"middle", false}, {"shorter", false}}) {
    auto got = file_holds_bytes(dir / name, bytes);
    ASSERT_TRUE(got) << name << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << name;
  }
}

TEST(ReadRegularFileBounded, ReadsSmallPlainFilesOnly) {
  TempDir dir;
  write_bytes(dir / "small", "published");
  // The bound is inclusive: 4096 bytes are read, and one more is an error, not a shortened result.
  write_bytes(dir / "limit", std::string(4096, 'x'));
  write_bytes(dir / "large", std::string(4097, 'x'));
  fs::create_symlink(dir / "small", dir / "link");
  struct Case {
    std::string_view name;
    // None with an empty error means the call succeeds and holds no value, which is the answer for
    // a missing file.
    std::optional<std::string> want;
    std::string error;  // when not empty
  };
  for (const Case& c : std::initializer_list<Case>{{"small", "published", ""},
                                                   {"limit", std::string(4096, 'x'), ""},
                                                   {"missing", std::nullopt, ""},
                                                   {"large", std::nullopt, "source exceeds 4096 bytes"},
                                                   {"link", std::nullopt, "source is not a plain regular file"}}) {
    auto got = read_regular_file_bounded(dir / c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CopyToPrivateSnapshot, CopiesIntoANewOwnerOnlyFile) {
  TempDir dir;
  std::string content = testing::patterned(300'000);
  write_bytes(dir / "live.db", content);
  auto copied = copy_to_private_snapshot(dir / "live.db", dir / "copy.db");
  ASSERT_TRUE(copied) << copied.error().to_string();
  // The value inside a successful result tells whether a copy was made: true here, false further
  // down for an absent source.
  EXPECT_TRUE(*copied);
  EXPECT_EQ(read_file(dir / "copy.db"), content);
  struct stat st;
  // lstat looks at the entry itself, so a link left at the destination would not pass for the copy
  // through its target's mode.
  ASSERT_EQ(::lstat((dir / "copy.db").c_str(), &st), 0);
  // The mask drops the file type bits; what is left must give read and write to the owner and
  // nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "live.db"), content) << "the source is untouched";

  // An existing destination is never overwritten.
  write_bytes(dir / "taken.db", "keep");
  auto taken = copy_to_private_snapshot(dir / "live.db", dir / "taken.db");
  ASSERT_FALSE(taken);
  // The destination must be new. The bytes checked next show that the failed call did not truncate
  // the file before noticing it.
  EXPECT_EQ(taken.error().kind(), ErrorKind::already_exists);
  EXPECT_EQ(read_file(dir / "taken.db"), "keep");

  // An absent source creates nothing.
  auto absent = copy_to_private_snapshot(dir / "missing.db", dir / "never.db");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(fs::exists(dir / "never.db"));

  // A link is refused before any destination exists.
  fs::create_symlink(dir / "live.db", dir / "link.db");
  auto linked = copy_to_private_snapshot(dir / "link.db", dir / "from-link.db");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), "source is not a plain regular file");
  // A refusal must leave no empty destination behind, since a later attempt at that name would
  // then fail as already existing.
  EXPECT_FALSE(fs::exists(dir / "from-link.db"));
}

}  // namespace
}  // namespace quorl
