// The cline store as a whole: the roots the environment chooses, the task
// history beside the tasks, what an unusable part does to the report, and
// the last-good guard of the registry's ingest loop.

#include "ingest/cline/adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "ingest/registry_ingest.h"
#include "ingest/registry_rows.h"
#include "ingest/store_home.h"
#include "ingest_cache/ingest_cache.h"
#include "process_capture.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;

const std::string EXT = "User/globalStorage/" + std::string(CLINE_EXTENSION_FOLDER);

std::string conversation(std::string_view text) {
  return R"([{"role":"user","content":"<task>)" + std::string(text) + R"(</task>"},{"role":"assistant","content":"ok"}])";
}

TEST(ClineRoots, FromTheEnvironment) {
  const std::vector<std::string> editors = {"Code", "Code - Insiders", "Cursor", "Windsurf", "VSCodium"};
  auto under = [&](const std::string& base) {
    std::vector<fs::path> out;
    for (const auto& e : editors) out.push_back(fs::path(base) / e / EXT);
    return out;
  };
  struct Case {
    const char* name;
    ingest::StoreEnv env;
    std::vector<fs::path> want;
    fs::path store;
  };
  std::vector<Case> cases = {
      {"defaults", {"/h", {}, {}, {}}, {}, "/h/.cline"},
      {"APPDATA", {"/h", {}, "/ad", "/xdg"}, under("/ad"), "/h/.cline"},
      {"XDG and CLINE_DIR", {"/h", "/x", {}, "/xdg"}, {}, "/x"},
      {"empty CLINE_DIR", {"/h", "", {}, {}}, {}, ""},
  };
  for (auto base : {"/h/Library/Application Support", "/h/.config"})
    for (auto& p : under(base)) cases[0].want.push_back(p);
  for (auto base : {"/h/Library/Application Support", "/xdg"})
    for (auto& p : under(base)) cases[2].want.push_back(p);
  cases[3].want = cases[0].want;
  for (Case& c : cases) c.want.push_back(c.store / "data");
  for (const Case& c : cases) {
    EXPECT_EQ(cline_roots_for(c.env), c.want) << c.name;
    EXPECT_EQ(cline_store_root_for(c.env), c.store) << c.name;
  }

  // Outside a run the variables are read as they are now.
  testing::StoreHome home;
  home.env().set("CLINE_DIR", "/x");
  home.env().set("APPDATA", "/ad");
  EXPECT_EQ(cline_roots(), cline_roots_for({home.path(), "/x", "/ad", {}}));
  EXPECT_EQ(ClineAdapter().store_root(), fs::path("/x"));
}

struct Collected {
  CollectReport got;
  std::string err;
};

Collected collect(const testing::StoreHome& home) {
  const std::string before = testing::tree_fingerprint(home.path());
  Collected c;
  c.err = testing::capture_fd(2, [&] { c.got = cline_collect(cline_roots()); });
  EXPECT_EQ(testing::tree_fingerprint(home.path()), before) << "the store changed";
  return c;
}

// "{session} {project} {model} {text}" per message.
std::vector<std::string> rows(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages)
    out.push_back(m.session.str() + " " + m.project.str() + " " + m.model.str() + " " + m.text.str());
  return out;
}
std::vector<std::string> rows(const CollectReport& got) { return rows(got.messages); }

