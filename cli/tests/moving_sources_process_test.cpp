// Source files that something replaces while the engine opens them: moved by
// the engine's test seam (fs/source_seam.h) between a look's stat and its
// open, not by a writer, so that the moment is the same every time. With the
// parse cache present no such run refuses. A file that settles is read as if
// nothing had happened; one that keeps moving, or that a link, a directory or
// a pipe stands in for at every look, keeps its last good rows and is named
// once, as a run names it when the replacement stood before the run, and the
// next run reads it again. The home never changes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine_run.h"
#include "ingest/source_snapshot.h"
#include "json_issues.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// One source file of each agent whose read the seam can reach: the stamped
// adapters read a transcript when it changed, the whole-store ones (kimi and
// cline) read theirs at every run and also hash it at each observation.
struct Source {
  std::string agent;
  std::string file;  // below the home
};
void PrintTo(const Source& s, std::ostream* os) { *os << s.agent; }
const std::vector<Source> SOURCES = {
    {"claude", ".claude/projects/-Users-demo-notes-app/7f3c9a12-4b8e-4d21-a6f0-1c2d3e4f5a61.jsonl"},
    {"codex", ".codex/sessions/2025/06/02/rollout-2025-06-02T09-14-03-019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18.jsonl"},
    {"kimi", ".kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074/4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d/context.jsonl"},
    {"cline", ".cline/data/tasks/1765450800000/api_conversation_history.json"},
    {"gemini", ".gemini/tmp/8f2e41c07b9d3a65/chats/session-2025-09-12T09-14-3c1d9e52.json"},
};
const std::vector<std::string> FORMS = {"rename", "link", "directory", "fifo"};

// The seam's lines: `when` ("1", "1/1", ...) and `form` for each file.
std::map<std::string, std::string> moving_files(const std::vector<fs::path>& files, const std::string& when,
                                                const std::string& form) {
  std::string lines;
  for (const fs::path& f : files) lines += when + " " + form + " " + f.string() + "\n";
  return {{"QUORL_TEST_MOVING_FILES", lines}};
}

// The issues of a health record as (agent, kind, path, reason) lines.
std::vector<std::string> health_issues(const fs::path& data) {
  std::vector<std::string> out;
  if (!fs::exists(data / ".source-health.json")) return out;
  EXPECT_TRUE(for_each_issue(read_file(data / ".source-health.json"), [&](const json::View& v) {
    out.push_back(issue_agent(v) + " " + string_member(v, "kind") + " " + string_member(v, "path") + ": " +
                  string_member(v, "reason"));
  }));
  return out;
}

std::set<std::string, PathTextLess> inventory_paths(const fs::path& data) {
  return snapshot_agents_and_paths(read_file(data / ".source_snapshot.bin")).paths;
}

