// A cursor workspace store that cannot be read, through the built engine on
// copies of the sample home. The global store holds the conversations; a
// workspace's store says which of them the workspace shows, and so their
// project. Such a store (a random one, one without permissions, one whose
// conversation list is of the wrong type) is named by its own path with one
// cause wherever a problem is named (the `index` warning line,
// `.source-health.json`, `stores` and `stores --paths`), whether the
// conversations still find their project elsewhere (the sample's header row
// names their workspace) or not (without it, the workspace store alone lists
// them): never the global store in its place, never twice; beside a global
// store that cannot be read either, both are named. A workspace directory
// that cannot be searched is named itself. The published rows stay, and once
// the store is back the next run publishes what a cold index does and the
// one after finds nothing changed; a full run meanwhile refuses where the
// workspace store held the conversations back. The home never changes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "json_issues.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "store_damage.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* WORKSPACE_STORE =
    ".config/Cursor/User/workspaceStorage/5f2c8e41a7b9d3e06c14f7a2b8d9e013/state.vscdb";
constexpr const char* GLOBAL_STORE = ".config/Cursor/User/globalStorage/state.vscdb";
// A workspace of an empty window: a store, and no workspace.json.
constexpr const char* EMPTY_WINDOW = ".config/Cursor/User/workspaceStorage/1751287355753";

struct Case {
  std::string name;
  std::function<void(const fs::path& at)> damage;
  bool needs_permissions = false;  // binds only an unprivileged user
  // The global store's header rows are gone: the workspace store alone
  // gives the conversations their project.
  bool listed_only_there = false;
  // What is damaged and named, below the home.
  std::string target = WORKSPACE_STORE;
  // The global store is random bytes too: it is named beside the target.
  bool global_too = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void noisy(const fs::path& store) { write_bytes(store, noise(8192)); }
void unreadable(const fs::path& store) { ASSERT_EQ(::chmod(store.c_str(), 0), 0); }
// A number where the workspace's conversation list belongs.
void wrong_types(const fs::path& store) { run_sql(store, "UPDATE ItemTable SET value = 1;"); }
// Another value of the wrong type there, as SQL.
std::function<void(const fs::path&)> listing(std::string value) {
  return [value](const fs::path& store) {
    run_sql(store, "UPDATE ItemTable SET value = " + value + " WHERE key = 'composer.composerData';");
  };
}

const std::vector<Case> CASES = {
    {"random_bytes", noisy},
    {"random_bytes_listed_only_there", noisy, false, true},
    {"no_permissions", unreadable, true},
    {"no_permissions_listed_only_there", unreadable, true, true},
    {"wrong_types", wrong_types},
    {"wrong_types_listed_only_there", wrong_types, false, true},
    {"list_a_number", listing(R"('{"allComposers":5}')")},
    {"list_a_number_listed_only_there", listing(R"('{"allComposers":5}')"), false, true},
    {"list_of_strings_listed_only_there", listing(R"('{"allComposers":["x"]}')"), false, true},
    {"an_array_listed_only_there", listing("'[1,2]'"), false, true},
    {"a_json_string_listed_only_there", listing(R"('"text"')"), false, true},
    {"a_json_number_listed_only_there", listing("'42'"), false, true},
    {"sql_null_listed_only_there", listing("NULL"), false, true},
    {"random_bytes_beside_a_random_global_store", noisy, false, false, WORKSPACE_STORE, true},
    {"empty_window_without_permissions", unreadable, true, false, EMPTY_WINDOW},
};

// The issues of `document` for the agent cursor, each as "{path}: {reason}",
// with the kind and state where the document gives them.
std::vector<std::string> cursor_issues(const std::string& document) {
  std::vector<std::string> out;
  const bool json = for_each_issue(document, [&](const json::View& issue) {
    if (issue_agent(issue) != "cursor") return;
    std::string said = string_member(issue, "path") + ": " + string_member(issue, "reason");
    for (const char* key : {"kind", "state"})
      if (issue.find(key)) said += " (" + string_member(issue, key) + ")";
    out.push_back(std::move(said));
  });
  EXPECT_TRUE(json) << document;
  return out;
}

class CursorWorkspaceStore : public FreshHomeTest, public ::testing::WithParamInterface<Case> {};

// "{path}: {cause}" as the one warning line that names `path` gives it.
std::string said_of(const std::vector<std::string>& warnings, const fs::path& path) {
  std::string said;
  for (const std::string& line : warnings) {
    for (const char* lead : {"  ! cursor: skipping ", "  ! cursor: cannot read ", "  ! cursor: cannot open "}) {
      const std::string named = lead + path.string() + ": ";
      if (!line.starts_with(named)) continue;
      EXPECT_EQ(said, "") << "named twice: " << path;
      said = path.string() + ": " + line.substr(named.size());
    }
  }
  EXPECT_NE(said, "") << "named nowhere: " << path;
  return said;
}

TEST_P(CursorWorkspaceStore, IsNamedWhereItIsAndKeepsTheRows) {
  const Case& c = GetParam();
  std::optional<Unprivileged> as_nobody;
  if (c.needs_permissions) {
    home_.reset();
    as_nobody.emplace();
    if (!as_nobody->ready()) return;
    fresh_home();
  }
  if (c.listed_only_there) run_sql(home() / GLOBAL_STORE, "DELETE FROM composerHeaders;");
  if (c.target == EMPTY_WINDOW) {
    fs::create_directory(home() / EMPTY_WINDOW);
    fs::copy_file(home() / WORKSPACE_STORE, home() / EMPTY_WINDOW / "state.vscdb");
  }
  const fs::path target = home() / c.target;
  const fs::path global = home() / GLOBAL_STORE;
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  ASSERT_NE(read_file(data / "messages.jsonl").find(R"("project":"invoice-api")"), std::string::npos);

  const std::string bytes = fs::is_directory(target) ? "" : read_file(target);
  const std::string global_bytes = read_file(global);
  c.damage(target);
  if (c.global_too) noisy(global);
  EngineRun damaged = index({"index"}, data.path());
  ASSERT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
  const std::vector<std::string> warnings = warning_lines(damaged.err);
  std::vector<std::string> named{said_of(warnings, target)};
  if (c.global_too) named.push_back(said_of(warnings, global));
  EXPECT_EQ(warnings.size(), named.size()) << damaged.err;
  std::ranges::sort(named);
  auto with = [&](const std::string& suffix) {
    std::vector<std::string> out;
    for (const std::string& n : named) out.push_back(n + suffix);
    return out;
  };
  auto sorted = [](std::vector<std::string> issues) {
    std::ranges::sort(issues);
    return issues;
  };

  EXPECT_EQ(sorted(cursor_issues(read_file(data / ".source-health.json"))), with(" (source-read-failed)"));
  EngineRun stores = index({"stores"}, data.path());
  ASSERT_EQ(stores.status, 0) << stores.err;
  EXPECT_NE(stores_row(stores.out, "cursor").find(R"("state":"source-unreadable")"), std::string::npos)
      << stores.out;
  EXPECT_EQ(sorted(cursor_issues(stores.out)), with(" (source-read-failed)"));
  EngineRun paths = index({"stores", "--paths"}, data.path());
  ASSERT_EQ(paths.status, 0) << paths.err;
  EXPECT_EQ(sorted(cursor_issues(paths.out)), with(" (source-read-failed) (source-unreadable)"));

  if (c.listed_only_there) {
    // A full run has no last good rows to serve in place of the store the
    // workspace held back: it refuses, names the workspace store and
    // changes nothing published.
    const std::string before = published_bytes(data.path());
    const auto proofs = event_proofs(data.path());
    EngineRun full = index({"index", "--full"}, data.path());
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("agent cursor: " + target.string() + " (source-read-failed: "), std::string::npos)
        << full.err;
    EXPECT_EQ(published_bytes(data.path()), before);
    EXPECT_EQ(event_proofs(data.path()), proofs);
  }

