/*
 * Tests the values by which a file's state is recognised: a token mixed from its change time,
 * times as nanoseconds since the epoch, and the identity record that combines size, times, device
 * and inode. The arithmetic is checked on fixed inputs first, then the record on real files with
 * chosen modification times.
 */
#include "fs/file_identity.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::set_mtime;
using testing::write_bytes;

TEST(MetadataChangeToken, RotatesTheSecondsAndMixesInTheNanoseconds) {
  struct Case {
    FileTime changed;
    uint64_t want;
  };
  // The seconds are rotated left by 17 bits and combined with the nanoseconds by exclusive or.
  // INT64_MIN has only bit 63 set, which moves to bit 16; -1 has all bits set, so rotation leaves
  // it unchanged.
  for (auto [changed, want] : std::initializer_list<Case>{
           {{0, 0}, 0},
           {{1, 0}, uint64_t{1} << 17},
           {{1, 5}, (uint64_t{1} << 17) ^ 5},
           // The top 17 bits of the seconds wrap round to the bottom.
           {{INT64_MIN, 0}, uint64_t{1} << 16},
           {{-1, 7}, ~uint64_t{0} ^ 7},
           {{1'700'000'000, 999'999'999}, (uint64_t{1'700'000'000} << 17) ^ 999'999'999},
       }) {
    EXPECT_EQ(metadata_change_value(changed), want) << changed.sec << "." << changed.nsec;
    FileMetadata m;
    m.changed = changed;
    EXPECT_EQ(metadata_change_token(m), ChangeToken::from_metadata(want));
  }
}

TEST(ChangeToken, EqualOnlyInTheSameFormAndPayload) {
  Sha256Digest a{};
  Sha256Digest b{};
  // The digests differ only in the last byte, so a comparison that stopped early would call them
  // equal.
  b[31] = 1;
  EXPECT_EQ(ChangeToken::from_metadata(5), ChangeToken::from_metadata(5));
  EXPECT_NE(ChangeToken::from_metadata(5), ChangeToken::from_metadata(6));
  EXPECT_EQ(ChangeToken::from_sha256(a), ChangeToken::from_sha256(a));
  EXPECT_NE(ChangeToken::from_sha256(a), ChangeToken::from_sha256(b));
  EXPECT_NE(ChangeToken::from_metadata(0), ChangeToken::from_sha256(a));
}

TEST(EpochNanos, FitsOnlyBetweenTheEpochAndTwoToTheSixtyFourth) {
  struct Case {
    FileTime t;
    std::optional<uint64_t> want;
  };
  // 18'446'744'073 seconds and 709'551'615 nanoseconds make exactly 2^64 - 1; one nanosecond more
  // no longer fits. A time just before the epoch has no value either.
  for (auto [t, want] : std::initializer_list<Case>{
           {{0, 0}, 0},
           {{1, 5}, 1'000'000'005},
           {{-1, 999'999'999}, std::nullopt},
           {{18'446'744'073, 709'551'615}, UINT64_MAX},
           {{18'446'744'073, 709'551'616}, std::nullopt},
           {{INT64_MAX, 0}, std::nullopt},
       }) {
    EXPECT_EQ(epoch_nanos(t), want) << t.sec << "." << t.nsec;
  }
}

TEST(RegularFileReaderIdentity, RecordsTheFileAsItsReaderSawIt) {
  TempDir dir;
  write_bytes(dir / "corpus.db", "0123456789");
  ASSERT_TRUE(set_mtime(dir / "corpus.db", 1'600'000'000, 250));
  // Read after set_mtime, because setting the modification time also updates the change time that
  // is compared below.
  auto seen = lstat_metadata(dir / "corpus.db");
  ASSERT_TRUE(seen);

  auto got = regular_file_reader_identity(dir / "corpus.db");
  ASSERT_TRUE(got && *got) << got.error().to_string();
  EXPECT_EQ(**got, (RegularFileReaderIdentity{10, 1'600'000'000'000'000'250, *epoch_nanos(seen->changed),
                                              seen->device, seen->inode}));

  auto missing = regular_file_reader_identity(dir / "gone");
  // A missing file is a success holding no identity, so callers must test both layers before
  // dereferencing.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  write_bytes(dir / "old", "x");
  // One day before the epoch cannot be expressed as unsigned nanoseconds, so the whole identity
  // fails with an error.
  ASSERT_TRUE(set_mtime(dir / "old", -86'400));
  auto old = regular_file_reader_identity(dir / "old");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), ErrorKind::invalid_data);
  EXPECT_EQ(old.error().to_string(), "file timestamp is outside proof range");
}

}  // namespace
}  // namespace quorl
