#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fs/file_identity.h"
#include "ingest/codex/adapter.h"
#include "ingest/codex/walk.h"
#include "ingest/stat_collect.h"
#include "ingest/store_home.h"
#include "ingest_cache/ingest_cache.h"
#include "intake.h"
#include "process_capture.h"
#include "support/scoped_env.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::StoreHome;

std::string session_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "019a0000-0000-7000-8000-%012d", n);
  return id;
}

// A small rollout: a header, a submitted question with its answer and a tool
// call with its output.
std::string rollout(int n, std::string_view question) {
  const std::string id = session_id(n);
  return R"({"timestamp":"2025-05-01T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
         R"(","cwd":"/home/u/proj-)" + std::to_string(n % 3) + R"("}})"
         "\n"
         R"({"timestamp":"2025-05-01T10:00:01Z","type":"event_msg","payload":{"type":"user_message","message":")" +
         std::string(question) + R"("}})"
         "\n"
         R"({"timestamp":"2025-05-01T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
         std::string(question) + R"("}]}})"
         "\n"
         R"({"timestamp":"2025-05-01T10:00:02Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"ls\"}","call_id":"c)" +
         std::to_string(n) + R"("}})"
         "\n"
         R"({"timestamp":"2025-05-01T10:00:03Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c)" +
         std::to_string(n) + R"(","output":"Process exited with code 0"}})"
         "\n"
         R"({"timestamp":"2025-05-01T10:00:04Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}})"
         "\n";
}

constexpr int ROLLOUTS = 30;

class CodexStore {
 public:
  CodexStore() {
    for (int n = 0; n < ROLLOUTS; ++n) write(n, "question " + std::to_string(n));
  }

  fs::path root() const { return home_ / ".codex/sessions"; }
  fs::path file(int n) const {
    return root() / "2025/05" / std::to_string(1 + n % 4) / ("rollout-2025-05-01T10-00-00-" + session_id(n) + ".jsonl");
  }
  // Each write moves the file's mtime forward, so a rewrite is always seen.
  void write(int n, std::string_view question) {
    const fs::path path = file(n);
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, rollout(n, question));
    testing::set_mtime(path, ++clock_);
  }

  // One collect, checking that it left the store exactly as it found it.
  testing::Collected collect(IngestCache& cache) const {
    return testing::collect_checked(home_.path(), "sessions", [&] { return codex_collect(cache); });
  }

  // The next run's cache: this run's entries, committed and loaded again.
  IngestCache next_run(const IngestCache& cache) const { return testing::next_run_cache(home_.path(), cache); }

 private:
  StoreHome home_;
  time_t clock_ = 1'700'000'000;
};

// The message texts, sorted.
std::vector<std::string> texts(const CollectResult& r) {
  std::vector<std::string> out;
  for (const Message& m : r.messages) out.emplace_back(m.text.view());
  std::sort(out.begin(), out.end());
  return out;
}

size_t count_text(const CollectResult& r, std::string_view text) {
  return std::ranges::count_if(r.messages, [&](const Message& m) { return m.text == text; });
}

TEST(CodexCollect, RolloutsThroughTheParseCache) {
  CodexStore store;

  // Cold: every rollout is parsed.
  IngestCache cold = IngestCache::cold();
  auto first = store.collect(cold);
  EXPECT_EQ(first.summary, "30 files (30 changed, 0 siblings, 0 stat failures)");
  ASSERT_EQ(first.result.messages.size(), size_t(ROLLOUTS));
  ASSERT_EQ(first.result.events.size(), size_t(ROLLOUTS));
  EXPECT_EQ(first.result.events[0].output, "Process exited with code 0");
  EXPECT_EQ(count_text(first.result, "question 7"), 1u);
  EXPECT_EQ(cold.entries().size(), size_t(ROLLOUTS));
  EXPECT_TRUE(first.err.empty()) << first.err;

  // Unchanged: nothing is parsed, the messages are the same, no event is
  // published again.
  IngestCache warm = store.next_run(cold);
  auto second = store.collect(warm);
  EXPECT_EQ(second.summary, "30 files (0 changed, 0 siblings, 0 stat failures)");
  EXPECT_TRUE(second.result.messages == first.result.messages);
  EXPECT_TRUE(second.result.events.empty());
  EXPECT_TRUE(warm.dirty().empty());

  // One rollout touched: it alone is parsed, and its session's events come
  // back.
  store.write(12, "edited 12");
  IngestCache third_cache = store.next_run(warm);
  auto third = store.collect(third_cache);
  EXPECT_EQ(third.summary, "30 files (1 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(count_text(third.result, "edited 12"), 1u);
  EXPECT_EQ(count_text(third.result, "question 12"), 0u);
  EXPECT_EQ(third.result.messages.size(), size_t(ROLLOUTS));
  ASSERT_EQ(third.result.events.size(), 1u);
  EXPECT_EQ(third.result.events[0].session, session_id(12));
  EXPECT_EQ(third_cache.touched(), (std::set<std::string>{session_id(12)}));

  // A complete preflight stands in for the walk: the listing it names is
  // taken as it is.
  const ingest_cache::SourceSnapshotView view =
      testing::complete_preflight("codex", ingest::codex::codex_list_rollouts(store.root()));
  IngestCache fourth_cache = store.next_run(third_cache);
  fourth_cache.set_current_source_snapshot(view);
  auto fourth = store.collect(fourth_cache);
  EXPECT_EQ(fourth.summary, "30 files (0 changed, 0 siblings, 0 stat failures)");
  // Served in listing order now, where the last run put the parsed file last.
  EXPECT_EQ(texts(fourth.result), texts(third.result));
}

// A rollout that can no longer be read keeps its last good rows.
TEST(CodexCollect, AnUnreadableRolloutKeepsItsRows) {
  CodexStore store;
  IngestCache cold = IngestCache::cold();
  auto first = store.collect(cold);
  const fs::path gone = store.file(5);
  fs::remove(gone);
  ASSERT_EQ(::mkfifo(gone.c_str(), 0600), 0);
  IngestCache warm = store.next_run(cold);
  auto second = store.collect(warm);
  EXPECT_EQ(count_text(second.result, "question 5"), 1u);
  EXPECT_EQ(second.result.messages.size(), size_t(ROLLOUTS));
}

// The parser registers a file under the stamp the stat stage recorded (here a
// preflight stamp before the epoch), never under a stat of its own.
TEST(CodexCollect, RegistersEachParsedFileUnderTheRecordedStamp) {
  StoreHome home;
  const fs::path file = home.file(".codex/sessions/rollout-x.jsonl", rollout(1, "hello"));
  auto got = testing::collect_with_recorded_stamp(home.path(), "codex", file, codex_collect);
  ASSERT_EQ(got.result.messages.size(), 1u);
  EXPECT_NE(got.intake.find(R"("agent":"codex","key":"s:0:)" + std::to_string(fs::file_size(file)) +
                            R"(","seen":6,"rows":1,)"),
            std::string::npos)
      << got.intake;
}

