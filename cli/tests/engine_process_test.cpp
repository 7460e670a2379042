/*
 * Checks the built engine from outside: exit status and both output streams for help, version,
 * usage errors, `detect` and the `index-lock-contract` commands. The fixture's run() fills in a
 * scratch home and data directory and passes on to run_engine, which waits for the child and
 * returns what it wrote. The `detect` cases first build a home tree, then compare the exact
 * output. The release marker test starts no child: it reads the engine's file and walks its ELF
 * section headers.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>

#include <fstream>
#include <functional>

#include "engine_run.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// Brackets keep empty arguments and spaces visible in a failure message: {"--path", ""} becomes
// [--path][].
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Every run gets a scratch home and data directory of its own.
class EngineProcess : public ::testing::Test {
 protected:
  // emplace leaves an existing key alone, so a test that sets either variable in its options
  // overrides the scratch directory.
  EngineRun run(const std::vector<std::string>& args, EngineOptions options = {}) {
    options.env.emplace("QUORL_HOME", home_.path().string());
    options.env.emplace("QUORL_DATA_DIR", data_.path().string());
    return run_engine(args, options);
  }

  TempDir home_;
  TempDir data_;
};

// Both runs give the same text; stream and status tell a request for help (standard output, 0)
// from a missing command (standard error, 2).
TEST_F(EngineProcess, WithoutCommandPrintsRootHelpOnStandardError) {
  EngineRun help = run({"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("ingest agent chat transcripts into the quorl index\n")) << help.out;
  EXPECT_EQ(help.err, "");
  EngineRun none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, help.out);
}

TEST_F(EngineProcess, VersionHelpAndUsageErrorsEndBeforeAnyCommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_first_line;  // empty: nothing on standard error
  };
  // 4294967296 is 2^32, one above the largest 32-bit unsigned value: it must be rejected, not wrap
  // round to 0.
  const Case cases[] = {
      {{"--version"}, 0, "quorl-engine 0.3.0\n", ""},
      {{"-V"}, 0, "quorl-engine 0.3.0\n", ""},
      {{"stores", "--agent", "claude"}, 2, "", "--agent requires --audit"},
      {{"stores", "--audit", "--paths"}, 2, "", "--paths excludes --audit"},
      {{"index-lock-contract", "render", "--pid", "4294967296", "--start", "s", "--token", "t", "--label", "l",
        "--time-ms", "1"},
       2, "", "--pid: '4294967296' is not an unsigned decimal number from 0 to 4294967295"},
      {{"index-lock-contract", "hold", "--path", "", "--label", "l", "--timeout-ms", "1"}, 2, "",
       "--path: the path must not be empty"},
      {{"index", "--version"}, 2, "", "The following argument was not expected: --version"},
  };
  for (const Case& c : cases) {
    EngineRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << joined(c.args);
    EXPECT_EQ(r.out, c.out) << joined(c.args);
    if (c.err_first_line.empty()) {
      EXPECT_EQ(r.err, "") << joined(c.args);
    } else {
      // The newline after the expected text pins the end of the message; of the usage text only
      // the start is compared.
      EXPECT_TRUE(r.err.starts_with(c.err_first_line + "\nUsage: quorl-engine ")) << joined(c.args) << "\n" << r.err;
    }
  }
}

TEST_F(EngineProcess, DetectListsCountedStoresInProbeOrder) {
  // Each directory counts as a session even when it is empty: n = 3 makes s0, s1 and s2, and the
  // expected count is 3.
  auto copilot = [](const fs::path& h, int n) {
    for (int i = 0; i < n; ++i) make_dirs(h / ".copilot/session-state" / ("s" + std::to_string(i)));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    std::string out;
  };
  // A store directory with nothing in it is left out of the list, not shown with count 0. In the
  // last case three qwen chats lie in two directories, p and q, and count as 3.
  const Case cases[] = {
      {"no stores", [](const fs::path&) {}, "[]\n"},
      {"empty stores", [](const fs::path& h) { make_dirs(h / ".copilot/session-state"); make_dirs(h / ".qwen/tmp"); },
       "[]\n"},
      {"copilot only", [&](const fs::path& h) { copilot(h, 3); }, R"([{"count":3,"name":"copilot"}])" "\n"},
      {"qwen only", [](const fs::path& h) { write_file(h / ".qwen/tmp/p/chats/c.json", "{}"); },
       R"([{"count":1,"name":"qwen"}])" "\n"},
      {"both",
       [&](const fs::path& h) {
         copilot(h, 2);
         write_file(h / ".qwen/tmp/p/chats/a.json", "{}");
         write_file(h / ".qwen/tmp/q/chats/b.json", "{}");
         write_file(h / ".qwen/tmp/q/chats/c.json", "{}");
       },
       R"([{"count":2,"name":"copilot"},{"count":3,"name":"qwen"}])" "\n"},
  };
  for (const Case& c : cases) {
    // A new home for each case keeps the stores of one case out of the counts of the next.
    TempDir home;
    c.build(home.path());
    const std::string before = tree_fingerprint(home.path());
    EngineRun r = run_engine({"detect"}, {.env = {{"QUORL_HOME", home.path().string()},
                                                  {"QUORL_DATA_DIR", data_.path().string()}}});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(tree_fingerprint(home.path()), before) << c.name;
  }
}

TEST_F(EngineProcess, DetectReportsClosedStandardOutput) {
  make_dirs(home_.path() / ".copilot/session-state/s1");
  // The read end of the pipe is closed before the child starts, so its write fails with EPIPE,
  // number 32. The child also starts with the default SIGPIPE action, which would end it with
  // status 128 + 13 = 141; status 1 and a message show that the engine got past the signal.
  EngineRun r = run({"detect"}, {.env = {}, .stdout_closed = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot write the detect output: Broken pipe (os error 32)\n");
}

// Only sections loaded at run time count: debug information may describe the
// marker's value even when the marker itself was dropped from the image.
TEST(EngineBinary, KeepsReleaseMarkerInLoadedImage) {
  const std::string file = read_file(QUORL_ENGINE_BIN);
  ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  // Headers are copied out because the string's bytes need not be aligned for the ELF structs; the
  // size check above keeps the copy inside the file.
  std::memcpy(&eh, file.data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  // The length is given so that the final zero belongs to the marker: 22 characters up to the
  // colon, 5 for the version, 1 for the zero. Without it a longer version that begins with 0.3.0
  // would match too.
  const std::string marker("quorl-release-version:0.3.0\0", 28);
  int found = 0;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    // (i + 1) * sizeof sh is the end of header i, so the whole header must lie in the file before
    // it is copied.
    ASSERT_LE(eh.e_shoff + (i + 1) * sizeof sh, file.size());
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    // SHT_NOBITS sections, such as .bss, occupy no bytes in the file, so their offset and size say
    // nothing about what can be read there.
    if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_type == SHT_NOBITS) continue;
    ASSERT_LE(sh.sh_offset + sh.sh_size, file.size());
    if (std::string_view(file).substr(sh.sh_offset, sh.sh_size).find(marker) != std::string_view::npos) ++found;
  }
  // This counts sections that hold the marker, not occurrences: two copies in one section still
  // give 1.
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace quorl::testing

namespace quorl::testing {
namespace {

TEST(EngineLockContract, CommandsAreDispatched) {
  TempDir dir;
  EngineRun describe = run_engine({"index-lock-contract", "describe"});
  EXPECT_EQ(describe.status, 0) << describe.err;
  EXPECT_TRUE(describe.out.starts_with("{") && describe.out.ends_with("}\n")) << describe.out;

  // Pid 0 is within the range the argument check accepts, so the command itself refuses it: status
  // 1, not the usage status 2.
  EngineRun render = run_engine({"index-lock-contract", "render", "--pid", "0", "--start", "s", "--token", "t",
                                 "--label", "l", "--time-ms", "1"});
  EXPECT_EQ(render.status, 1);
  EXPECT_EQ(render.out, "");

  // The test never creates this directory, so its absence at the end shows that the refusal left
  // nothing behind.
  auto ro = dir.path() / "ro";
  auto lock = ro / ".index.lock";
  EngineRun refused = run_engine({"index-lock-contract", "hold", "--path", lock.string(), "--label", "quorl-engine",
                                  "--timeout-ms", "1"},
                                 EngineOptions{{{"QUORL_DATA_READONLY", ro.string()}}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: index-lock-contract hold refuses to write " + lock.string() +
                             " inside QUORL_DATA_READONLY " + ro.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(ro));
}

}  // namespace
}  // namespace quorl::testing
