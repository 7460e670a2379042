/*
 * Puts the source readers in front of files that are absent, plain, of another kind, too large or
 * changed midway, and checks the kind and text of the errors they give. The race tests take a read
 * apart: lstat_metadata records what the caller saw, a mutation alters the path, and either the
 * checked open or the recheck after it must notice. Order matters there, because the metadata must
 * be taken before the change. The remaining tests cover head and tail windows, gzip inflation,
 * metadata comparison and positioned reads.
 */
#include "fs/source_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <initializer_list>

#include "fs/state_files.h"
#include "support/gzip.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::append_bytes;
using testing::gzip;
using testing::patterned;
using testing::TempDir;
using testing::set_mtime;
using testing::write_bytes;

const std::string NOT_PLAIN = "source is not a plain regular file";

// Every reader takes the same view of what lies at a path: nothing (absent),
// a plain regular file (read), or anything else (refused without following).
TEST(SafeReaders, AgreeOnWhatIsAPlainRegularFile) {
  TempDir dir;
  write_bytes(dir / "target", "payload");
  struct Case {
    std::string_view name;
    // Builds the entry when the loop reaches the case and returns its path, so a case can rely on
    // "target" existing but not on entries made by later cases.
    std::function<fs::path()> make;
    enum { absent, read, refused } want;
    // The defaults suit the refused cases; the path below a regular file overrides both, as there
    // the system's own error comes through.
    ErrorKind kind = ErrorKind::invalid_input;
    std::string message = NOT_PLAIN;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return dir / "missing"; }, Case::absent},
      {"regular", [&] { return dir / "target"; }, Case::read},
      {"symlink to a regular file",
       [&] {
         fs::create_symlink(dir / "target", dir / "link");
         return dir / "link";
       },
       Case::refused},
      {"dangling symlink",
       [&] {
         fs::create_symlink(dir / "nowhere", dir / "dangling");
         return dir / "dangling";
       },
       Case::refused},
      {"directory",
       [&] {
         fs::create_directory(dir / "sub");
         return dir / "sub";
       },
       Case::refused},
      // A FIFO with no writer would block a plain open forever.
      {"fifo",
       [&] {
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         return dir / "fifo";
       },
       Case::refused},
      {"below a regular file", [&] { return dir / "target" / "x"; }, Case::refused, ErrorKind::not_a_directory,
       "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();

    // The same path goes through four readers in turn. The limits of 1024 and 64 are well above
    // the 7 bytes of "payload", so size plays no part in the outcome.
    auto whole = read_regular_source(path, 1024);
    auto edges = read_plain_file_checked(path, 64);
    auto guarded = read_file_guarded(path, 1024);
    auto identity = regular_file_reader_identity(path);
    switch (c.want) {
      case Case::absent:
        ASSERT_TRUE(whole && edges && guarded && identity);
        // Absence has two layers: the outer result succeeds and the optional inside it is empty.
        EXPECT_FALSE(*whole || *edges || *guarded || *identity);
        break;
      case Case::read:
        ASSERT_TRUE(whole && edges && guarded && identity);
        EXPECT_EQ(whole->value(), "payload");
        // With an edge of 64 the head window covers the whole file.
        EXPECT_EQ((*edges)->head, "payload");
        EXPECT_EQ(guarded->value(), "payload");
        EXPECT_EQ((*identity)->len, 7u);
        break;
      case Case::refused:
        // False only if all four failed, which makes it valid to take the error of each one below.
        ASSERT_FALSE(whole || edges || guarded || identity);
        for (const Error* e : {&whole.error(), &edges.error(), &guarded.error(), &identity.error()}) {
          EXPECT_EQ(e->kind(), c.kind);
          EXPECT_EQ(e->to_string(), c.message);
        }
        break;
    }
  }
}