TEST(ClineCollect, RootsHistoriesAndOrder) {
  testing::StoreHome home;
  home.env().set("CLINE_DIR", (home / "own").string());
  const std::string code = ".config/Code/" + EXT, cursor = "Library/Application Support/Cursor/" + EXT;
  // Code: a task in the history, one missing from it; a file beside them.
  home.file(code + "/state/taskHistory.json",
            R"([{"id":"t1","cwdOnTaskInitialization":"/work/shop","modelId":"m-old"},{"id":5},"x",)"
            R"({"id":"t1","cwdOnTaskInitialization":"/work/shop","modelId":"m1"},{"id":"gone"}])");
  home.file(code + "/tasks/t1/api_conversation_history.json", conversation("one"));
  home.file(code + "/tasks/t2/api_conversation_history.json", conversation("two"));
  home.file(code + "/tasks/notes.txt", "x");
  // Cursor comes first (the Library base before the configuration base).
  home.file(cursor + "/tasks/c1/api_conversation_history.json", conversation("cursor"));
  // A root without a tasks directory never has its broken history read.
  home.file(".config/VSCodium/" + EXT + "/state/taskHistory.json", "{");
  // The agent's own directory comes last.
  home.file("own/data/state/taskHistory.json", R"([{"id":"o1","cwdOnTaskInitialization":"/Users/x/app"}])");
  home.file("own/data/tasks/o1/api_conversation_history.json", conversation("own"));
  auto c = collect(home);
  EXPECT_EQ(c.got.outcome, ReadOutcome::Complete);
  EXPECT_TRUE(c.got.issues.empty());
  EXPECT_EQ(rows(c.got), (std::vector<std::string>{"c1 cline  cursor", "t1 shop m1 one", "t2 cline  two",
                                                   "o1 x/app  own"}));
  EXPECT_EQ(c.err, "");
}

TEST(ClineCollect, UnusablePartsAreReportedAndTheRestIsRead) {
  testing::StoreHome home;
  const std::string code = ".config/Code/" + EXT, own = ".cline/data";
  // A task the history knows whose file is not JSON: Invalid, with an issue.
  home.file(code + "/state/taskHistory.json", R"([{"id":"bad"},{"id":"good"}])");
  home.file(code + "/tasks/bad/api_conversation_history.json", "not json");
  home.file(code + "/tasks/good/api_conversation_history.json", conversation("good"));
  // A history that is not an array: Invalid, with a warning; its tasks are
  // read, their rows provisional: their projects are unknown.
  home.file(own + "/state/taskHistory.json", R"({"id":"t"})");
  home.file(own + "/tasks/t/api_conversation_history.json", conversation("own"));
  auto c = collect(home);
  EXPECT_EQ(c.got.outcome, ReadOutcome::Invalid);
  EXPECT_EQ(rows(c.got), (std::vector<std::string>{"good cline  good"}));
  EXPECT_EQ(rows(c.got.provisional_messages), (std::vector<std::string>{"t cline  own"}));
  ASSERT_EQ(c.got.issues.size(), 2u);
  EXPECT_EQ(c.got.issues[0], (SourceReadIssue{"cline", (home / own / "state/taskHistory.json").string(),
                                               "source-invalid", "task history is not a valid JSON array"}));
  EXPECT_EQ(c.got.issues[1].path, (home / code / "tasks/bad/api_conversation_history.json").string());
  EXPECT_EQ(c.got.issues[1].kind, "source-invalid");
  // Each named once, with its cause: their last good rows stand in for them.
  EXPECT_EQ(c.err, "  ! cline: skipping " + c.got.issues[0].path + ": " + c.got.issues[0].reason + "\n" +
                       "  ! cline: skipping " + c.got.issues[1].path + ": " + c.got.issues[1].reason + "\n");

  // A root that cannot be looked at (a name the system refuses) is Skipped,
  // with a warning and an issue, and the other roots are still read.
  home.env().set("APPDATA", (home / std::string(300, 'x')).string());
  home.env().set("CLINE_DIR", (home / ".cline").string());
  c = collect(home);
  EXPECT_EQ(c.got.outcome, ReadOutcome::Invalid);  // Invalid outranks Skipped
  EXPECT_EQ(rows(c.got.provisional_messages), (std::vector<std::string>{"t cline  own"}));
  ASSERT_EQ(c.got.issues.size(), 6u);
  EXPECT_EQ(c.got.issues[0].kind, "source-stat-failed");
  EXPECT_TRUE(c.err.starts_with("  ! cline: skipping ")) << c.err;
}