class MovingSources : public FreshHomeTest {
 protected:
  // A new modification time, so that the stamped adapters read the file.
  void touch(const fs::path& file) { ASSERT_TRUE(set_mtime(file, 1'760'000'000)); }

  // The run of `args` in `data` with `form` standing in the place of `file`
  // from before it starts; the file is put back as it was afterwards.
  EngineRun with_replacement(const fs::path& file, const std::string& form, const fs::path& data) {
    if (form == "rename") return run({"index"}, data);
    TempDir aside;
    const fs::path kept = aside.path() / "kept";
    fs::rename(file, kept);
    if (form == "link") fs::create_symlink(kept, file);
    if (form == "directory") fs::create_directory(file);
    if (form == "fifo") {
      EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    EngineRun r = run({"index"}, data);
    fs::remove(file);
    fs::rename(kept, file);
    return r;
  }
};

class MovingAtEveryLook : public MovingSources,
                          public ::testing::WithParamInterface<std::tuple<Source, std::string>> {};

// Moving at every attempt of every look: held and named once, as when the
// replacement stood before the run (for a rename, which stands for no change
// before a run, named as busy).
TEST_P(MovingAtEveryLook, IsHeldAsWhenItStoodBeforeTheRun) {
  const auto& [source, form] = GetParam();
  const fs::path file = home() / source.file;
  TempDir data, oracle;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  fs::copy(data.path(), oracle.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  touch(file);

  const std::string before = store_fingerprint(home());
  EngineRun r = run_on_home({"index"}, home(), data.path(), moving_files({file}, "1", form));
  EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home";
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  EngineRun o = with_replacement(file, form, oracle.path());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(store_fingerprint(home()), before);
  EXPECT_EQ(publication_differences(data.path(), oracle.path()), std::vector<std::string>{});
  if (form == "rename") {
    const std::vector<std::string> lines = warning_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("  ! " + source.agent + ": skipping " + file.string() + ": busy, ")) << lines[0];
    const std::vector<std::string> issues = health_issues(data.path());
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_TRUE(issues[0].starts_with(source.agent + " invalid-data " + file.string() + ": busy, ")) << issues[0];
  } else {
    EXPECT_EQ(warning_lines(r.err), warning_lines(o.err)) << r.err;
    EXPECT_EQ(health_issues(data.path()), health_issues(oracle.path()));
    EXPECT_EQ(inventory_paths(data.path()), inventory_paths(oracle.path()));
  }
  expect_next_run_as_cold(data.path());
}

INSTANTIATE_TEST_SUITE_P(Sources, MovingAtEveryLook, ::testing::Combine(::testing::ValuesIn(SOURCES),
                                                                        ::testing::ValuesIn(FORMS)),
                         [](const auto& info) {
                           return std::get<0>(info.param).agent + "_" + std::get<1>(info.param);
                         });

class SettlingAtEveryLook : public MovingSources, public ::testing::WithParamInterface<std::string> {};

// Every source moves in the first attempt of each look only, as beside a
// writer that is done at once: every one is read, and nothing is said.
TEST_P(SettlingAtEveryLook, IsReadAsIfNothingHadHappened) {
  const std::string& form = GetParam();
  std::vector<fs::path> files;
  for (const Source& s : SOURCES) files.push_back(home() / s.file);
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  for (const fs::path& f : files) touch(f);
  const std::string before = store_fingerprint(home());
  EngineRun r = run_on_home({"index"}, home(), data.path(), moving_files(files, "1/1", form));
  EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(warning_lines(r.err), std::vector<std::string>{}) << r.err;
  EXPECT_EQ(health_issues(data.path()), std::vector<std::string>{});
  TempDir cold;
  ASSERT_EQ(run({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Forms, SettlingAtEveryLook, ::testing::ValuesIn(FORMS),
                         [](const auto& info) { return info.param; });

class MovingAfterTheRead : public MovingSources,
                           public ::testing::WithParamInterface<std::tuple<Source, std::string>> {};

// A whole-store agent's changed file moving from its third look on: the
// preflight and the ingest read it, the second observation, which hashes it,
// finds it moving. What the run read stands, the source is named once, and
// the next run reads it again.
TEST_P(MovingAfterTheRead, KeepsWhatTheRunRead) {
  const auto& [source, form] = GetParam();
  const fs::path file = home() / source.file;
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  touch(file);
  const std::string before = store_fingerprint(home());
  EngineRun r = run_on_home({"index"}, home(), data.path(), moving_files({file}, "3", form));
  EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = warning_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("  ! " + source.agent + ": skipping " + file.string() + ": ")) << lines[0];
  const std::string reason = lines[0].substr(("  ! " + source.agent + ": skipping " + file.string() + ": ").size());
  const std::vector<std::string> issues = health_issues(data.path());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_TRUE(issues[0].starts_with(source.agent + " ")) << issues[0];
  EXPECT_TRUE(issues[0].ends_with(" " + file.string() + ": " + reason)) << issues[0];
  TempDir cold;
  ASSERT_EQ(run({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
  EXPECT_TRUE(inventory_paths(data.path()).contains(file.string()));
  expect_next_run_as_cold(data.path());
}

// Each form once, over both agents: the second observation judges them alike.
INSTANTIATE_TEST_SUITE_P(WholeStores, MovingAfterTheRead,
                         ::testing::Values(std::tuple{SOURCES[2], FORMS[0]}, std::tuple{SOURCES[2], FORMS[1]},
                                           std::tuple{SOURCES[3], FORMS[2]}, std::tuple{SOURCES[3], FORMS[3]}),
                         [](const auto& info) {
                           return std::get<0>(info.param).agent + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace quorl::testing