TEST(ReadRegularSource, ComparesTheLimitWithTheSizeBeforeReading) {
  TempDir dir;
  struct Case {
    size_t size;
    uint64_t limit;
    bool fits;
  };
  // The limit is inclusive: 10 bytes fit a limit of 10 and 11 do not, and an empty file fits a
  // limit of 0.
  for (auto [size, limit, fits] : std::initializer_list<Case>{
           {0, 0, true}, {10, 10, true}, {11, 10, false}, {70'000, 70'000, true}, {70'001, 70'000, false}}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    write_bytes(dir / "f", content);
    auto got = read_regular_source(dir / "f", limit);
    if (fits) {
      ASSERT_TRUE(got && *got) << got.error().to_string();
      EXPECT_EQ(**got, content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::invalid_data);
      // The message names the limit, not the size of the file: 11 bytes against 10 gives "source
      // exceeds 10 bytes".
      EXPECT_EQ(got.error().message(), "source exceeds " + std::to_string(limit) + " bytes");
    }
  }
}

// What can happen to a file between the caller's stat and the open, or
// between the open and the end of the read.
struct Mutation {
  std::string_view name;
  void (*apply)(const fs::path& file);
  // Growing and touching leave the same file in place with at least its old size, so they pass the
  // light check though the strict one refuses them.
  bool light_check_passes;  // check_source_unchanged only minds shrinking and replacement
};