// Something else where a task, its conversation, the task history or its
// "state" directory belongs is no missing part: a link is not followed, a
// directory or a pipe is not read, and each is named on one line with its
// issue, which keeps what the part last gave (the task's rows; for the
// history, the projects of the root's tasks, whose rows are provisional).
// A task the history does not list whose conversation cannot be used is
// named as well.
TEST(ClineCollect, WhatStandsInPlaceOfAPartIsNamed) {
  struct Case {
    const char* name;
    std::string in_place;  // below the root
    std::function<void(const fs::path& at)> place;
    ReadOutcome outcome;
    std::string kind, reason;
    std::vector<std::string> rows, provisional;
  };
  const std::string link = "symlink sources are not followed";
  const auto linked = [](const fs::path& at) { testing::make_symlink(at.parent_path() / "elsewhere", at); };
  const auto directory = [](const fs::path& at) { testing::make_dirs(at); };
  const auto pipe = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
  const auto cut = [](const fs::path& at) { testing::write_file(at, R"([{"role":"user","con)"); };
  const std::vector<std::string> both = {"a shop  task a", "b cline  task b"};
  for (const Case& c : std::vector<Case>{
           {"task link", "tasks/a", linked, ReadOutcome::Skipped, "unsupported-link", link, {"b cline  task b"}, {}},
           {"conversation link", "tasks/a/api_conversation_history.json", linked, ReadOutcome::Skipped,
            "unsupported-link", link, {"b cline  task b"}, {}},
           {"conversation directory", "tasks/a/api_conversation_history.json", directory, ReadOutcome::Invalid,
            "source-invalid", "the task's conversation is a directory, not a file", {"b cline  task b"}, {}},
           {"conversation pipe", "tasks/a/api_conversation_history.json", pipe, ReadOutcome::Skipped,
            "unsupported-file-type", "source is not a regular file or directory", {"b cline  task b"}, {}},
           {"unlisted conversation cut short", "tasks/b/api_conversation_history.json", cut, ReadOutcome::Invalid,
            "source-invalid", "EOF while parsing a string at line 1 column 20", {"a shop  task a"}, {}},
           {"history link", "state/taskHistory.json", linked, ReadOutcome::Skipped, "unsupported-link", link, {},
            {"a cline  task a", "b cline  task b"}},
           {"history directory", "state/taskHistory.json", directory, ReadOutcome::Invalid, "source-invalid",
            "the task history is a directory, not a file", {}, {"a cline  task a", "b cline  task b"}},
           {"state link", "state", linked, ReadOutcome::Skipped, "unsupported-link", link, {},
            {"a cline  task a", "b cline  task b"}},
       }) {
    testing::StoreHome home;
    const std::string own = ".cline/data/";
    home.file(own + "state/taskHistory.json", R"([{"id":"a","cwdOnTaskInitialization":"/work/shop"}])");
    home.file(own + "tasks/a/api_conversation_history.json", conversation("task a"));
    home.file(own + "tasks/b/api_conversation_history.json", conversation("task b"));
    const fs::path at = home / own / c.in_place;
    fs::remove_all(at);
    c.place(at);
    auto got = collect(home);
    EXPECT_EQ(got.got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.got.issues, (std::vector<SourceReadIssue>{{"cline", at.string(), c.kind, c.reason}})) << c.name;
    EXPECT_EQ(got.err, "  ! cline: skipping " + at.string() + ": " + c.reason + "\n") << c.name;
    EXPECT_EQ(rows(got.got), c.rows) << c.name;
    EXPECT_EQ(rows(got.got.provisional_messages), c.provisional) << c.name;
  }
}

TEST(ClineAdapter, NamesOfItsFiles) {
  ClineAdapter a;
  struct Case {
    const char* path;
    bool source, watched;
  };
  for (auto [path, source, watched] : std::initializer_list<Case>{
           {"/any/dir/api_conversation_history.json", true, true},
           {"/r/state/taskHistory.json", false, true},
           {"/r/tasks/t/ui_messages.json", false, false},
           {"/r/tasks/t/API_CONVERSATION_HISTORY.JSON", false, false},
       }) {
    EXPECT_EQ(a.is_source(path), source) << path;
    EXPECT_EQ(a.is_watched(path), watched) << path;
  }
}

// Two runs over one cache: in the second a task the history knows is
// rewritten as something that is not JSON.
TEST(ClineAdapter, TheGuardKeepsTheLastGoodRowsOfAnUnusableStore) {
  testing::StoreHome home;
  const std::string own = ".cline/data";
  home.file(own + "/state/taskHistory.json", R"([{"id":"a"},{"id":"b"}])");
  home.file(own + "/tasks/a/api_conversation_history.json", conversation("first"));
  home.file(own + "/tasks/b/api_conversation_history.json", conversation("second"));
  const ClineAdapter cline;
  const std::vector<const Adapter*> adapters = {&cline};
  IngestCache cache = IngestCache::base({}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}});
  auto texts = [](const RegistryOutput& out) {
    std::vector<std::string> got;
    for (const Message& m : out.messages) got.push_back(m.text.str());
    std::sort(got.begin(), got.end());
    return got;
  };
  auto first = ingest_adapters(adapters, cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(*first), (std::vector<std::string>{"first", "second"}));

  home.file(own + "/tasks/b/api_conversation_history.json", "[{");
  auto second = ingest_adapters(adapters, cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(*second), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(cache.guarded_stale());
  ASSERT_EQ(cache.source_read_issues().size(), 1u);
  EXPECT_EQ(cache.source_read_issues()[0].kind, "source-invalid");
}

