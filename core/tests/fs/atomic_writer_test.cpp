#include "fs/atomic_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_tree.h"

namespace quorl {
namespace {

using testing::read_file;
using testing::TempDir;

size_t entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFileWriter, PiecesAroundTheBufferSizeArriveInOrder) {
  TempDir dir;
  auto writer = AtomicFileWriter::create(dir / "a/b/rows.jsonl", 8);
  ASSERT_TRUE(writer) << writer.error().to_string();
  struct stat st {};
  ASSERT_EQ(::lstat(writer->temp_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string want;
  for (std::string_view piece : {"ab", "cdefgh", "i", "0123456789abcdef", "", "xy", "12345678"}) {
    ASSERT_TRUE(writer->write(piece));
    want += piece;
  }
  // Gathered pieces (more than one system call takes, empty ones among them)
  // follow what was buffered.
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i) pieces.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  ASSERT_TRUE(writer->write_pieces(pieces));
  for (const auto& p : pieces) want += p;
  ASSERT_TRUE(writer->write("tail"));
  want += "tail";
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/rows.jsonl"));  // nothing visible before the commit
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(read_file(dir / "a/b/rows.jsonl"), want);
  EXPECT_EQ(entries(dir / "a/b"), 1u);
}

TEST(AtomicFileWriter, DroppedOrFailedWritersLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  testing::write_file(dir / "rows.jsonl", "old");
  {
    auto writer = AtomicFileWriter::create(dir / "rows.jsonl", 4);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("new content"));
  }
  EXPECT_EQ(read_file(dir / "rows.jsonl"), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  testing::write_file(dir / "taken/x", "");
  auto writer = AtomicFileWriter::create(dir / "taken", 4);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write("bytes"));
  EXPECT_FALSE(writer->commit());
  EXPECT_EQ(entries(dir.path()), 2u);

  testing::write_file(dir / "file", "");
  auto below_file = AtomicFileWriter::create(dir / "file/rows.jsonl", 4);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().os_errno(), ENOTDIR);
}

// Ranges of another open file land between the buffered bytes, copied in the
// kernel from a file on the same file system and through a buffer from one on
// another (tmpfs, where there is one).
TEST(AtomicFileWriter, CopiedRangesFollowTheBufferedBytes) {
  TempDir dir;
  std::string source;
  for (int i = 0; source.size() < 600'000; ++i) source += std::to_string(i) + ";";
  std::vector<FileHandle> sources;
  testing::write_file(dir / "source", source);
  sources.emplace_back(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  std::string shm = "/dev/shm/quorl-test-XXXXXX";
  if (int fd = ::mkstemp(shm.data()); fd >= 0) {
    ::unlink(shm.c_str());
    ASSERT_EQ(::write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    sources.emplace_back(fd);
  }
  for (const FileHandle& in : sources) {
    ASSERT_TRUE(in);
    auto writer = AtomicFileWriter::create(dir / "out", 8);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("head"));
    ASSERT_TRUE(writer->copy_from(in.get(), 7, 590'000));  // more than one buffer's worth
    ASSERT_TRUE(writer->write("mid"));
    ASSERT_TRUE(writer->copy_from(in.get(), 0, 3));
    ASSERT_TRUE(writer->copy_from(in.get(), 3, 0));
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(read_file(dir / "out"), "head" + source.substr(7, 590'000) + "mid" + source.substr(0, 3));

    // A source that ends first fails and leaves the target as it was.
    auto short_source = AtomicFileWriter::create(dir / "out", 8);
    ASSERT_TRUE(short_source);
    const auto failed = short_source->copy_from(in.get(), source.size() - 10, 11);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "cannot copy into " + (dir / "out").string() + ": failed to fill whole buffer");
    EXPECT_EQ(failed.error().kind(), ErrorKind::unexpected_eof);
  }
  EXPECT_EQ(entries(dir.path()), 2u);
}

}  // namespace
}  // namespace quorl
