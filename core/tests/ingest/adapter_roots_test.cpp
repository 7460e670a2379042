// Where each adapter looks for its store and which files it takes as sources
// and as watched files, against a temporary home.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../process_capture.h"
#include "ingest/cline/adapter.h"
#include "ingest/crush/adapter.h"
#include "ingest/cursor/adapter.h"
#include "ingest/discovery.h"
#include "ingest/opencode/adapter.h"
#include "ingest/registry.h"
#include "ingest/stores/path_walk.h"
#include "store_home.h"
#include "support/unprivileged.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::StoreHome;

// Keeps the order of `rels`, which matters because the vectors are compared element by element.
// The entries must be relative: joining an absolute path would discard `home`.
std::vector<fs::path> under(const fs::path& home, const std::vector<std::string>& rels) {
  std::vector<fs::path> out;
  for (const auto& rel : rels) out.push_back(home / rel);
  return out;
}

// Plain string concatenation, so `base` may be relative, to be joined by `under` later, or
// absolute as in the test of the cline variables. The editor order is part of what the comparisons
// check.
std::vector<std::string> cline_editor_roots(const std::string& base) {
  std::vector<std::string> out;
  for (const char* editor : {"Code", "Code - Insiders", "Cursor", "Windsurf", "VSCodium"}) {
    out.push_back(base + "/" + editor + "/User/globalStorage/saoudrizwan.claude-dev");
  }
  return out;
}

TEST(AdapterRoots, FollowTheHomeDirectory) {
  StoreHome home;
  // Two bases with five editors each, then .cline/data, make eleven roots in this order. Sources
  // are looked for in the `tasks` directory of each, while the watch covers the roots themselves.
  std::vector<std::string> cline_roots = cline_editor_roots("Library/Application Support");
  for (const auto& r : cline_editor_roots(".config")) cline_roots.push_back(r);
  cline_roots.push_back(".cline/data");
  std::vector<std::string> cline_tasks;
  for (const auto& r : cline_roots) cline_tasks.push_back(r + "/tasks");
  const std::vector<std::string> pi = {".pi/agent/sessions", ".pi/agent/archive/sessions", ".omp/agent/sessions",
                                       ".omp/agent/archive/sessions"};

  // `store_root` is a single path even where an agent has several source roots: pi names the first
  // of its four, and cline the directory above its last root.
  struct Case {
    std::string_view agent;
    std::vector<std::string> source_roots, watch_roots;
    std::string store_root;
  };
  // The kimi row shows why the three are kept apart: the sessions are sources, kimi.json is
  // watched but is no source root, and the store root is the directory above both.
  const std::vector<Case> cases = {
      {"claude", {".claude/projects"}, {".claude/projects"}, ".claude/projects"},
      {"codex", {".codex/sessions"}, {".codex/sessions"}, ".codex/sessions"},
      {"opencode", {".local/share/opencode"}, {".local/share/opencode"}, ".local/share/opencode"},
      {"antigravity",
       {".gemini/antigravity-cli/brain"},
       {".gemini/antigravity-cli/brain"},
       ".gemini/antigravity-cli/brain"},
      {"kimi", {".kimi/sessions"}, {".kimi/sessions", ".kimi/kimi.json"}, ".kimi"},
      {"cline", cline_tasks, cline_roots, ".cline"},
      {"gemini", {".gemini/tmp"}, {".gemini/tmp"}, ".gemini/tmp"},
      // No store exists: the token adapters have no root at all; crush
      // watches its project list beside its stores.
      {"crush", {}, {".local/share/crush/projects.json"}, ".local/share/crush"},
      {"cursor", {}, {}, ".config/Cursor/User/globalStorage/state.vscdb"},
      {"pi", pi, pi, ".pi/agent/sessions"},
  };
  // Makes a newly registered adapter fail here until it gets a row of its own.
  ASSERT_EQ(cases.size(), ADAPTERS.size());
  for (const Case& c : cases) {
    const Adapter* adapter = find_adapter(c.agent);
    ASSERT_NE(adapter, nullptr) << c.agent;
    EXPECT_EQ(adapter->source_roots(), under(home.path(), c.source_roots)) << c.agent;
    EXPECT_EQ(adapter->watch_roots(), under(home.path(), c.watch_roots)) << c.agent;
    EXPECT_EQ(adapter->store_root(), home / c.store_root) << c.agent;
  }
}

