// Sources that went from a store root that still lists, through the built
// engine on copies of the sample home. Without the parse cache a deletion
// from a root that lists nothing needs a second observation, so the first
// run refuses; either way every path the engine names (the refusal,
// `.source-health.json`, `stores` and its `--paths` and `--audit`) still
// exists or is one that went: the sources that went are named, and a root
// that still lists is never said to have disappeared. Only a root that is
// gone itself is named. The run after publishes what a cold index does, and
// no run changes the home.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine_run.h"
#include "json/reader.h"
#include "json_issues.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* VANISHED = "source-vanished";
constexpr const char* ROOT_UNAVAILABLE = "source-root-unavailable";

constexpr const char* GEMINI_ROOT = ".gemini/tmp";
constexpr const char* GEMINI_CHAT = ".gemini/tmp/8f2e41c07b9d3a65/chats/session-2025-09-12T09-14-3c1d9e52.json";
constexpr const char* CODEX_DAY = ".codex/sessions/2025/06/02";
constexpr const char* CLAUDE_BLOG = ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl";
constexpr const char* CLAUDE_NOTES = ".claude/projects/-Users-demo-notes-app";

// One issue as the health record and the listings give it; the path below the
// home.
struct Named {
  std::string kind, path;
  auto operator<=>(const Named&) const = default;
};
void PrintTo(const Named& n, std::ostream* os) { *os << n.kind << " " << n.path; }

std::string reason_of(const std::string& kind) {
  return kind == VANISHED ? "source vanished before stat" : "source root disappeared or could not be enumerated";
}

struct Gone {
  std::string name;
  std::string agent;
  std::vector<std::string> removed;  // below the home: the files or directories that go
  std::vector<std::string> args = {"index"};
  bool lost_cache = true;
  bool refused = true;
  std::vector<Named> named;  // what the run records of the agent
  // Made before the removal, and indexed.
  std::function<void(const fs::path& home)> before = {};
};
void PrintTo(const Gone& g, std::ostream* os) { *os << g.name; }

std::vector<Named> codex_rollouts() {
  return {{VANISHED, std::string(CODEX_DAY) + "/rollout-2025-06-02T09-14-03-019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18.jsonl"},
          {VANISHED, std::string(CODEX_DAY) + "/rollout-2025-06-02T09-16-08-019a3c24-11b7-7e02-8c3d-6f1a9b2e4c05.jsonl"}};
}

const std::vector<Gone> CASES = {
    {"gemini_only_chat", "gemini", {GEMINI_CHAT}, {"index"}, true, true, {{VANISHED, GEMINI_CHAT}}},
    {"gemini_only_chat_own_agent", "gemini", {GEMINI_CHAT}, {"index", "--agent", "gemini"}, true, true,
     {{VANISHED, GEMINI_CHAT}}},
    // The cache's last good rows stand in until a second run sees it gone.
    {"gemini_only_chat_cache_kept", "gemini", {GEMINI_CHAT}, {"index"}, false, false, {{VANISHED, GEMINI_CHAT}}},
    {"gemini_only_chat_full", "gemini", {GEMINI_CHAT}, {"index", "--full"}, true, false, {}},
    {"codex_day_folder_after_a_dangling_link",
     "codex",
     {CODEX_DAY},
     {"index"},
     true,
     true,
     codex_rollouts(),
     [](const fs::path& home) {
       fs::remove_all(home / CODEX_DAY);
       fs::create_directory_symlink(home / "nowhere", home / CODEX_DAY);
     }},
    {"claude_projects_emptied",
     "claude",
     {".claude/projects/-Users-demo-blog", CLAUDE_NOTES},
     {"index"},
     true,
     true,
     {{VANISHED, CLAUDE_BLOG},
      {VANISHED, std::string(CLAUDE_NOTES) + "/7f3c9a12-4b8e-4d21-a6f0-1c2d3e4f5a61.jsonl"},
      {VANISHED, std::string(CLAUDE_NOTES) + "/b21e6d70-93c4-4f1a-8e55-2a7c9d0b4e12.jsonl"},
      {VANISHED, std::string(CLAUDE_NOTES) + "/b21e6d70-93c4-4f1a-8e55-2a7c9d0b4e12/subagents/agent-a4f09c1e.jsonl"}}},
    // Beside sources that still list, one that went is no sign of an
    // unmounted store: it goes at once.
    {"claude_one_of_several", "claude", {CLAUDE_BLOG}, {"index"}, true, false, {}},
    {"pi_sessions_emptied",
     "pi",
     {".pi/agent/sessions/--Users-demo-notes-app--"},
     {"index"},
     true,
     true,
     {{VANISHED,
       ".pi/agent/sessions/--Users-demo-notes-app--/"
       "2025-06-02T09-14-03-120Z_3e8a1f52-7c4d-4b9e-a0f1-6d2c8b7e9a10.jsonl"}}},
    {"opencode_only_database", "opencode", {".local/share/opencode/opencode.db"}, {"index"}, true, true,
     {{VANISHED, ".local/share/opencode/opencode.db"}}},
    // A root that is gone itself is what the run names.
    {"gemini_root", "gemini", {GEMINI_ROOT}, {"index"}, true, true, {{ROOT_UNAVAILABLE, GEMINI_ROOT}}},
};

