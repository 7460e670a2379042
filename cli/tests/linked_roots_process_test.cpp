// Store roots reached through a symbolic link, through the built engine on a
// copy of the sample home: every agent follows one rule. The link is warned
// about once per run, nothing behind it is read or published, `stores` shows
// the same (no files, the link as its issue), and neither the home nor the
// store behind the link changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "sample_home.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// Each agent's own directory in the sample home: the part a person would
// move elsewhere and link back.
struct LinkedStore {
  std::string agent;
  std::vector<std::string> links;  // below the home
  bool token = false;              // mtime does not track content
};
const std::vector<LinkedStore> STORES = {
    {"claude", {".claude"}},
    {"codex", {".codex"}},
    {"opencode", {".local/share/opencode"}},
    {"antigravity", {".gemini/antigravity-cli"}},
    {"kimi", {".kimi"}},
    {"cline", {".cline"}},
    {"gemini", {".gemini/tmp"}},
    {"crush", {".crush"}, true},
    {"cursor", {".config/Cursor"}, true},
    {"pi", {".omp", ".pi"}},
};

std::string warning(const std::string& agent, const fs::path& link) {
  return "  ! " + agent + ": skipping " + link.string() + ": symlink sources are not followed\n";
}

// The lines of `text` that are warnings, in order.
std::vector<std::string> warnings(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 4, "  ! ") == 0) out.push_back(text.substr(at, end - at));
    at = end;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The number of published rows of each agent.
std::map<std::string, size_t> rows_by_agent(const fs::path& messages) {
  std::map<std::string, size_t> agents;
  const std::string rows = read_file(messages);
  for (size_t at = rows.find(R"("agent":")"); at != std::string::npos; at = rows.find(R"("agent":")", at + 1)) {
    const size_t start = at + 9;
    ++agents[rows.substr(start, rows.find('"', start) - start)];
  }
  return agents;
}

std::set<std::string> agents_with_rows(const fs::path& messages) {
  std::set<std::string> agents;
  for (const auto& [agent, n] : rows_by_agent(messages)) agents.insert(agent);
  return agents;
}

class LinkedRoots : public SampleHomeTest {
 protected:
  // Moves each directory to the store behind the links and links it back.
  void link(const LinkedStore& store) {
    for (const std::string& rel : store.links) {
      fs::rename(home_ / rel, behind(store, rel));
      fs::create_directory_symlink(behind(store, rel), home_ / rel);
    }
  }
  void unlink(const LinkedStore& store) {
    for (const std::string& rel : store.links) {
      if (!fs::is_symlink(home_ / rel)) continue;
      fs::remove(home_ / rel);
      fs::rename(behind(store, rel), home_ / rel);
    }
  }
  fs::path behind(const LinkedStore& store, const std::string& rel) const {
    return behind_.path() / (store.agent + "-" + fs::path(rel).filename().string());
  }

  TempDir behind_;
};

// Half the agents at a time, so that every run also shows the others read
// as before.
TEST_F(LinkedRoots, EveryAgentWarnsOncePublishesNothingAndStoresAgrees) {
  TempDir plain;
  ASSERT_EQ(run({"index"}, plain.path()).status, 0);
  const std::set<std::string> all = agents_with_rows(plain / "messages.jsonl");
  ASSERT_EQ(all.size(), STORES.size());

  for (size_t half = 0; half < 2; ++half) {
    SCOPED_TRACE(half);
    for (const LinkedStore& s : STORES) unlink(s);
    std::vector<std::string> want;
    std::set<std::string> published = all;
    for (size_t i = half; i < STORES.size(); i += 2) {
      link(STORES[i]);
      published.erase(STORES[i].agent);
      for (const std::string& rel : STORES[i].links) want.push_back(warning(STORES[i].agent, home_ / rel));
    }
    std::sort(want.begin(), want.end());
    const std::string home_before = store_fingerprint(home_.path());
    const std::string behind_before = store_fingerprint(behind_.path());

    TempDir data;
    EngineRun index = run({"index"}, data.path());
    ASSERT_EQ(index.status, 0) << index.err;
    EXPECT_EQ(warnings(index.err), want) << index.err;
    EXPECT_EQ(agents_with_rows(data / "messages.jsonl"), published);

    EngineRun stores = run({"stores"}, data.path());
    ASSERT_EQ(stores.status, 0) << stores.err;
    EXPECT_EQ(warnings(stores.err), want) << stores.err;
    for (size_t i = half; i < STORES.size(); i += 2) {
      const LinkedStore& s = STORES[i];
      std::string issues;
      for (const std::string& rel : s.links) {
        issues += std::string(issues.empty() ? "" : ",") + R"({"agent":")" + s.agent +
                  R"(","kind":"unsupported-link","path":")" + (home_ / rel).string() +
                  R"(","reason":"symlink sources are not followed"})";
      }
      const std::string row = R"({"files":0,"issues":[)" + issues + R"(],"mtime_tracks_content":)" +
                              (s.token ? "false" : "true") + R"(,"name":")" + s.agent +
                              R"(","newest_mtime_ms":0,"state":"source-unreadable"})";
      EXPECT_NE(stores.out.find(row), std::string::npos) << row << "\n" << stores.out;
    }
    for (size_t i = 1 - half; i < STORES.size(); i += 2) {
      const size_t row = stores.out.find(R"(,"name":")" + STORES[i].agent + R"(","newest_mtime_ms":)");
      ASSERT_NE(row, std::string::npos) << STORES[i].agent;
      EXPECT_EQ(stores.out.compare(stores.out.find(R"("state":")", row), 19, R"("state":"available")"), 0)
          << STORES[i].agent;
    }

    EXPECT_EQ(store_fingerprint(home_.path()), home_before);
    EXPECT_EQ(store_fingerprint(behind_.path()), behind_before);
  }
}

// A published history whose store becomes a link stays published: a link is
// no proof that the store is gone, so the last good rows are kept, and the
// link stays an issue until it is gone. A complete rebuild keeps them too,
// except for a token-keyed store, whose cache names no path: there the
// rebuild refuses and the old generation stays in force.
TEST_F(LinkedRoots, APublishedHistoryBehindANewLinkIsKept) {
  const auto store = [](std::string_view agent) {
    return *std::find_if(STORES.begin(), STORES.end(), [&](const LinkedStore& s) { return s.agent == agent; });
  };
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::map<std::string, size_t> published = rows_by_agent(data / "messages.jsonl");

  link(store("kimi"));
  link(store("codex"));
  const std::vector<std::string> want = {warning("codex", home_ / ".codex"), warning("kimi", home_ / ".kimi")};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"index"}, {"index", "--full"}}) {
    EngineRun r = run(args, data.path());
    EXPECT_EQ(r.status, 0) << args.size() << r.err;
    EXPECT_EQ(warnings(r.err), want) << args.size();
    EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), published) << args.size();
  }
  EXPECT_NE(read_file(data / ".source-health.json").find(R"("kind":"unsupported-link")"), std::string::npos);

  link(store("cursor"));
  EngineRun full = run({"index", "--full"}, data.path());
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("; retained the old generation"), std::string::npos) << full.err;
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), published);

  // The links gone, the next run is clean again.
  for (const LinkedStore& s : STORES) unlink(s);
  EngineRun back = run({"index"}, data.path());
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(warnings(back.err), std::vector<std::string>{});
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), published);
  EXPECT_FALSE(fs::exists(data / ".source-health.json"));
}

}  // namespace
}  // namespace quorl::testing