// None of the listed files is created, so the verdicts have to come from the path text and cannot
// depend on what is on disk.
TEST(AdapterRoots, SourceAndWatchTestsLookAtTheName) {
  StoreHome home;
  const std::string claude = (home / ".claude/projects").string();
  // Two flags, because neither implies the other: cline's taskHistory.json is watched without
  // being a source, and a claude session too deep below its root is a source without being
  // watched.
  struct Case {
    std::string_view agent;
    std::string path;
    bool source, watched;
  };
  // The claude rows bracket the watched depth below the root: P/S.jsonl with two components and
  // P/a/b/c/d/e/S.jsonl with seven are watched, top.jsonl with one and the path with eight are
  // not, yet all four are sources. Letter case counts in the other agents' mismatched rows,
  // whereas opencode accepts OpenCode.DB. The byte \xff cannot occur in UTF-8, so those rows
  // demand that names are tested without being decoded. In a new row, keep a hex digit from
  // following \xff directly, as it would become part of the escape.
  const std::vector<Case> cases = {
      {"claude", claude + "/P/S.jsonl", true, true},
      {"claude", claude + "/P/a/b/c/d/e/S.jsonl", true, true},
      {"claude", claude + "/P/a/b/c/d/e/f/S.jsonl", true, false},
      {"claude", claude + "/top.jsonl", true, false},
      {"claude", claude + "//P/./x//S.jsonl", true, true},
      {"claude", "/elsewhere/S.jsonl", true, true},  // measured whole: 3 components
      {"claude", claude + "/P/S.JSONL", false, false},
      {"claude", claude + "/P/.jsonl", false, false},
      {"claude", claude + "/P/S.jsonl.gz", false, false},
      {"codex", "/x/rollout-a.jsonl", true, true},
      {"codex", "/x/rollout-.jsonl", true, true},
      {"codex", "/x/Rollout-x.jsonl", false, false},
      {"codex", "/x/rollout-x.json", false, false},
      {"codex", "/x/rollout-x.jsonl.gz", false, false},
      {"codex", "/x/rollout-\xff.jsonl", true, true},
      {"codex", "/x/rollout-a.jsonl/..", false, false},
      {"opencode", "/d/opencode.db", true, true},
      {"opencode", "/d/OpenCode.DB", true, true},
      {"opencode", "/d/opencode-old.db", true, true},
      {"opencode", "/d/opencode.db-wal", false, false},
      {"opencode", "/d/opencode.db.bak", false, false},
      {"opencode", "/d/opencode.bak.db", false, false},
      {"opencode", "/d/opencode.corrupted.db", false, false},
      {"opencode", "/d/custom.db", false, false},
      {"antigravity", "/b/c/.system_generated/logs/transcript.jsonl", true, true},
      {"antigravity", "/b/c/.system_generated/messages/m.json", true, true},
      {"antigravity", "/b/x.JSON", false, false},
      {"antigravity", "/b/x.jsonl.bak", false, false},
      {"antigravity", "/b/.json", false, false},
      {"antigravity", "/b/x.json/..", false, false},
      {"kimi", "/k/s/context.jsonl", true, true},
      {"kimi", "/k/kimi.json", false, true},
      {"kimi", "/k/kimi.json.bak", false, false},
      {"kimi", "/k/wire.JSONL", false, false},
      {"cline", "/any/dir/api_conversation_history.json", true, true},
      {"cline", "/any/state/taskHistory.json", false, true},
      {"cline", "/any/dir/ui_messages.json", false, false},
      {"gemini", "/g/session-.json", true, true},
      {"gemini", "/g/session-abc.json", true, true},
      {"gemini", "/g/session.json", false, false},
      {"gemini", "/g/Session-1.json", false, false},
      {"gemini", "/g/session-1.JSON", false, false},
      {"gemini", "/g/session-1.json.bak", false, false},
      {"gemini", "/g/chat-1.json", false, false},
      {"gemini", "/g/session-\xff.json", true, true},
      {"crush", "/p/.crush/crush.db", true, true},
      {"crush", "/p/.crush/crush.db-wal", false, false},
      {"crush", "/p/.crush/Crush.db", false, false},
      {"cursor", "/anything/at/all", true, true},
      {"pi", "/s/p/a.jsonl", true, true},
      {"pi", "/s/p/a.jsonl.gz", true, true},
      {"pi", "/s/p/a.JSONL", false, false},
      {"pi", "/s/p/a.json", false, false},
      {"pi", "/s/p/a.jsonl.bz2", false, false},
      {"pi", "/s/p/\xff.jsonl", true, true},
  };
  for (const Case& c : cases) {
    const Adapter* adapter = find_adapter(c.agent);
    ASSERT_NE(adapter, nullptr) << c.agent;
    EXPECT_EQ(adapter->is_source(c.path), c.source) << c.agent << " " << c.path;
    EXPECT_EQ(adapter->is_watched(c.path), c.watched) << c.agent << " " << c.path;
  }
}

