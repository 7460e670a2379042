/*
 * Checks how a build identifies itself as the writer of an ingest cache and how cache files are
 * opened and read. An identity is 20 lowercase hex characters, taken from the environment or
 * derived from the MD5 of the running executable, and the owner probe compares it with the one
 * stored in a base file's header. The read tests use real files in a temporary directory and keep
 * two outcomes apart: a missing file is a success that holds nothing, while a path that is not a
 * regular file is an error.
 */
#include "ingest_cache/writer_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bytes.h"
#include "fs/source_read.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/guarded_io.h"
#include "support/temp_tree.h"
#include "../support/scoped_env.h"

namespace quorl::ingest_cache {
namespace {

using namespace std::string_literals;
using quorl::testing::ScopedEnv;
using quorl::testing::TempDir;
using quorl::testing::write_bytes;

TEST(WriterBuildId, ParsesExactlyTwentyHexCharacters) {
  struct Case {
    std::string in;
    std::optional<std::string_view> want;
  };
  // Length is counted in bytes: the input ending in \xc3 has exactly 20, so that byte and not the
  // length gets it refused. Uppercase is accepted but stored as lowercase, so both spellings of an
  // id compare equal.
  for (const Case& c : std::initializer_list<Case>{
           {"0123456789abcdef0123", "0123456789abcdef0123"},
           {"0123456789ABCDEF0123", "0123456789abcdef0123"},
           {"0123456789abcdef012", std::nullopt},
           {"0123456789abcdef01234", std::nullopt},
           {"0123456789abcdeg0123", std::nullopt},
           {"0123456789abcdef012\xc3", std::nullopt},
           {"", std::nullopt},
       }) {
    auto id = WriterBuildId::parse(c.in);
    EXPECT_EQ(id ? std::optional<std::string_view>(id->as_str()) : std::nullopt, c.want) << c.in;
  }
  Md5Digest d{};
  // The digest runs a0, a1 up to af. The id takes the first ten of its 16 bytes, which give the 20
  // hex characters, and drops aa to af.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(WriterBuildId::from_digest(d).as_str(), "a0a1a2a3a4a5a6a7a8a9");
}

TEST(WriterBuildId, DomainsArePinned) {
  // The lengths 24 and 34 count the NUL that ends each domain. Built from the literal alone, the
  // view would stop before that NUL and the comparison would fail.
  EXPECT_EQ(WRITER_COMPOSITE_DOMAIN, std::string_view("quorl-runtime-writer-v1\0", 24));
  EXPECT_EQ(WRITER_FALLBACK_DOMAIN, std::string_view("quorl-cache-writer-fallback-id-v1\0", 34));
  // Values computed independently from the documented seeds.
  Md5Digest exe{};
  for (size_t i = 0; i < exe.size(); ++i) exe[i] = static_cast<uint8_t>(i);
  // A change in how the runtime id and the executable digest are combined changes this value, and
  // with it the identity that existing caches are matched against.
  EXPECT_EQ(composite_writer_build_id(*WriterBuildId::parse("0123456789abcdef0123"), exe).as_str(),
            "b992dc22f88d0a2c36a8");
  EXPECT_EQ(ENGINE_RELEASE_VERSION, "0.3.0");
  EXPECT_EQ(to_hex(fallback_seed_digest("cache source")), "81f4b7fec2b91b64d93c0fa928ef5082");
  EXPECT_NE(cache_module_source_text().find("QORLCB01"), std::string_view::npos);
}

TEST(WriterBuildId, ExecutableDigestIsTheRunningImage) {
  auto digest = direct_executable_digest();
  ASSERT_TRUE(digest);
  // On Linux /proc/self/exe links to the running image, so the expected digest comes from the
  // file's own bytes, whatever the working directory or the name used to start the test.
  EXPECT_EQ(*digest, md5(quorl::testing::read_file(std::filesystem::read_symlink("/proc/self/exe"))));
}

TEST(WriterBuildId, IdentitySourcesAndRefusals) {
  // Both variables are cleared before the fallback is taken, or an identity exported by the
  // calling shell would be captured in its place.
  ScopedEnv clear_a(RUNTIME_BUILD_ID_ENV, std::nullopt);
  ScopedEnv clear_b(PYTHON_RUNTIME_BUILD_ID_ENV, std::nullopt);
  const WriterBuildId fallback = WriterBuildId::current();
  ASSERT_TRUE(direct_executable_digest());
  EXPECT_EQ(fallback, WriterBuildId::from_digest(*direct_executable_digest()));
  const std::string runtime = "00112233445566778899";
  const std::string composite(
      composite_writer_build_id(*WriterBuildId::parse(runtime), *direct_executable_digest()).as_str());
  const std::string other = "ffffffffffffffffffff";

  struct Case {
    const char* name;
    std::optional<std::string> explicit_id;
    std::optional<std::string> python_id;
    std::string want_id;
    std::optional<std::string> want_refusal;
  };
  // Identity and refusal are separate answers. A well-formed explicit id is returned even when it
  // is refused, as with the twenty f's, while a malformed one gives way to the fallback. A runtime
  // id is not returned as it stands but combined with the executable digest.
  for (const Case& c : std::initializer_list<Case>{
           {"nothing set", std::nullopt, std::nullopt, std::string(fallback.as_str()), std::nullopt},
           {"explicit only, uppercase", "ABCDEF0123456789ABCD", std::nullopt, "abcdef0123456789abcd", std::nullopt},
           {"explicit of 19 characters", "0123456789abcdef012", std::nullopt, std::string(fallback.as_str()),
            "explicit writing-build identity is not exact 20-hex"},
           {"explicit matches composite", composite, runtime, composite, std::nullopt},
           {"explicit differs from composite", other, runtime, other,
            "explicit writing-build identity does not match the Python runtime and running ingest executable"},
           {"runtime only", std::nullopt, runtime, composite, std::nullopt},
           {"runtime malformed", std::nullopt, "xyz", std::string(fallback.as_str()),
            "Python runtime writing-build identity is not exact 20-hex"},
           {"runtime not Unicode", std::nullopt, "0011223344556677889\xff", std::string(fallback.as_str()),
            "Python runtime writing-build identity is not Unicode"},
           {"explicit valid, runtime malformed", other, "xyz", other,
            "Python runtime writing-build identity is not exact 20-hex"},
       }) {
    // Each row sets or clears both variables, and the answers must follow the environment at the
    // time of the call. A result remembered from the fallback lookup above would fail the later
    // rows.
    ScopedEnv a(RUNTIME_BUILD_ID_ENV, c.explicit_id);
    ScopedEnv b(PYTHON_RUNTIME_BUILD_ID_ENV, c.python_id);
    EXPECT_EQ(current_cache_writer_build_id(), c.want_id) << c.name;
    EXPECT_EQ(current_cache_writer_identity_refusal(), c.want_refusal) << c.name;
  }
}

// Lays out the header fields in stored order, starting with the version and a zero 64-bit field.
// The final resize brings the result to 20 bytes past BASE_HEADER_LEN, so an empty owner leaves
// zero bytes in its place and not a short file.
std::string base_prefix(uint32_t storage, std::string_view owner) {
  std::string b;
  put_u32(b, CACHE_VERSION);
  put_u64(b, 0);
  put_bytes(b, CACHE_BASE_MAGIC);
  put_u32(b, storage);
  put_bytes(b, owner);
  b.resize(BASE_HEADER_LEN + 20, '\0');
  return b;
}

TEST(CacheOwnerProbe, ClassifiesTheBaseHeader) {
  using K = CacheOwnerProbe::Kind;
  TempDir dir;
  const WriterBuildId me = *WriterBuildId::parse("0123456789abcdef0123");
  write_bytes(dir / "valid", base_prefix(4, me.as_str()));
  // The target is a valid base owned by this build, so the Unreadable result expected for the link
  // shows that the probe does not follow it.
  std::filesystem::create_symlink(dir / "valid", dir / "link");
  std::filesystem::create_directory(dir / "dir");
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: the path is prepared above or absent
    CacheOwnerProbe want;
  };
  // Without the magic, even an empty file is LegacyUnowned; with it, a header cut to 22 or 40
  // bytes is Malformed. Storage 2 and 3 carry no owner, storage 1 is Malformed even with a valid
  // one, and 9 passes because its owner parses.
  for (const Case& c : std::initializer_list<Case>{
           {"missing", std::nullopt, {K::Missing, ""}},
           {"valid", std::nullopt, {K::Current, "0123456789abcdef0123"}},
           {"link", std::nullopt, {K::Unreadable, ""}},
           {"dir", std::nullopt, {K::Unreadable, ""}},
           {"empty", "", {K::LegacyUnowned, ""}},
           {"bare payload", "\x16\0\0\0\x01\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0abcde"s, {K::LegacyUnowned, ""}},
           {"magic in 22 bytes", base_prefix(4, me.as_str()).substr(0, 22), {K::Malformed, ""}},
           {"storage 3", base_prefix(3, ""), {K::LegacyUnowned, ""}},
           {"storage 2", base_prefix(2, ""), {K::LegacyUnowned, ""}},
           {"storage 1", base_prefix(1, me.as_str()), {K::Malformed, ""}},
           {"storage 9, this build", base_prefix(9, me.as_str()), {K::Current, "0123456789abcdef0123"}},
           {"uppercase owner", base_prefix(4, "0123456789ABCDEF0123"), {K::Current, "0123456789abcdef0123"}},
           {"other owner", base_prefix(4, "ffffffffffffffffffff"), {K::Foreign, "ffffffffffffffffffff"}},
           {"owner with g", base_prefix(4, "g123456789abcdef0123"), {K::Malformed, ""}},
           {"owner cut short", base_prefix(4, me.as_str()).substr(0, 40), {K::Malformed, ""}},
       }) {
    // An empty string still writes a file, whereas nothing leaves the path untouched, which is how
    // "empty" and "missing" differ. Case names double as file names, so they must be distinct and
    // contain no slash.
    if (c.bytes) write_bytes(dir / c.name, *c.bytes);
    EXPECT_EQ(probe_cache_owner_for(dir / c.name, me), c.want) << c.name;
  }
}

TEST(GuardedReads, ReadOnlyRegularFilesNeverThroughLinks) {
  TempDir dir;
  write_bytes(dir / "f", "0123456789");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  ::mkfifo((dir / "fifo").c_str(), 0600);

  auto whole = read_regular_file(dir / "f");
  // The outer check is for an error and the inner one for presence, so both must hold before the
  // bytes can be reached with a double dereference.
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, "0123456789");
  auto prefix = read_regular_prefix(dir / "f", 4);
  ASSERT_TRUE(prefix && *prefix);
  EXPECT_EQ(**prefix, "0123");
  auto missing = read_regular_file(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Nothing ever writes to the FIFO, so a plain blocking open for reading would hang the test here
  // instead of returning the refusal.
  for (const char* name : {"link", "fifo"}) {
    auto r = read_regular_file(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "ingest cache path is not a regular file") << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input) << name;
    EXPECT_FALSE(open_regular_journal(dir / name)) << name;
  }