// The mutations expect a file holding the ten bytes "0123456789". Those that put a regular file or
// a link in its place use the same ten bytes, so neither size nor content gives the swap away.
const Mutation MUTATIONS[] = {
    {"grow", [](const fs::path& p) { append_bytes(p, "more"); }, true},
    {"shrink", [](const fs::path& p) { fs::resize_file(p, 3); }, false},
    {"touch", [](const fs::path& p) { ASSERT_TRUE(set_mtime(p, 1'000'000'000)); }, true},
    {"replace by rename",
     [](const fs::path& p) {
       // The new file is written beside the old one and renamed over it, so the path goes straight
       // to another inode without a moment when it is missing.
       write_bytes(p.parent_path() / "other", "0123456789");
       fs::rename(p.parent_path() / "other", p);
     },
     false},
    {"symlink",
     [](const fs::path& p) {
       // The link leads to a regular file with equal bytes; a reader that followed it would find
       // nothing odd about the content.
       write_bytes(p.parent_path() / "copy", "0123456789");
       fs::remove(p);
       fs::create_symlink(p.parent_path() / "copy", p);
     },
     false},
    {"fifo",
     [](const fs::path& p) {
       fs::remove(p);
       // Opening this pipe for plain reading would block, so the open has to notice the change
       // without waiting for a writer. The assertion returns from the lambda alone, not from the
       // test that called it.
       ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
     },
     false},
    {"directory",
     [](const fs::path& p) {
       fs::remove(p);
       fs::create_directory(p);
     },
     false},
};

TEST(SourceRaces, ChangeBetweenStatAndOpenIsRefused) {
  for (const Mutation& m : MUTATIONS) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const fs::path path = dir / "f";
    write_bytes(path, "0123456789");
    // The caller's view before the change, against which the later calls judge the file.
    auto seen = lstat_metadata(path);
    ASSERT_TRUE(seen);
    m.apply(path);

    // The mutation is already done, so both calls meet the changed path. Even growth and a new
    // modification time are refused here, since the file must be exactly the one that was seen.
    auto opened = open_regular_checked(path, *seen);
    auto bounded = read_source_bounded(path, 1024, *seen);
    ASSERT_FALSE(opened || bounded);
    for (const Error* e : {&opened.error(), &bounded.error()}) {
      EXPECT_EQ(e->kind(), ErrorKind::invalid_data);
      EXPECT_EQ(e->to_string(), "source changed while opening");
    }
  }
}

TEST(SourceRaces, ChangeDuringTheReadIsCaughtByTheRecheck) {
  for (const Mutation& m : MUTATIONS) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    const fs::path path = dir / "f";
    write_bytes(path, "0123456789");
    auto seen = lstat_metadata(path);
    ASSERT_TRUE(seen);
    // The file is opened before the mutation. The handle keeps pointing to the old inode even when
    // the path is later removed or renamed over, so reads through it would still succeed.
    auto file = open_regular_checked(path, *seen);
    ASSERT_TRUE(file) << file.error().to_string();
    m.apply(path);

    // Takes the path, the open handle and the first metadata together: the handle alone would miss
    // a replacement at the path, because it still refers to the old file.
    auto strict = recheck_regular_identity(path, file->handle.get(), *seen);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(strict.error().to_string(), "source changed while reading");

    // Gets just the old size and not the times: ten bytes grown to fourteen pass, ten cut to three
    // do not.
    auto light = check_source_unchanged(path, file->handle.get(), seen->size);
    EXPECT_EQ(light.has_value(), m.light_check_passes);
    if (!light) {
      EXPECT_EQ(light.error().to_string(), "source changed while reading");
    }
  }
}

TEST(SourceRaces, VanishedBeforeTheOpenIsNotFound) {
  TempDir dir;
  write_bytes(dir / "f", "x");
  auto seen = lstat_metadata(dir / "f");
  ASSERT_TRUE(seen);
  fs::remove(dir / "f");
  auto got = read_source_bounded(dir / "f", 10, *seen);
  ASSERT_FALSE(got);
  // Here the caller has already seen the file, so its absence is an error, while
  // read_regular_source answers a missing path with an empty optional.
  EXPECT_EQ(got.error().kind(), ErrorKind::not_found);
}

// A sysfs attribute claims 4096 bytes and holds fewer: to a reader it looks
// exactly like a file truncated between the stat and the read.
TEST(SourceRaces, FewerBytesThanTheSizeIsAShrink) {
  const fs::path path = "/sys/kernel/mm/transparent_hugepage/enabled";
  auto seen = lstat_metadata(path);
  // The test depends on the kernel offering this attribute with a claimed size of 4096, so it is
  // skipped on systems where that does not hold.
  if (!seen || !seen->is_regular() || seen->size != 4096) GTEST_SKIP() << "no sysfs attribute to read";

  // The limit of 1,048,576 is far above the claimed 4096, so the size check passes and the
  // shortage appears during the read itself.
  auto whole = read_regular_source(path, 1 << 20);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), ErrorKind::invalid_data);
  EXPECT_EQ(whole.error().to_string(), "source shrank while reading");

  // The same shortage has its own wording in each reader, and the edge reader below also gives
  // another error kind.
  auto bounded = read_source_bounded(path, 1 << 20, *seen);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().to_string(), "source length changed while reading");

  // An edge as large as the claimed size makes the head window ask for 4096 bytes, more than the
  // attribute delivers.
  auto edges = read_plain_file_checked(path, 4096);
  ASSERT_FALSE(edges);
  EXPECT_EQ(edges.error().kind(), ErrorKind::unexpected_eof);
  EXPECT_EQ(edges.error().to_string(), "failed to fill whole buffer");
}

