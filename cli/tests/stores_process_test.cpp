// `stores` through the built engine: exit statuses, documents on standard
// output, errors on standard error, and a home that never changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine_run.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// These names stand in the order the unknown-agent error prints them. That case compares standard
// error whole, so a new agent or another order must be changed here too.
constexpr std::string_view AGENTS = "claude, codex, opencode, antigravity, kimi, cline, gemini, crush, cursor, pi, all";

// One home serves every run: a table of argument lists with their exact results, then two audits,
// then a run with standard output closed. The fixture is complete before the first fingerprint, so
// any later difference comes from the engine.
TEST(StoresProcess, ModesStatusesAndAnUntouchedHome) {
  TempDir home, data;
  const fs::path transcript = home.path() / ".claude/projects/-p/s.jsonl";
  write_file(transcript, "{}\n");
  // Pins the modification time and leaves the access time alone. 1700000000 s and 0 ns become the
  // 1700000000000 ms expected in `newest_mtime_ms` and in the audit's `stat_key`.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, transcript.c_str(), times, 0), 0);
  make_dirs(home.path() / ".codex/sessions");  // an empty store has no row
  const std::string H = home.path().string();
  const std::map<std::string, std::string> env = {
      {"QUORL_HOME", H}, {"QUORL_DATA_DIR", data.path().string()}, {"XDG_DATA_HOME", ""}};
  // No data directory can be chosen at all.
  std::map<std::string, std::string> no_data_dir = env;
  no_data_dir["QUORL_DATA_DIR"] = "";
  no_data_dir["HOME"] = "";

  const std::string claude_row =
      R"({"files":1,"issues":[],"mtime_tracks_content":true,"name":"claude","newest_mtime_ms":1700000000000,"state":"available"})";
  // Spliced into `issues` of the row for `no_data_dir`: the file is still counted and the exit
  // status stays 0, but `state` turns to `source-unreadable`.
  const std::string no_dir_record =
      R"({"agent":"all","kind":"health-record-unreadable","path":"agent-history data directory","reason":"QUORL_DATA_DIR is unset and no platform user data directory is available; set QUORL_DATA_DIR explicitly"})";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    std::string err;  // whole, or the first line of a usage error
  };
  // Output is compared byte for byte, key order and final newline included. The unknown agent is
  // tried without a data directory to show that the name is what gets reported.
  const std::vector<Case> cases = {
      {{"stores"}, env, 0, "[" + claude_row + "]\n", ""},
      {{"stores", "--paths"},
       env,
       0,
       R"([{"name":"claude","path":")" + H +
           R"(/.claude/projects/-p/s.jsonl","state":"available"}])"
           "\n",
       ""},
      {{"stores", "--tokens"}, env, 0, "[]\n", ""},
      {{"stores", "--paths", "--tokens"}, env, 0, "[]\n", ""},
      {{"stores"},
       no_data_dir,
       0,
       R"([{"files":1,"issues":[)" + no_dir_record +
           R"(],"mtime_tracks_content":true,"name":"claude","newest_mtime_ms":1700000000000,"state":"source-unreadable"}])"
           "\n",
       ""},
      {{"stores", "--agent", "claude"}, env, 2, "", "--agent requires --audit"},
      {{"stores", "--audit", "--paths"}, env, 2, "", "--paths excludes --audit"},
      {{"stores", "--audit", "--agent", "nobody"},
       no_data_dir,
       1,
       "",
       "Error: unknown agent `nobody` (have: " + std::string(AGENTS) + ")\n"},
  };
  const std::string before = tree_fingerprint(home.path());
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EngineRun r = run_engine(c.args, {.env = c.env});
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    // More text may follow the first line of a usage error, so only that line is pinned. The added
    // newline makes it match to its end, not just as a prefix.
    if (c.status == 2) {
      EXPECT_TRUE(r.err.starts_with(c.err + "\n")) << label << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << label;
    }
  }

  // The audit's digests depend on inode times; its shape and verdict do not.
  EngineRun audit = run_engine({"stores", "--audit", "--agent", "claude"}, {.env = env});
  EXPECT_EQ(audit.status, 0) << audit.err;
  EXPECT_EQ(audit.err, "");
  EXPECT_TRUE(audit.out.starts_with(R"({"boundary_sha256":")")) << audit.out;
  EXPECT_NE(audit.out.find(R"(","complete":true,"issues":[],"paths":[{"identity_sha256":")"), std::string::npos)
      << audit.out;
  // The pattern starts at the quote that closes one digest and stops at the quote that opens the
  // next, so no digest value is pinned. The final 3 in `stat_key` matches the three bytes written
  // to the transcript.
  EXPECT_NE(
      audit.out.find(
          R"(","name":"claude","path":")" + H +
          R"(/.claude/projects/-p/s.jsonl","stat_key":"s:1700000000000:3"}],"schema":"quorl.store-audit","selection":"claude","snapshot_sha256":")"),
      std::string::npos)
      << audit.out;
  EXPECT_TRUE(audit.out.ends_with(R"(","tokens":[],"version":1})"
                                  "\n"))
      << audit.out;
  // A second audit of the unchanged home must repeat the first exactly, digests included.
  EXPECT_EQ(run_engine({"stores", "--audit", "--agent", "claude"}, {.env = env}).out, audit.out);

  EngineRun closed = run_engine({"stores"}, {.env = env, .stdout_closed = true});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "Error: cannot write the stores output: Broken pipe (os error 32)\n");

  EXPECT_EQ(tree_fingerprint(home.path()), before);
  // `stores` only reports: even the runs given a data directory leave nothing in it.
  EXPECT_TRUE(fs::is_empty(data.path()));
}

}  // namespace
}  // namespace quorl::testing