  auto journal = open_regular_journal(dir / "f");
  ASSERT_TRUE(journal);
  std::string head(3, '\0');
  ASSERT_TRUE(read_exact_at(journal->file.get(), 2, head));
  EXPECT_EQ(head, "234");
  std::string past(3, '\0');
  // Only one byte remains at offset 9 of the ten, so a request for three must fail as a whole and
  // not report a partial read.
  EXPECT_FALSE(read_exact_at(journal->file.get(), 9, past));
}

// The cache's base is mapped, not read: the bytes must be the file's, a
// replacement by rename must leave them as they were, and pinned bytes must
// outlive their owner.
TEST(GuardedReads, MappedFilesKeepTheGenerationTheyMapped) {
  TempDir dir;
  write_bytes(dir / "f", "0123456789");
  write_bytes(dir / "empty", "");
  std::filesystem::create_symlink(dir / "f", dir / "link");

  auto mapped = map_regular_file_snapshot(dir / "f");
  ASSERT_TRUE(mapped && *mapped);
  EXPECT_EQ((*mapped)->bytes.view(), "0123456789");
  EXPECT_EQ((*mapped)->meta.size, 10u);
  write_bytes(dir / "next", "abcdefghij");
  // The rename gives the name to a new file while the mapping still holds the old one. Rewriting
  // "f" in place could instead show through the mapping.
  std::filesystem::rename(dir / "next", dir / "f");
  EXPECT_EQ((*mapped)->bytes.view(), "0123456789");
  std::string_view pinned;
  {
    // The inner scope destroys the owner before the view is read, so the comparison below holds
    // only if pin keeps the bytes mapped beyond the owner's life.
    MappedBytes owner = std::move((*mapped)->bytes);
    pinned = std::move(owner).pin();
  }
  EXPECT_EQ(pinned, "0123456789");

  // mmap refuses a length of zero, so an empty file cannot be served by an ordinary mapping, yet
  // it must still count as present and allow pinning.
  auto empty = map_regular_file_snapshot(dir / "empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->bytes.view(), "");
  EXPECT_EQ(std::move((*empty)->bytes).pin(), "");

  auto missing = map_regular_file_snapshot(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The name "f" still leads to a regular file after the rename, so the refusal is due to the link
  // itself and not to a dangling target.
  auto link = map_regular_file_snapshot(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "ingest cache path is not a regular file");
}

TEST(GuardedReads, LargeFilesReadWholeInSlices) {
  TempDir dir;
  // Around the slice length: the plain read, one byte into a second slice,
  // and a last slice one byte short of full.
  for (uint64_t len : {PARALLEL_READ_SLICE, PARALLEL_READ_SLICE + 1, 3 * PARALLEL_READ_SLICE - 1}) {
    std::string bytes(static_cast<size_t>(len), '\0');
    uint64_t x = len;
    // Each byte is the top eight bits of a generator seeded with the length. With uniform content,
    // a slice that landed at the wrong offset would go unnoticed.
    for (char& c : bytes) c = static_cast<char>((x = x * 6364136223846793005u + 1442695040888963407u) >> 56);
    const auto path = dir / std::to_string(len);
    write_bytes(path, bytes);
    auto read = read_regular_file_snapshot(path);
    ASSERT_TRUE(read && *read) << len;
    EXPECT_EQ((*read)->meta.size, len);
    // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print both buffers on a
    // failure.
    EXPECT_TRUE((*read)->bytes == bytes) << len;
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