// Without QUORL_HOME the data-directory variables choose the first root.
TEST(AdapterRoots, DataDirectoryVariablesApplyOnlyWithoutQuorlHome) {
  StoreHome home;
  const fs::path opencode_default = home / ".local/share/opencode";
  const fs::path crush_default = home / ".local/share/crush";
  // nullopt leaves a variable unset, which is not the same as setting it to "". An empty
  // QUORL_HOME still counts as set and yields relative roots, while an empty XDG_DATA_HOME or
  // CRUSH_GLOBAL_DATA is passed over.
  struct Case {
    std::optional<std::string> quorl_home, xdg_data, crush_global;
    std::vector<fs::path> opencode, crush;
  };
  // With QUORL_HOME unset, the directory from a variable comes first and the home default second.
  // CRUSH_GLOBAL_DATA is taken as it is and wins over XDG_DATA_HOME, which gets the agent's name
  // appended: /xdg with an empty CRUSH_GLOBAL_DATA gives /xdg/crush. In the last two rows the
  // variables lead to the default itself, so one root remains instead of two equal ones, even when
  // the value is spelled with extra slashes.
  const std::vector<Case> cases = {
      {home.path().string(), "/xdg", "/global", {opencode_default}, {crush_default}},
      {"", "/xdg", "/global", {".local/share/opencode"}, {".local/share/crush"}},
      {std::nullopt, "/xdg", "/global", {"/xdg/opencode", opencode_default}, {"/global", crush_default}},
      {std::nullopt, "/xdg", "", {"/xdg/opencode", opencode_default}, {"/xdg/crush", crush_default}},
      {std::nullopt, "", "", {opencode_default}, {crush_default}},
      {std::nullopt, (home / ".local/share").string(), crush_default.string(), {opencode_default}, {crush_default}},
      {std::nullopt, (home / ".local//share/").string(), std::nullopt, {opencode_default}, {crush_default}},
  };
  // Rows without QUORL_HOME need the home from somewhere else. Pointing HOME at the temporary one
  // and clearing USERPROFILE keeps the machine's own environment out of the result.
  home.env().set("HOME", home.path().string());
  home.env().set("USERPROFILE", std::nullopt);
  for (const Case& c : cases) {
    // All three are set on every pass, unset ones included, so that no value carries over from the
    // row before.
    home.env().set("QUORL_HOME", c.quorl_home);
    home.env().set("XDG_DATA_HOME", c.xdg_data);
    home.env().set("CRUSH_GLOBAL_DATA", c.crush_global);
    std::string label = c.quorl_home.value_or("<unset>") + " " + c.xdg_data.value_or("<unset>");
    EXPECT_EQ(opencode_data_dir(), c.opencode) << label;
    EXPECT_EQ(crush_data_dir(), c.crush) << label;
  }
}

