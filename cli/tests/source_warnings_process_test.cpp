// What `index` says about sources it cannot take, through the built engine on
// copies of the sample home: a path that is not UTF-8 is skipped as its
// warning says (nothing of it published, `stores` lists it only as an
// issue), and each path that cannot be read is named on one line per run,
// nothing below an unreadable directory again. Once repaired, the next run
// publishes what a cold index does. The home never changes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD, as a path that is not UTF-8 is shown

// The path a warning line names first: after "skipping " or "cannot read ".
std::string named_path(const std::string& line) {
  for (std::string_view lead : {": skipping ", ": cannot read "}) {
    const size_t at = line.find(lead);
    if (at == std::string::npos) continue;
    const size_t start = at + lead.size();
    return line.substr(start, line.find(": ", start) - start);
  }
  return {};
}

class SourceWarnings : public FreshHomeTest {};

// A file, or a directory of files, renamed to a name that is not UTF-8.
struct NotUtf8 {
  std::string agent;
  std::string path;  // below the home
  std::string name;  // its new last name
  size_t files;      // the sources below it
  // After a good run, the runs that still publish the last rows: where the
  // agent then has nothing it can read, its store looks emptied, which one
  // observation does not prove; a whole-store agent cannot tell which of
  // its sessions the unread directory holds, and keeps them all while the
  // name stands.
  int kept_runs = 0;
};
void PrintTo(const NotUtf8& c, std::ostream* os) { *os << c.agent << " " << c.path; }

class NamesNotUtf8 : public SourceWarnings, public ::testing::WithParamInterface<NotUtf8> {};

TEST_P(NamesNotUtf8, AreSkippedAsTheWarningSays) {
  const NotUtf8& c = GetParam();
  const fs::path at = home() / c.path;
  const fs::path renamed = at.parent_path() / c.name;
  const std::string shown = at.parent_path().string() + "/" + std::string(c.name).replace(c.name.find('\xff'), 1, REPLACEMENT);

  // What the run publishes without the path at all.
  TempDir without_home, without;
  fs::copy(home(), without_home.path(), fs::copy_options::recursive);
  fs::remove_all(without_home / c.path);
  ASSERT_EQ(run_on_home({"index"}, without_home.path(), without.path()).status, 0);

  for (const bool after_a_good_run : {false, true}) {
    SCOPED_TRACE(after_a_good_run ? "after a good run" : "first run");
    TempDir data;
    std::vector<std::string> published;
    if (after_a_good_run) {
      ASSERT_EQ(run({"index"}, data.path()).status, 0);
      published = sorted_rows(data / "messages.jsonl");
    }
    const std::vector<std::string> want = sorted_rows(without / "messages.jsonl");
    fs::rename(at, renamed);
    const std::string before = store_fingerprint(home());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE("run " + std::to_string(attempt));
      EngineRun r = run({"index"}, data.path());
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<std::string> rows = sorted_rows(data / "messages.jsonl");
      EXPECT_EQ(rows, after_a_good_run && attempt <= c.kept_runs ? published : want);
      const std::vector<std::string> said = warning_lines(r.err);
      EXPECT_EQ(said.size(), c.files) << r.err;
      for (const std::string& line : said) {
        EXPECT_TRUE(line.starts_with("  ! " + c.agent + ": skipping " + shown)) << line;
        EXPECT_TRUE(line.ends_with(": path contains invalid UTF-8 characters")) << line;
      }
    }
    EXPECT_EQ(store_fingerprint(home()), before);

    // `stores --paths` has it as an issue only, each file once.
    EngineRun paths = run({"stores", "--paths"}, data.path());
    ASSERT_EQ(paths.status, 0) << paths.err;
    std::vector<std::string> rows;
    for (size_t row = paths.out.find('{'); row != std::string::npos; row = paths.out.find('{', row + 1)) {
      const std::string text = paths.out.substr(row, paths.out.find('}', row) + 1 - row);
      if (text.find(R"("path":")" + shown) != std::string::npos) rows.push_back(text);
    }
    EXPECT_EQ(rows.size(), c.files) << paths.out;
    for (const std::string& row : rows) {
      EXPECT_NE(row.find(R"("kind":"invalid-data")"), std::string::npos) << row;
      EXPECT_NE(row.find(R"("state":"source-unreadable")"), std::string::npos) << row;
    }
    std::vector<std::string> unique = rows;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << paths.out;

    fs::rename(renamed, at);
    expect_next_run_as_cold(data.path());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, NamesNotUtf8,
    ::testing::Values(NotUtf8{"claude", ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl",
                              "blog\xff.jsonl", 1},
                      NotUtf8{"codex", ".codex/sessions/2025/06/02", "0\xff", 2, 1},
                      NotUtf8{"codex",
                              ".codex/sessions/2025/06/02/"
                              "rollout-2025-06-02T09-14-03-019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18.jsonl",
                              "rollout-\xff.jsonl", 1},
                      NotUtf8{"pi",
                              ".pi/agent/sessions/--Users-demo-notes-app--/"
                              "2025-06-02T09-14-03-120Z_3e8a1f52-7c4d-4b9e-a0f1-6d2c8b7e9a10.jsonl",
                              "s\xff.jsonl", 1, 1},
                      NotUtf8{"gemini",
                              ".gemini/tmp/8f2e41c07b9d3a65/chats/session-2025-09-12T09-14-3c1d9e52.json",
                              "session-\xff.json", 1, 1},
                      NotUtf8{"kimi", ".kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074/4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d",
                              "s\xff", 3, 2}),
    [](const auto& info) { return case_name(info.param.agent + " " + info.param.name); });

// Unreadable directories and files of several agents at once, as a user
// whom permissions bind, after a good run: each is named on one line per
// run, and nothing below a directory named already.
TEST_F(SourceWarnings, EachUnreadablePathIsNamedOncePerRun) {
  home_.reset();
  QUORL_RUN_UNPRIVILEGED();
  fresh_home();
  const std::vector<std::string> unreadable = {
      ".claude/projects/-Users-demo-blog",
      ".codex/sessions/2025/06/02/rollout-2025-06-02T09-14-03-019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18.jsonl",
      ".gemini/tmp",
      ".pi/agent/sessions",
      ".cline/data/tasks/1765450800000/api_conversation_history.json",
      ".local/share/opencode/opencode.db",
      ".crush/crush.db",
      ".config/Cursor/User/globalStorage/state.vscdb",
  };
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  std::map<std::string, fs::perms> modes;
  for (const std::string& rel : unreadable) {
    modes[rel] = fs::status(home() / rel).permissions();
    ASSERT_EQ(::chmod((home() / rel).c_str(), 0), 0) << rel;
  }
  const std::string before = store_fingerprint(home());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt));
    EngineRun r = run({"index"}, data.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
    std::vector<std::string> named;
    for (const std::string& line : warning_lines(r.err)) named.push_back(named_path(line));
    std::sort(named.begin(), named.end());
    std::vector<std::string> want;
    for (const std::string& rel : unreadable) want.push_back((home() / rel).string());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(named, want) << r.err;
  }
  EXPECT_EQ(store_fingerprint(home()), before);

  for (const auto& [rel, mode] : modes) fs::permissions(home() / rel, mode);
  expect_next_run_as_cold(data.path());
}

}  // namespace
}  // namespace quorl::testing