TEST(CodexWalk, FindsRolloutsAtAnyDepthInPathOrder) {
  StoreHome home;
  const fs::path root = home / ".codex/sessions";
  for (std::string_view rel : {"rollout-a.jsonl", "x/y/z/rollout-b.jsonl", "x/b/rollout-a.jsonl",
                               "x/a/rollout-z.jsonl", "rollout-a.jsonl.d/rollout-c.jsonl", "Rollout-x.jsonl",
                               "rollout-x.json", "rollout-x.jsonl.gz", "rollout-.jsonl"})
    home.file(".codex/sessions/" + std::string(rel), "{}\n");
  fs::create_directories(root / "rollout-dir.jsonl");
  home.file(".codex/elsewhere/rollout-e.jsonl", "{}\n");
  testing::make_symlink(root / "rollout-a.jsonl", root / "rollout-link.jsonl");
  testing::make_symlink(home / ".codex/elsewhere", root / "linked-dir");

  std::vector<fs::path> files;
  const std::string err = testing::capture_fd(2, [&] { files = ingest::codex::codex_list_rollouts(root); });
  std::vector<std::string> rel;
  for (const fs::path& f : files) rel.push_back(f.lexically_relative(root).string());
  EXPECT_EQ(rel, (std::vector<std::string>{"rollout-.jsonl", "rollout-a.jsonl", "rollout-a.jsonl.d/rollout-c.jsonl",
                                           "x/a/rollout-z.jsonl", "x/b/rollout-a.jsonl", "x/y/z/rollout-b.jsonl"}));
  const std::string warn = "  ! codex: skipping ";
  EXPECT_NE(err.find(warn + (root / "rollout-link.jsonl").string() + ": symlink sources are not followed\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(warn + (root / "linked-dir").string() + ": symlink sources are not followed\n"), std::string::npos)
      << err;
  EXPECT_EQ(std::ranges::count(err, '\n'), 2) << err;
}

TEST(CodexWalk, RootsThatAreNoDirectories) {
  StoreHome home;
  const fs::path root = home / ".codex/sessions";
  // Missing: nothing, silently.
  std::string err = testing::capture_fd(2, [&] { EXPECT_TRUE(ingest::codex::codex_list_rollouts(root).empty()); });
  EXPECT_EQ(err, "");
  // A file: one warning, nothing listed.
  home.file(".codex/sessions");
  err = testing::capture_fd(2, [&] { EXPECT_TRUE(ingest::codex::codex_list_rollouts(root).empty()); });
  EXPECT_EQ(err, "  ! codex: skipping " + root.string() + ": source is not a plain directory\n");
  // A link to a directory of rollouts, the root itself or the agent's
  // directory: one warning for the link, nothing listed.
  home.file("real/rollout-a.jsonl", "{}\n");
  fs::remove(root);
  testing::make_symlink(home / "real", root);
  err = testing::capture_fd(2, [&] { EXPECT_TRUE(ingest::codex::codex_list_rollouts(root).empty()); });
  EXPECT_EQ(err, "  ! codex: skipping " + root.string() + ": symlink sources are not followed\n");
  fs::remove(root);
  fs::rename(home / ".codex", home / "real-codex");
  fs::rename(home / "real", home / "real-codex/sessions");
  testing::make_symlink(home / "real-codex", home / ".codex");
  err = testing::capture_fd(2, [&] { EXPECT_TRUE(ingest::codex::codex_list_rollouts(root).empty()); });
  EXPECT_EQ(err, "  ! codex: skipping " + (home / ".codex").string() + ": symlink sources are not followed\n");

  CodexAdapter adapter;
  const TokenSnapshot want{TokenSnapshot::Unreadable{{{root, "conversation token snapshot unavailable"}}}};
  EXPECT_EQ(adapter.token_snapshot(), want);
  EXPECT_EQ(adapter.intake_token_snapshot(), want);
  EXPECT_EQ(adapter.store_root(), root);
  EXPECT_EQ(adapter.watch_roots(), std::vector<fs::path>{root});
}

// A directory whose listing fails part way (strace makes the read of its
// entries after the first batch fail, in this test binary started again
// under it): one warning, what it listed before is kept, and the rest of the
// store is walked.
TEST(CodexWalk, AListingThatFailsPartWayKeepsTheRestOfTheStore) {
  if (const char* traced = std::getenv("QUORL_TEST_CODEX_LISTING")) {
    for (const fs::path& f : ingest::codex::codex_list_rollouts(traced)) std::printf("%s\n", f.c_str());
    return;
  }
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not usable here";
  StoreHome home;
  const fs::path root = home / ".codex/sessions";
  for (std::string_view rel : {"a/rollout-1.jsonl", "a/rollout-2.jsonl", "b/rollout-3.jsonl", "rollout-4.jsonl"})
    home.file(".codex/sessions/" + std::string(rel), "{}\n");
  testing::TempDir out;
  testing::ScopedEnv traced("QUORL_TEST_CODEX_LISTING", root.string());
  // The leak checker cannot run under ptrace.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P " + (root / "a").string() +
                          " -e trace=getdents64 -e inject=getdents64:error=EIO:when=2 /proc/" +
                          std::to_string(::getpid()) +
                          "/exe --gtest_filter=CodexWalk.AListingThatFailsPartWayKeepsTheRestOfTheStore >" +
                          (out / "out").string() + " 2>" + (out / "err").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << testing::read_file(out / "err");
  const std::string listed = testing::read_file(out / "out");
  for (std::string_view rel : {"a/rollout-1.jsonl", "a/rollout-2.jsonl", "b/rollout-3.jsonl", "rollout-4.jsonl"})
    EXPECT_NE(listed.find((root / rel).string() + "\n"), std::string::npos) << rel << "\n" << listed;
  const std::string err = testing::read_file(out / "err");
  EXPECT_NE(err.find("  ! codex: skipping " + (root / "a").string() + ": Input/output error (os error 5)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::ranges::count(err, '!'), 1) << err;
}

TEST(CodexAdapter, SourceNames) {
  CodexAdapter adapter;
  for (auto [path, want] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"/s/rollout-a.jsonl", true},
           {"rollout-.jsonl", true},
           {"/s/rollout-a.jsonl.gz", false},
           {"/s/Rollout-a.jsonl", false},
           {"/s/rollout.jsonl", false},
           {"/s/rollout-\xff.jsonl", true},  // named by discovery as not UTF-8
           {"/s/..", false},
       }) {
    EXPECT_EQ(adapter.is_source(path), want) << path;
    EXPECT_EQ(adapter.is_watched(path), want) << path;
  }
}

// The sample home that ships with the engine reads as it should: a session
// with its turns and tools, and a subagent's side conversation.
TEST(CodexCollect, TheExampleHome) {
  StoreHome home;
  home.env().set("QUORL_HOME", (fs::path(QUORL_TESTDATA) / ".." / "examples" / "home").string());
  const std::string before = testing::tree_fingerprint(codex_store_root());
  IngestCache cache = IngestCache::cold();
  CollectResult r;
  const std::string err = testing::capture_fd(2, [&] { testing::capture_fd(1, [&] { r = codex_collect(cache); }); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(testing::tree_fingerprint(codex_store_root()), before);
  std::vector<std::string> got;
  for (const Message& m : r.messages)
    got.push_back(std::string(m.session.view().substr(0, 8)) + " " + std::to_string(m.turn) + " " +
                  std::string(m.project.view()) + " " + std::string(m.model.view()) + " " + (m.side ? "side " : "") +
                  std::string(m.text.view().substr(0, 40)));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "019a3c1e 0 notes-app gpt-5-codex Search in the notes list ignores accents",
                     "019a3c1e 1 notes-app gpt-5-codex Also ask a helper to review the other ca",
                     "019a3c24 0 notes-app gpt-5-codex-mini side [subagent task] Find other callers of to",
                 }));
  EXPECT_EQ(r.messages[2].parent, "019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18");
  std::vector<std::string> events;
  for (const Event& e : r.events) events.push_back(e.name + " " + (e.ok ? (*e.ok ? "ok" : "failed") : "-"));
  EXPECT_EQ(events, (std::vector<std::string>{"shell ok", "apply_patch ok", "shell ok", "spawn_agent -", "shell ok"}));
}

}  // namespace
}  // namespace quorl