TEST(AdapterRoots, OpencodeDbNamesOneMoreDatabase) {
  StoreHome home;
  const fs::path root = home / ".local/share/opencode";
  struct Case {
    std::optional<std::string> value;
    std::optional<fs::path> want;
  };
  // A bare file name is joined to the data directory and an absolute path is taken unchanged. A
  // relative value with a slash, a backslash or a parent step gives no override at all, rather
  // than a path somewhere else.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"custom.db", root / "custom.db"},
      {"/abs/other.sqlite", fs::path("/abs/other.sqlite")},
      {"dir/custom.db", std::nullopt},
      {"custom.db/", std::nullopt},
      {"..", std::nullopt},
      {"a\\b.db", std::nullopt},
  };
  const Adapter* opencode = find_adapter("opencode");
  for (const Case& c : cases) {
    home.env().set("OPENCODE_DB", c.value);
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(opencode_db_override(root), c.want) << label;
    std::vector<fs::path> roots = {root};
    // The override is added behind the data directory and does not replace it, so the store root
    // checked below stays the same in every row.
    if (c.want) roots.push_back(*c.want);
    EXPECT_EQ(opencode->source_roots(), roots) << label;
    // The name custom.db fails the ordinary opencode name test, so it becomes a source just while
    // the variable names it. For /abs/other.sqlite the two paths differ and the expected answer is
    // false; an empty `want` compares unequal to a path, which covers the refused values as well.
    EXPECT_EQ(opencode->is_source(root / "custom.db"), c.want == root / "custom.db") << label;
    EXPECT_EQ(opencode->store_root(), root) << label;
  }
}

TEST(AdapterRoots, ClineRootsFollowAppdataXdgConfigAndClineDir) {
  StoreHome home;
  // `bases` are the directories that the five editor roots hang from. `store_root` is what the
  // cline directory itself comes to, and `data` below it is expected as the last root.
  struct Case {
    std::optional<std::string> appdata, xdg_config, cline_dir;
    std::vector<std::string> bases;
    std::string store_root;
  };
  const std::string h = home.path().string();
  // APPDATA replaces both other bases, so XDG_CONFIG_HOME has no effect beside it: the second row
  // expects five editor roots and the data directory, six in all, where the first expects eleven.
  // An empty CLINE_DIR counts as set, which leaves the store root empty and makes the last root
  // the relative path `data`.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, {h + "/Library/Application Support", h + "/.config"}, h + "/.cline"},
      {"/appdata", "/xdg", std::nullopt, {"/appdata"}, h + "/.cline"},
      {std::nullopt, "/xdg", "/x", {h + "/Library/Application Support", "/xdg"}, "/x"},
      {std::nullopt, std::nullopt, "", {h + "/Library/Application Support", h + "/.config"}, ""},
  };
  const Adapter* cline = find_adapter("cline");
  for (const Case& c : cases) {
    home.env().set("APPDATA", c.appdata);
    home.env().set("XDG_CONFIG_HOME", c.xdg_config);
    home.env().set("CLINE_DIR", c.cline_dir);
    std::vector<fs::path> want;
    for (const auto& base : c.bases) {
      for (const auto& root : cline_editor_roots(base)) want.emplace_back(root);
    }
    // Goes in after the editor roots; the check with `back()` below relies on the same order among
    // the source roots.
    want.push_back(fs::path(c.store_root) / "data");
    EXPECT_EQ(cline_roots(), want) << c.appdata.value_or("-") << " " << c.cline_dir.value_or("-");
    EXPECT_EQ(cline->watch_roots(), want);
    EXPECT_EQ(cline->store_root(), fs::path(c.store_root));
    EXPECT_EQ(cline->source_roots().back(), fs::path(c.store_root) / "data" / "tasks");
  }
}

// An editor's global storage that cannot be searched: `stores` walks the
// cline root as discovery does, so both name the same path, the storage,
// with one cause.
TEST(AdapterRoots, ClineNamesARootThatCannotBeInspectedAsDiscoveryDoes) {
  // Mode 0 does not bind the superuser, who would walk straight through the locked storage and
  // find no issue.
  QUORL_RUN_UNPRIVILEGED();
  StoreHome home;
  const fs::path storage = home.dir(".config/Cursor/User/globalStorage");
  const fs::path root = storage / "saoudrizwan.claude-dev";
  // A valid source below the directory about to be locked: a walk that got through would report
  // this file instead of the expected issue.
  home.file(".config/Cursor/User/globalStorage/saoudrizwan.claude-dev/tasks/1/api_conversation_history.json", "[]");
  ASSERT_EQ(::chmod(storage.c_str(), 0), 0);
  const Adapter* cline = find_adapter("cline");
  const std::vector<fs::path> roots = cline->source_roots();
  // Because the root cannot be inspected, it is listed itself, and its `tasks` directory, whose
  // presence cannot be established, is not.
  EXPECT_EQ(std::ranges::count(roots, root), 1);
  EXPECT_EQ(std::ranges::count(roots, root / "tasks"), 0);
  std::optional<StorePaths> walked;
  AdapterScan scan;
  testing::capture_fd(2, [&] {
    walked = walk_store_paths(*cline);
    scan = scan_adapter_sources(*cline, false);
  });
  ::chmod(storage.c_str(), 0755);
  // Named by the directory that cannot be searched.
  const std::vector<SourceIssue> want = {
      {"cline", storage.string(), "permission-denied", "Permission denied (os error 13)"}};
  // The mode was restored before this point, so returning early from here leaves no locked
  // directory behind.
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->issues, want);
  EXPECT_EQ(scan.snapshot.issues, want);
}