  // Put back as it was.
  if (fs::is_directory(target)) {
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    write_bytes(target, bytes);
  }
  if (c.global_too) write_bytes(global, global_bytes);
  expect_next_run_as_cold(data.path());
  EngineRun again = index({"index"}, data.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out << again.err;
}

INSTANTIATE_TEST_SUITE_P(Damages, CursorWorkspaceStore, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

// A full run of cursor alone past a workspace.json it does not follow: the
// conversation takes the project of a second workspace that lists it too,
// and the run publishes that. Its parse cache must say the same, so that
// once the file is back the next run reads the conversation again and
// accounts for it as a cold index does.
class CursorWorkspaceLink : public FreshHomeTest {};

TEST_F(CursorWorkspaceLink, AFullScopedRunPastItKeepsItsCacheInStep) {
  const fs::path storage = home() / ".config/Cursor/User/workspaceStorage";
  const fs::path first = storage / "5f2c8e41a7b9d3e06c14f7a2b8d9e013";
  const fs::path second = storage / "9e1d7c3b5a2f4e6d8c0b1a2f3e4d5c6b";
  fs::copy(first, second, fs::copy_options::recursive);
  write_file(second / "workspace.json", R"({"folder": "file:///home/dev/ledger"})");
  TempDir data, aside;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);

  const fs::path file = first / "workspace.json";
  fs::copy(file, aside / "workspace.json");
  fs::remove(file);
  fs::create_symlink(aside / "workspace.json", file);
  const std::string before = store_fingerprint(home());
  EngineRun full = run({"index", "--full", "--agent", "cursor"}, data.path());
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home";
  EXPECT_NE(read_file(data / "messages.jsonl").find(R"("project":"ledger")"), std::string::npos);

  fs::remove(file);
  fs::copy(aside / "workspace.json", file);
  expect_next_run_as_cold(data.path());
  TempDir cold;
  ASSERT_EQ(run({"index"}, cold.path()).status, 0);
  EXPECT_EQ(read_file(data / "intake_stats.json"), read_file(cold / "intake_stats.json"));
}

}  // namespace
}  // namespace quorl::testing