// Two runs over one cache: in the second the task history is a link. The
// tasks it named keep their last good rows, project included; a task with
// none goes out as read; the issue is the link's.
TEST(ClineAdapter, AHistoryThatCannotBeReadKeepsTheProjectsItGave) {
  testing::StoreHome home;
  const std::string own = ".cline/data";
  home.file(own + "/state/taskHistory.json", R"([{"id":"a","cwdOnTaskInitialization":"/work/shop"}])");
  home.file(own + "/tasks/a/api_conversation_history.json", conversation("first"));
  const ClineAdapter cline;
  const std::vector<const Adapter*> adapters = {&cline};
  IngestCache cache = IngestCache::base({}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}});
  const auto projects = testing::sessions_and_projects;
  auto first = ingest_adapters(adapters, cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(projects(*first), std::vector<std::string>{"a shop"});

  const fs::path history = home / own / "state/taskHistory.json";
  fs::rename(history, home / "history-elsewhere.json");
  testing::make_symlink(home / "history-elsewhere.json", history);
  home.file(own + "/tasks/b/api_conversation_history.json", conversation("second"));
  Result<RegistryOutput> second = fail("not run");
  testing::capture_fd(2, [&] { second = ingest_adapters(adapters, cache); });
  ASSERT_TRUE(second);
  EXPECT_EQ(projects(*second), (std::vector<std::string>{"a shop", "b cline"}));
  ASSERT_EQ(cache.source_read_issues().size(), 1u);
  EXPECT_EQ(cache.source_read_issues()[0].path, history.string());
  EXPECT_EQ(cache.source_read_issues()[0].kind, "unsupported-link");
  EXPECT_TRUE(cache.guarded_stale());
}

TEST(ClineCollect, TheSampleHome) {
  const fs::path home = fs::path(QUORL_TESTDATA) / ".." / "examples" / "home";
  const std::string before = testing::tree_fingerprint(home / ".cline");
  CollectReport got = cline_collect(cline_roots_for({home, {}, {}, {}}));
  EXPECT_EQ(testing::tree_fingerprint(home / ".cline"), before);
  EXPECT_EQ(got.outcome, ReadOutcome::Complete);
  EXPECT_EQ(rows(got), (std::vector<std::string>{
                           "1765450800000 blog demo-model-1 Fix the broken date format in the blog footer"}));
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].output, "<footer>{{ date | format: \"%Y-%d-%m\" }}</footer>");
}

}  // namespace
}  // namespace quorl