TEST(AdapterRoots, CursorTakesTheFirstCandidateHoldingAPlainStore) {
  struct Case {
    std::string_view name;
    std::vector<std::string> stores;    // regular state.vscdb files, relative to home
    std::string link, directory, file;  // a link, a directory or a file placed in the way
    std::string want;                   // the chosen store, "" for none, "!" for an inspection error
  };
  const std::string config = ".config/Cursor/User/globalStorage/state.vscdb";
  const std::string roaming = "AppData/Roaming/Cursor/User/globalStorage/state.vscdb";
  const std::string library = "Library/Application Support/Cursor/User/globalStorage/state.vscdb";
  // A link or a directory in the first place is passed over in favour of a plain store further on,
  // but a candidate that cannot be inspected ends the search. In the last row a good store waits
  // under AppData, yet the result is an error: .config/Cursor is a file, so looking below it fails
  // with ENOTDIR, which is errno 20.
  const std::vector<Case> cases = {
      {"none", {}, "", "", "", ""},
      {"first of two", {config, roaming}, "", "", "", config},
      {"library only", {library}, "", "", "", library},
      {"link passed over", {roaming}, config, "", "", roaming},
      {"lone link", {}, config, "", "", ""},
      {"directory passed over", {library}, "", config, "", library},
      {"lone directory", {}, "", config, "", ""},
      {"blocked candidate", {roaming}, "", "", ".config/Cursor", "!"},
  };
  // Looked up before any of the homes below exists, so the adapter has to work out its paths on
  // each call.
  const Adapter* cursor = find_adapter("cursor");
  for (const Case& c : cases) {
    StoreHome home;
    for (const auto& store : c.stores) home.file(store, "SQLite format 3");
    if (!c.link.empty()) {
      // The parent directories must exist before the link can be made. Its target is a plain
      // store, so being a link is all that disqualifies this candidate.
      home.dir(fs::path(c.link).parent_path().string());
      fs::create_symlink(home.file("elsewhere/state.vscdb", "SQLite format 3"), home / c.link);
    }
    if (!c.directory.empty()) home.dir(c.directory);
    if (!c.file.empty()) home.file(c.file, "not a directory");
    // Three outcomes are possible: an error when a candidate cannot be inspected, an empty
    // optional when no plain store is found, and otherwise the chosen directory. That is why the
    // value is dereferenced twice further down.
    auto dir = cursor_user_dir();
    TokenSnapshot tokens = cursor->token_snapshot();
    if (c.want == "!") {
      ASSERT_FALSE(dir) << c.name;
      EXPECT_EQ(dir.error().path, home / config) << c.name;
      EXPECT_EQ(dir.error().error.message(), "Not a directory (os error 20)");
      // A root of its own, for the walks to meet the same failure.
      EXPECT_EQ(cursor->source_roots(), std::vector<fs::path>{home / config});
      EXPECT_EQ(cursor->store_root(), home / config);
      // The census gives the cause that the collection says after the path.
      EXPECT_EQ(tokens,
                (TokenSnapshot{TokenSnapshot::Unreadable{{{home / config, "Not a directory (os error 20)"}}}}));
      continue;
    }
    ASSERT_TRUE(dir) << c.name;
    // A linked candidate is a root of its own, for the walks to report.
    std::vector<fs::path> roots;
    // For "link passed over" this gives the link under .config first and the store under AppData
    // second; a lone link is the single root.
    if (!c.link.empty()) roots.push_back(home / c.link);
    if (c.want.empty()) {
      // With nothing found, the store root falls back to the first candidate, the one under
      // .config, so there is still a path to name.
      EXPECT_FALSE(*dir) << c.name;
      EXPECT_EQ(cursor->source_roots(), roots) << c.name;
      EXPECT_EQ(cursor->store_root(), home / config) << c.name;
      // A directory where the store should be is no store gone.
      const TokenSnapshot want =
          c.directory.empty()
              ? TokenSnapshot{TokenSnapshot::Empty{}}
              : TokenSnapshot{TokenSnapshot::Unreadable{{{home / config, "the database is a directory, not a file"}}}};
      EXPECT_EQ(tokens, want) << c.name;
      continue;
    }
    ASSERT_TRUE(*dir) << c.name;
    EXPECT_EQ(cursor_state_db(**dir), home / c.want) << c.name;
    roots.push_back(home / c.want);
    EXPECT_EQ(cursor->source_roots(), roots) << c.name;
    EXPECT_EQ(cursor->store_root(), home / c.want) << c.name;
    // The stores are not SQLite databases: no snapshot opens.
    EXPECT_EQ(tokens, (TokenSnapshot{TokenSnapshot::Unreadable{{{home / c.want, "file is not a database"}}}}))
        << c.name;
  }
}

