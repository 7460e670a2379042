/*
 * Runs the engine's semantic-q8-build command on small hand-made inputs and checks the exit
 * status, both output streams and the files left on disk. The fixture writes a matrix, its
 * description and the group labels into a temporary directory; a test may overwrite any of them
 * before it calls build, which passes the same three paths each time. Expected bytes and checksums
 * are worked out here, so the engine is not compared with itself. The tests cover a good run and
 * its repeat, refused input, input that changes during a run, and the rules on where output may
 * go.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "engine_run.h"
#include "json/reader.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

const std::string GENERATION = "00112233445566778899AABBCCDDEEFF";

// 64-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^64. The
// loop variable is unsigned char because a sign-extended byte of 0x80 or more would also flip the
// upper bits of the hash. Empty input returns the starting constant, which is what the 64-byte
// artifact of the "no rows" case must store.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Zero-padded lower-case hex, so 10 becomes 000000000000000a; the buffer holds 16 digits and the
// terminator.
std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The size is passed in and not derived from dim and rows, so that a case can make them disagree:
// meta_json(4, 1, 20) claims 20 bytes where one row of four floats takes 16.
std::string meta_json(uint32_t dim, uint64_t rows, uint64_t size, uint32_t version = 1,
                      const std::string& generation = GENERATION) {
  return R"({"model":"any","dim":)" + std::to_string(dim) + R"(,"commit":{"version":)" + std::to_string(version) +
         R"(,"generation":")" + generation + R"(","rows":)" + std::to_string(rows) + R"(,"matrix":{"size":)" +
         std::to_string(size) + "}}}";
}

// Copies the floats in the host's byte order, four bytes each, with no header.
std::string f32(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Every file in the output directory is a complete q8 file whose payload
// matches its checksum: no temporary and no half-made file is left behind.
void expect_only_intact_files(const fs::path& dir) {
  for (const auto& name : dir_entries(dir)) {
    EXPECT_FALSE(name.starts_with(".")) << "temporary file left: " << name;
    std::string bytes = read_file(dir / name);
    // The checksum at offset 48 and the count at offset 12 lie inside the 64-byte header. A
    // shorter file has to end the helper here, or the copies below would read past its end.
    ASSERT_GE(bytes.size(), 64u) << name;
    uint64_t stored;
    std::memcpy(&stored, bytes.data() + 48, 8);
    EXPECT_EQ(stored, fnv1a64(std::string_view(bytes).substr(64))) << name;
    uint32_t count;
    std::memcpy(&count, bytes.data() + 12, 4);
    EXPECT_NE(count, 0u) << name << ": flags or group count";
  }
}

// Each test gets its own input directory and its own data directory. They are separate trees, so
// output under dir_ is outside QUORL_DATA_DIR unless a test chooses otherwise.
class Q8BuildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three rows of four values; the second one is all zero.
    write_file(dir_ / "m.f32", f32({62.5f, -62.5f, 127.0f, 0.0f, 0, 0, 0, 0, 1.0f, 2.0f, 3.0f, 4.0f}));
    // Three rows of four floats: 3 * 4 * 4 = 48 bytes, which must equal the size of m.f32.
    write_file(dir_ / "meta.json", meta_json(4, 3, 48));
    // The labels mix LF and CRLF, and the last line has no line end but still has to count as the
    // third row.
    write_file(dir_ / "groups.txt", "b\na\r\nb");
  }

  // The options are taken by value, so adding the data directory does not change the caller's
  // object and a test can pass the same one to several runs.
  EngineRun build(const fs::path& out, EngineOptions options = {}, const EngineInput& input = {}) {
    options.env.emplace("QUORL_DATA_DIR", data_.path().string());
    std::vector<std::string> args{"semantic-q8-build", "--embeddings", (dir_ / "m.f32").string(),
                                  "--meta",            (dir_ / "meta.json").string(),
                                  "--groups",          (dir_ / "groups.txt").string(),
                                  "--output-dir",      out.string()};
    return run_engine(args, options, input);
  }

  TempDir dir_;
  TempDir data_;
};

TEST_F(Q8BuildProcess, PrintsItsSummaryAndReusesBothFilesTheSecondTime) {
  const fs::path out = dir_ / "out" / "nested";  // created with its parent
  EngineRun first = build(out);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  ASSERT_TRUE(first.out.ends_with("}\n"));

  json::Parser parser;
  auto doc = parser.parse(first.out);
  ASSERT_TRUE(doc) << first.out;
  std::vector<std::string> keys;
  for (json::Member m : doc->members()) keys.emplace_back(m.name());
  // The vectors are compared in order, so this fixes the sequence of the keys as well as their
  // names; a new key has to be added at its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"artifact", "artifact_size", "checksum", "dim", "f32_generation",
                                            "group_artifact", "group_artifact_size", "group_checksum",
                                            "group_count", "group_version", "rows", "score_kind", "version"}));
  auto text = [&](const char* key) { return std::string(*doc->find(key)->get_string()); };
  auto number = [&](const char* key) { return *doc->find(key)->get_u64(); };

  const std::string artifact = read_file(text("artifact"));
  EXPECT_TRUE(text("artifact").starts_with(out.string() + "/embeddings." + GENERATION + "."));
  EXPECT_TRUE(text("artifact").ends_with(".q8"));
  // Each record is a 4-byte inverse norm followed by one byte per value: 64 + 3 * (4 + 4) = 88.
  EXPECT_EQ(number("artifact_size"), 64u + 3 * 8);
  EXPECT_EQ(artifact.size(), number("artifact_size"));
  EXPECT_EQ(text("checksum"), hex16(fnv1a64(artifact.substr(64))));
  // Row 0 quantises to 63, -63, 127, 0 behind its inverse norm.
  EXPECT_EQ(artifact.substr(68, 4), std::string("\x3f\xc1\x7f\x00", 4));
  float inv;
  std::memcpy(&inv, artifact.data() + 64, 4);
  // The row's largest magnitude is 127, so its scale is 1 and 62.5 rounds away from zero to 63.
  // The squares add up to 3969 + 3969 + 16129 = 24067. The inverse norm comes from these rounded
  // values, not from the floats.
  EXPECT_EQ(inv, 1.0f / std::sqrt(24067.0f));
  EXPECT_EQ(number("dim"), 4u);
  EXPECT_EQ(text("f32_generation"), GENERATION);
  const std::string groups = read_file(text("group_artifact"));
  // Ids are given in order of first appearance: b, a, b becomes 0, 1, 0, each a little-endian
  // 32-bit integer. Sorting the labels would give 1, 0, 1.
  EXPECT_EQ(groups.substr(64), std::string("\0\0\0\0\1\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(number("group_artifact_size"), groups.size());
  EXPECT_EQ(text("group_checksum"), hex16(fnv1a64(groups.substr(64))));
  EXPECT_TRUE(text("group_artifact").starts_with(out.string() + "/groups." + GENERATION + "." + text("group_checksum") + "."));
  EXPECT_TRUE(text("group_artifact").ends_with(".q8g"));
  EXPECT_EQ(number("group_count"), 2u);
  EXPECT_EQ(number("group_version"), 1u);
  EXPECT_EQ(number("rows"), 3u);
  EXPECT_EQ(text("score_kind"), "cosine-q8-v1");
  EXPECT_EQ(number("version"), 1u);

  const auto files = dir_entries(out);
  EXPECT_EQ(files.size(), 2u);
  // The same summary means the same two paths, and the unchanged listing shows that the repeat
  // added no file under another name.
  EngineRun second = build(out);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(dir_entries(out), files);
}

TEST_F(Q8BuildProcess, RelativeOutputDirectoryGivesRelativePaths) {
  EngineInput input;
  input.cwd = dir_.path();
  EngineRun run = build("rel/out", {}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with(R"({"artifact":"rel/out/embeddings.)")) << run.out;
  EXPECT_NE(run.out.find(R"("group_artifact":"rel/out/groups.)"), std::string::npos) << run.out;
}

TEST_F(Q8BuildProcess, RefusalsLeaveNoTemporaryAndNoInvalidFile) {
  struct Case {
    const char* name;
    std::string matrix;
    std::string meta;
    std::string groups;
    const char* err;
  };
  // The NaN is in the second row, so the failure comes after a good first row.
  const std::string nan_matrix = f32({1, 2, 3, 4, 5, 6, std::nanf(""), 8});
  // Where a case breaks two rules, the expected text fixes which is reported: version 2 wins over
  // the generation "zz". In "overflow" the dimension 16384 is still accepted, but 16384 * 2^50 * 4
  // is 2^66 and does not fit 64 bits.
  const Case cases[] = {
      {"NaN", nan_matrix, meta_json(4, 2, 32), "a\nb\n", "Error: embedding contains a non-finite value\n"},
      {"no rows", "", meta_json(4, 0, 0), "", "Error: q8 group map header is invalid\n"},
      {"matrix one byte longer", f32({1, 2, 3, 4}) + "x", meta_json(4, 1, 16), "a\n",
       "Error: f32 matrix does not match its commit\n"},
      {"size disagrees", f32({1, 2, 3, 4}), meta_json(4, 1, 20), "a\n",
       "Error: f32 matrix does not match its commit\n"},
      {"version 2 and a bad generation", f32({1, 2, 3, 4}), meta_json(4, 1, 16, 2, "zz"), "a\n",
       "Error: unsupported f32 embedding commit\n"},
      {"dim 16385", f32({1, 2, 3, 4}), meta_json(16385, 1, 16), "a\n", "Error: unsupported f32 embedding commit\n"},
      {"short generation", f32({1, 2, 3, 4}), meta_json(4, 1, 16, 1, "abc"), "a\n",
       "Error: embedding generation is not 16-byte hex\n"},
      {"overflow", f32({1}), meta_json(16384, uint64_t{1} << 50, 4), "a\n", "Error: f32 matrix length overflow\n"},
      {"no commit", f32({1}), R"({"dim":1})", "a\n",
       "Error: invalid f32 metadata: missing field `commit` at line 1 column 9\n"},
      {"too many group lines", f32({1, 2, 3, 4}), meta_json(4, 1, 16), "a\nb\n",
       "Error: q8 group map has too many rows\n"},
  };
  for (const Case& c : cases) {
    write_file(dir_ / "m.f32", c.matrix);
    write_file(dir_ / "meta.json", c.meta);
    write_file(dir_ / "groups.txt", c.groups);
    const fs::path out = dir_ / c.name;
    EngineRun run = build(out);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    expect_only_intact_files(out);
  }
  // With no rows the artifact itself is valid (64 bytes) and the next try reuses it.
  EXPECT_EQ(dir_entries(dir_ / "no rows").size(), 1u);
}

TEST_F(Q8BuildProcess, DescriptionRewrittenDuringTheDerivationIsRefused) {
  // The matrix is a FIFO, so the derivation waits for this test: the
  // description changes while the engine is reading rows.
  write_file(dir_ / "meta.json", meta_json(4, 0, 0));
  // No rows means no labels, and the writer below need not supply any matrix bytes.
  write_file(dir_ / "groups.txt", "");
  // mkfifo fails on a path that exists, so the fixture's matrix has to go first.
  fs::remove(dir_ / "m.f32");
  ASSERT_EQ(::mkfifo((dir_ / "m.f32").c_str(), 0600), 0);
  // Needs its own thread, because build blocks until the engine exits. The engine sees no end of
  // file until the close, so the description is rewritten while the matrix is still open. The
  // added space leaves the JSON's meaning alone: a change of bytes is enough to be refused.
  std::thread writer([&] {
    int fd = ::open((dir_ / "m.f32").c_str(), O_WRONLY);  // waits for the engine to open it
    write_file(dir_ / "meta.json", meta_json(4, 0, 0) + " ");
    ::close(fd);
  });
  EngineRun run = build(dir_ / "out");
  // A joinable std::thread ends the program when destroyed, so it is joined before any check.
  writer.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: f32 generation moved while deriving q8 vectors\n");
  EXPECT_EQ(dir_entries(dir_ / "out"), std::vector<std::string>{});
}

TEST_F(Q8BuildProcess, GuardsOfTheDataDirectory) {
  const std::string data = data_.path().string();
  // Inside the data directory, or the directory itself: ownership is not established.
  for (const fs::path& out : {data_ / "q8", data_.path()}) {
    EngineRun run = build(out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: semantic-q8-build refuses to write " + out.string() + " inside QUORL_DATA_DIR " + data +
                           ": derived-store ownership is not established for this build\n");
    EXPECT_FALSE(fs::exists(data_ / "q8"));
  }
  // An anchor of another build refuses with its reason; one of this build
  // establishes ownership.
  EngineOptions own;
  // From here the run has a build id of its own to hold against the one in the anchor file.
  own.env.emplace("QUORL_RUNTIME_BUILD_ID", "0123456789abcdef0123");
  write_file(data_ / ".derived-owner.json", R"({"version":1,"build_id":"fedcba9876543210fedc"})");
  EngineRun foreign = build(data_ / "q8", own);
  EXPECT_EQ(foreign.status, 1);
  // Only the start of the message and the other build's id are checked; the wording between them
  // is free to change.
  EXPECT_TRUE(foreign.err.starts_with("Error: semantic-q8-build refuses to write " + (data_ / "q8").string() +
                                      " inside QUORL_DATA_DIR " + data + ": derived stores "))
      << foreign.err;
  EXPECT_NE(foreign.err.find("fedcba9876543210fedc"), std::string::npos) << foreign.err;
  EXPECT_FALSE(fs::exists(data_ / "q8"));
  write_file(data_ / ".derived-owner.json", R"({"version":1,"build_id":"0123456789abcdef0123"})");
  EngineRun owned = build(data_ / "q8", own);
  EXPECT_EQ(owned.status, 0) << owned.err;
  EXPECT_TRUE(fs::exists(data_ / "q8"));

  EngineOptions readonly;
  readonly.env.emplace("QUORL_DATA_READONLY", (dir_ / "ro").string());
  EngineRun refused = build(dir_ / "ro" / "out", readonly);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: semantic-q8-build refuses to write " + (dir_ / "ro" / "out").string() +
                             " inside QUORL_DATA_READONLY " + (dir_ / "ro").string() + "\n");
  // The read-only root did not exist before, and a refused run must not create it either.
  EXPECT_FALSE(fs::exists(dir_ / "ro"));

  // Outside both, no ownership is asked for.
  EngineRun outside = build(dir_ / "elsewhere", readonly);
  EXPECT_EQ(outside.status, 0) << outside.err;
}

}  // namespace
}  // namespace quorl::testing