TEST(ReadSourceBounded, ReturnsTheBytesBoundToTheCallersIdentity) {
  TempDir dir;
  write_bytes(dir / "f", "hello");
  // Set after the write, which would itself move the time, and before the metadata is taken, so
  // that the caller's view includes it.
  ASSERT_TRUE(set_mtime(dir / "f", 1'500'000'000, 123));
  auto seen = lstat_metadata(dir / "f");
  ASSERT_TRUE(seen);

  // The limit equals the size, the largest file it still lets through.
  auto got = read_source_bounded(dir / "f", 5, *seen);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bytes, "hello");
  EXPECT_EQ(got->len, 5u);
  EXPECT_EQ(got->modified, (FileTime{1'500'000'000, 123}));

  // The size is judged from the caller's metadata before anything is opened:
  // even a path that no longer exists reports the limit.
  fs::remove(dir / "f");
  // If the open came first, the removed file would give not_found; the limit error shows that the
  // size check precedes it.
  auto big = read_source_bounded(dir / "f", 4, *seen);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::invalid_data);
  EXPECT_EQ(big.error().to_string(), "source exceeds 4 bytes");
}

TEST(ReadPlainFileChecked, ReadsHeadAndTailWindows) {
  TempDir dir;
  struct Case {
    size_t size;
    uint64_t edge;
    // The tail is the last `edge` bytes and may overlap the head: 513 bytes with an edge of 512
    // give a tail from offset 1. It stays empty when the head already covers the file, as with 512
    // bytes and the same edge.
    size_t head_len, tail_from, tail_len;
  };
  for (auto c : std::initializer_list<Case>{
           {0, 4096, 0, 0, 0},
           {5000, 4096, 4096, 904, 4096},
           {5000, 0, 0, 0, 0},
           {512, 512, 512, 0, 0},
           {513, 512, 512, 1, 512},
           {100, 64, 64, 36, 64},
           {100, 28, 28, 72, 28},  // more than a short string holds, less than twice that
           {10, 64, 10, 0, 0},
       }) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, edge " << c.edge);
    const std::string content = patterned(c.size);
    write_bytes(dir / "f", content);
    ASSERT_TRUE(set_mtime(dir / "f", 1'700'000'000, 42));
    // Taken after the time is set and before the read, as the change token of the result is
    // compared with one made from this metadata.
    auto seen = lstat_metadata(dir / "f");
    ASSERT_TRUE(seen);

    auto got = read_plain_file_checked(dir / "f", c.edge);
    ASSERT_TRUE(got && *got);
    const FileEdges& e = **got;
    EXPECT_EQ(e.head, content.substr(0, c.head_len));
    EXPECT_EQ(e.tail, content.substr(c.tail_from, c.tail_len));
    EXPECT_EQ(e.len, c.size);
    EXPECT_EQ(e.modified, (FileTime{1'700'000'000, 42}));
    EXPECT_EQ(e.change_token, metadata_change_token(*seen));
    EXPECT_EQ(e.change_token.form, ChangeToken::Form::Metadata);
  }
}

TEST(DecompressGzip, InflatesEveryMemberWithinTheLimit) {
  const std::string text = "{\"a\":1}\n{\"b\":2}\n";
  const std::string one = gzip(text);
  std::string bad_crc = one;
  // A gzip member ends with a four-byte checksum and a four-byte length. The sixth byte from the
  // end lies in the checksum, so the data still inflates and just the final check fails.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  struct Case {
    std::string_view name;
    std::string input;
    uint64_t limit;
    std::optional<std::string> want;  // none: fails with `kind`
    ErrorKind kind = ErrorKind::invalid_data;
    // When left empty, only the kind of the failure is checked, as for garbage after a member.
    std::string message = {};
  };
  // The text is 16 bytes, so a limit of 16 passes and 15 fails. The limit applies to the output:
  // the megabyte of zeros packs small but is refused at 1000 bytes. Members that follow one
  // another are joined into one text, and trailing bytes that form no member fail the whole input.
  for (const Case& c : std::initializer_list<Case>{
           {"one member", one, 1024, text},
           {"two members", one + gzip("tail\n"), 1024, text + "tail\n"},
           {"empty member", gzip(""), 0, ""},
           {"exactly the limit", one, text.size(), text},
           {"one byte over", one, text.size() - 1, std::nullopt, ErrorKind::invalid_data,
            "decompressed source exceeds " + std::to_string(text.size() - 1) + " bytes"},
           {"bomb", gzip(std::string(1 << 20, '\0')), 1000, std::nullopt, ErrorKind::invalid_data,
            "decompressed source exceeds 1000 bytes"},
           {"not gzip", "plain text\n", 1024, std::nullopt, ErrorKind::invalid_data, "incorrect header check"},
           {"truncated", one.substr(0, one.size() - 4), 1024, std::nullopt, ErrorKind::unexpected_eof,
            "gzip stream ends early"},
           {"empty input", "", 1024, std::nullopt, ErrorKind::unexpected_eof, "gzip stream ends early"},
           {"bad checksum", bad_crc, 1024, std::nullopt, ErrorKind::invalid_data, "incorrect data check"},
           {"garbage after a member", one + "junk", 1024, std::nullopt, ErrorKind::invalid_data},
       }) {
    SCOPED_TRACE(c.name);
    auto got = decompress_gzip(c.input, c.limit);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().to_string(), c.message);
      }
    }
  }
}

TEST(SameSourceMetadata, ComparesIdentityWithInvalidTimesAlike) {
  FileMetadata base;
  base.device = 1;
  base.inode = 2;
  base.size = 3;
  base.modified = {10, 20};
  base.changed = {30, 40};
  FileMetadata bad_time = base;
  // One past the largest valid nanosecond value, 999,999,999; the other copy below is out of range
  // by a different amount.
  bad_time.modified.nsec = 1'000'000'000;
  FileMetadata other_bad_time = base;
  other_bad_time.modified.nsec = 2'000'000'000;
  struct Case {
    std::string_view name;
    std::function<void(FileMetadata&)> change;
    bool same;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"identical", [](FileMetadata&) {}, true},
           {"mode differs", [](FileMetadata& m) { m.mode = S_IFIFO; }, true},
           {"device", [](FileMetadata& m) { m.device++; }, false},
           {"inode", [](FileMetadata& m) { m.inode++; }, false},
           {"size", [](FileMetadata& m) { m.size++; }, false},
           {"modified seconds", [](FileMetadata& m) { m.modified.sec++; }, false},
           {"modified nanoseconds", [](FileMetadata& m) { m.modified.nsec++; }, false},
           {"modified invalid on one side", [](FileMetadata& m) { m.modified.nsec = 1'000'000'000; }, false},
           {"changed seconds", [](FileMetadata& m) { m.changed.sec++; }, false},
           {"changed nanoseconds", [](FileMetadata& m) { m.changed.nsec++; }, false},
       }) {
    // A fresh copy for each case, so that one difference is tested at a time.
    FileMetadata m = base;
    c.change(m);
    EXPECT_EQ(same_source_metadata(base, m), c.same) << c.name;
  }
  // Two invalid times count as equal even though their raw values differ, while same_identity
  // tells them apart; one function cannot stand in for the other.
  EXPECT_TRUE(same_source_metadata(bad_time, other_bad_time));
  EXPECT_FALSE(same_identity(bad_time, other_bad_time));
}

TEST(SafeReaders, OpenNoFollowAndPositionedReads) {
  TempDir dir;
  write_bytes(dir / "f", "0123456789");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  // The link is refused under both kinds of access, with the error a changed source gives, while a
  // missing file stays not_found.
  for (OpenAccess access : {OpenAccess::read, OpenAccess::read_write}) {
    auto link = open_no_follow(dir / "link", access);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "source changed while opening");
    EXPECT_EQ(link.error().kind(), ErrorKind::invalid_data);
    auto missing = open_no_follow(dir / "none", access);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  }
  auto file = open_no_follow(dir / "f", OpenAccess::read_write);
  ASSERT_TRUE(file);
  std::string mid(4, '\0');
  // The length of the string sets how many bytes are read: four from offset 3.
  ASSERT_TRUE(read_exact_at(file->get(), 3, mid));
  EXPECT_EQ(mid, "3456");
  std::string buf(16, '\0');
  // The buffer is larger than the file, so reaching the end is a success here and the returned
  // count, 10, tells how much of it is filled.
  auto got = read_up_to(file->get(), buf.data(), buf.size());  // the offset was not moved
  ASSERT_TRUE(got);
  EXPECT_EQ(buf.substr(0, *got), "0123456789");
  std::string past(2, '\0');
  // Offset 9 has one byte left and two are asked for; unlike read_up_to, an exact read fails
  // instead of returning the part it could get.
  auto short_read = read_exact_at(file->get(), 9, past);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), ErrorKind::unexpected_eof);
}

}  // namespace
}  // namespace quorl