class GoneSources : public FreshHomeTest, public ::testing::WithParamInterface<Gone> {
 protected:
  // Whether `path` still exists (as anything, a dangling link too) or lies
  // at or below a path that went.
  bool exists_or_went(const std::string& path) const {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return true;
    return std::ranges::any_of(GetParam().removed, [&](const std::string& rel) {
      const std::string gone = (home() / rel).string();
      return path == gone || path.starts_with(gone + "/");
    });
  }
  // Every issue of `document` names a path that exists or went, and no
  // root it says disappeared still lists.
  void expect_every_path_exists_or_went(const std::string& document, const std::string& what) const {
    EXPECT_TRUE(for_each_issue(document, [&](const json::View& v) {
      const std::string path = string_member(v, "path");
      const std::string kind = string_member(v, "kind");
      EXPECT_TRUE(exists_or_went(path)) << what << " names " << path << " (" << kind << ")";
      if (kind == ROOT_UNAVAILABLE) {
        std::error_code ec;
        const fs::directory_iterator listing(path, ec);
        EXPECT_TRUE(ec) << what << " says " << path << " disappeared, which lists";
      }
    })) << what << ": " << document;
  }
};

// The agent's issues in the health record, each once, with the fixed reason
// of its kind; paths below the home.
std::vector<Named> recorded(const fs::path& data, const fs::path& home, const std::string& agent) {
  std::vector<Named> out;
  if (!fs::exists(data / ".source-health.json")) return out;
  const std::string record = read_file(data / ".source-health.json");
  EXPECT_TRUE(for_each_issue(record, [&](const json::View& v) {
    if (issue_agent(v) != agent) return;
    const std::string kind = string_member(v, "kind");
    EXPECT_EQ(string_member(v, "reason"), reason_of(kind)) << record;
    out.push_back({kind, fs::path(string_member(v, "path")).lexically_relative(home).string()});
  })) << record;
  std::ranges::sort(out);
  return out;
}

TEST_P(GoneSources, NameWhatWentNeverARootThatLists) {
  const Gone& c = GetParam();
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  if (c.before) {
    c.before(home());
    EngineRun r = index({"index"}, data.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const std::string& rel : c.removed) fs::remove_all(home() / rel);
  if (c.lost_cache) {
    fs::remove(data / ".ingest_cache.bin");
    fs::remove(data / ".ingest_cache.bin.journal");
  }
  const std::string published = published_bytes(data.path());

  EngineRun r = index(c.args, data.path());
  ASSERT_EQ(r.status, c.refused ? 1 : 0) << r.err;
  std::vector<Named> want = c.named;
  std::ranges::sort(want);
  EXPECT_EQ(recorded(data.path(), home(), c.agent), want);
  if (c.refused) {
    EXPECT_EQ(published_bytes(data.path()), published);
    // The refusal names one of them, as the record has it.
    EXPECT_TRUE(std::ranges::any_of(want, [&](const Named& n) {
      const std::string said =
          "(agent " + c.agent + ": " + (home() / n.path).string() + " (" + n.kind + ": " + reason_of(n.kind) + "))";
      return r.err.find(said) != std::string::npos;
    })) << r.err;
  }
  if (fs::exists(data / ".source-health.json"))
    expect_every_path_exists_or_went(read_file(data / ".source-health.json"), "the health record");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"stores"},
                                                std::vector<std::string>{"stores", "--paths"},
                                                std::vector<std::string>{"stores", "--audit"}}) {
    EngineRun listed = index(args, data.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    expect_every_path_exists_or_went(listed.out, args.back());
  }

  expect_next_run_as_cold(data.path());
}

INSTANTIATE_TEST_SUITE_P(Runs, GoneSources, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorl::testing