TEST(CrushDiscovery, FindsPlainStoresAndReportsWhatItCannotRead) {
  StoreHome home;
  const Adapter* crush = find_adapter("crush");
  EXPECT_EQ(crush->token_snapshot(), TokenSnapshot{TokenSnapshot::Empty{}}) << "no store at all";

  fs::path global = home.file(".local/share/crush/crush.db", "db");
  fs::path personal = home.file(".crush/crush.db", "db");
  std::string err = testing::capture_fd(2, [&] {
    CrushDiscovery found = crush_discover();
    // The store in the home's own .crush comes before the global one although it was created
    // later, and both carry the label "crush" instead of a project name.
    EXPECT_EQ(found.databases, (std::vector<CrushDatabase>{{personal, "crush"}, {global, "crush"}}));
    EXPECT_FALSE(found.incomplete);
    EXPECT_EQ(crush->source_roots(), (std::vector<fs::path>{personal, global}));
  });
  EXPECT_EQ(err, "");

  // A project list that cannot be parsed: the discovery says so instead of
  // pretending the list named nothing, and the census is unreadable.
  fs::path list = home.file(".local/share/crush/projects.json", "{");
  // A failed ASSERT inside the lambda leaves just the lambda, so the check on the captured text
  // after it still runs.
  err = testing::capture_fd(2, [&] {
    CrushDiscovery found = crush_discover();
    EXPECT_TRUE(found.incomplete);
    ASSERT_EQ(found.failures.size(), 1u);
    EXPECT_EQ(found.failures[0].first, list);
    EXPECT_EQ(found.databases.size(), 2u) << "the global store is still taken";
    // The stores are not SQLite databases: no snapshot opens.
    const std::string pending = "file is not a database";
    // The stores come first, in the order of discovery, and the unreadable list last with the
    // parser's own cause.
    EXPECT_EQ(
        crush->token_snapshot(),
        (TokenSnapshot{TokenSnapshot::Unreadable{
            {{personal, pending}, {global, pending}, {list, "EOF while parsing an object at line 1 column 1"}}}}));
  });
  EXPECT_NE(err.find("  ! crush: cannot read " + list.string() + ": EOF while parsing an object"), std::string::npos)
      << err;

  // A linked home store is reported and left out: the link is a root of its
  // own, for the walks to report, and it is warned about once.
  fs::remove_all(home / ".crush");
  // The link leads to the directory of the global store, so following it would take the same
  // database a second time.
  fs::create_symlink(home / ".local/share/crush", home / ".crush");
  // With the list gone, its parse failure no longer prints, and the captured text can be compared
  // exactly.
  fs::remove(list);
  err = testing::capture_fd(2, [&] {
    EXPECT_EQ(crush->source_roots(), (std::vector<fs::path>{global, home / ".crush"}));
    EXPECT_EQ(crush_discover().linked, std::vector<fs::path>{home / ".crush"});
  });
  EXPECT_EQ(err, "  ! crush: skipping " + (home / ".crush").string() + ": symlink sources are not followed\n");
}

TEST(CrushDiscovery, ProjectEntriesResolveToPlainStoresOnly) {
  StoreHome home;
  const fs::path data = home.dir(".local/share/crush");
  const fs::path project = home.dir("work/shop");
  home.file("work/shop/.crush/crush.db", "db");
  home.file(".local/share/crush/projects/shop/crush.db", "db");
  home.dir("work/linked");
  // work/linked is a real directory whose .crush is a link to a good store, and `gone` points at
  // nothing. Together they cover a link at the data directory and one higher up the path.
  fs::create_symlink(project / ".crush", home / "work/linked/.crush");
  fs::create_symlink(home / "nowhere", home / "gone");
  const std::string p = project.string();
  // `default_path` stands in for a project path that the entry itself lacks. `warns` is separate
  // from `want` because a refused entry is normally dropped in silence and just a link on the way
  // is reported.
  struct Case {
    std::string_view name;
    CrushProjectEntry entry;
    std::optional<std::string> default_path;
    std::optional<CrushDatabase> want;
    bool warns = false;
  };
  // In the first row the label "shop" is the last component of the project path. A relative data
  // directory needs an absolute project: "work/shop" gives nothing, although that directory exists
  // in the home. The last row would resolve to the same good store as the first and is refused for
  // its parent step.
  const std::vector<Case> cases = {
      {"relative data dir under the project",
       {p, ".crush"},
       std::nullopt,
       CrushDatabase{project / ".crush/crush.db", "shop"}},
      {"project from the key", {std::nullopt, ".crush"}, p, CrushDatabase{project / ".crush/crush.db", "shop"}},
      {"absolute data dir under the data directory",
       {p, (data / "projects/shop").string()},
       std::nullopt,
       CrushDatabase{data / "projects/shop/crush.db", "shop"}},
      {"no data dir", {p, std::nullopt}, std::nullopt, std::nullopt},
      {"empty data dir", {p, ""}, std::nullopt, std::nullopt},
      {"relative data dir, relative project", {"work/shop", ".crush"}, std::nullopt, std::nullopt},
      {"relative data dir, no project", {std::nullopt, ".crush"}, std::nullopt, std::nullopt},
      {"empty project", {"", ".crush"}, std::nullopt, std::nullopt},
      {"no store there", {p, "missing"}, std::nullopt, std::nullopt},
      {"linked data dir", {(home / "work/linked").string(), ".crush"}, std::nullopt, std::nullopt, true},
      // A link above the project is one on the way to the store as well.
      {"dangling link above the project", {(home / "gone/shop").string(), ".crush"}, std::nullopt, std::nullopt, true},
      {"parent step", {p, "../shop/.crush"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<CrushDatabase> databases;
    // The result is appended to `databases`, so the vector is made afresh for each row and must
    // stay empty when the entry is refused.
    std::string err = testing::capture_fd(2, [&] { crush_project_db_path(c.entry, c.default_path, data, databases); });
    std::vector<CrushDatabase> want;
    if (c.want) want.push_back(*c.want);
    EXPECT_EQ(databases, want) << c.name;
    EXPECT_EQ(err.find("symlink sources are not followed") != std::string::npos, c.warns) << c.name << ": " << err;
  }
}

TEST(CrushDiscovery, ContainmentWalksPlainDirectoriesOnly) {
  StoreHome home;
  home.dir("a/b/c");
  fs::create_symlink(home / "a/b", home / "a/l");
  struct Case {
    std::string path, base;
    CrushContainment want;
  };
  // `outside` means that the path does not begin with the base; x/b need not exist for that.
  // `refused` means that it does begin with it but cannot be walked through plain directories,
  // because of a link, a missing part or a parent step. a/b/../b is refused although it would end
  // at a/b again, and a path equal to its base is inside unless, like a/l, it is a link.
  const std::vector<Case> cases = {
      {"a/b/c", "a", CrushContainment::inside},     {"a/./b//c", "a", CrushContainment::inside},
      {"a", "a", CrushContainment::inside},         {"x/b", "a", CrushContainment::outside},
      {"a/l/c", "a", CrushContainment::refused},    {"a/b/missing", "a", CrushContainment::refused},
      {"a/b/../b", "a", CrushContainment::refused}, {"a/l", "a/l", CrushContainment::refused},
  };
  for (const Case& c : cases) {
    // The capture just keeps any warnings out of the test output; their text is not checked here.
    testing::capture_fd(2, [&] { EXPECT_EQ(crush_path_within(home / c.path, home / c.base), c.want) << c.path; });
  }
}

}  // namespace
}  // namespace quorl
