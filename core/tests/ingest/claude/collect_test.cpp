#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "process_capture.h"
#include "fs/file_identity.h"
#include "fs/moving_sources.h"
#include "ingest/claude/adapter.h"
#include "ingest/claude/walk.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/cached_stat.h"
#include "ingest_cache/ingest_cache.h"
#include "intake.h"
#include "ingest/stat_collect.h"
#include "ingest/store_home.h"
#include "support/pass_summary.h"
#include "support/read_issues.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::StoreHome;

constexpr int PROJECTS = 10;
constexpr int PER_PROJECT = 100;
// The first PAIRED files of each project come in pairs that share one
// session, as a resumed conversation does; the others have a session each.
constexpr int PAIRED = 10;

std::string session_of(int p, int f) {
  return "sess-" + std::to_string(p) + "-" + std::to_string(f < PAIRED ? f / 2 : f);
}

std::string transcript(int p, int f, std::string_view question) {
  const std::string s = session_of(p, f);
  const std::string head = R"({"isSidechain":false,"userType":"external","cwd":"/home/u/proj-)" + std::to_string(p) +
                           R"(","sessionId":")" + s + "\",";
  return head + R"("type":"user","message":{"role":"user","content":")" + std::string(question) +
         R"("},"uuid":"u","timestamp":"2025-03-01T10:00:00.000Z"})"
         "\n" +
         head + R"("type":"assistant","message":{"model":"m-1","role":"assistant","content":[)" +
         R"({"type":"text","text":"answer"},{"type":"tool_use","id":"toolu_)" + std::to_string(f) +
         R"(","name":"Bash","input":{"command":"ls"}}]},"uuid":"a","timestamp":"2025-03-01T10:00:01.000Z"})"
         "\n";
}

class ClaudeStore {
 public:
  ClaudeStore() {
    for (int p = 0; p < PROJECTS; ++p)
      for (int f = 0; f < PER_PROJECT; ++f) write(p, f, "question " + std::to_string(p) + "/" + std::to_string(f));
  }

  fs::path root() const { return home_ / ".claude/projects"; }
  fs::path file(int p, int f) const {
    char name[32];
    std::snprintf(name, sizeof name, "t-%03d.jsonl", f);
    return root() / ("-home-u-proj-" + std::to_string(p)) / name;
  }
  // Each write moves the file's mtime forward, so a rewrite is always seen.
  void write(int p, int f, std::string_view question) {
    fs::path path = file(p, f);
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, transcript(p, f, question));
    testing::set_mtime(path, ++clock_);
  }

  // One collect, checking that it left the store exactly as it found it.
  testing::Collected collect(IngestCache& cache) const {
    return testing::collect_checked(home_.path(), "projects", [&] { return claude_collect(cache); });
  }

  // The next run's cache: this run's entries, committed and loaded again.
  IngestCache next_run(const IngestCache& cache) const { return testing::next_run_cache(home_.path(), cache); }

  // What a complete preflight of the store sees now.
  ingest_cache::SourceSnapshotView preflight() const {
    return testing::complete_preflight("claude", ingest::claude_list_transcripts(root()));
  }

 private:
  StoreHome home_;
  time_t clock_ = 1'700'000'000;
};

size_t count_text(const CollectResult& r, std::string_view text) {
  return std::ranges::count_if(r.messages, [&](const Message& m) { return m.text == text; });
}

std::vector<std::string> issues(const IngestCache& cache) {
  std::vector<std::string> out;
  for (const auto& i : cache.source_read_issues()) out.push_back(i.path + " " + i.kind + ": " + i.reason);
  return out;
}

TEST(ClaudeCollect, AThousandTranscriptsThroughTheParseCache) {
  ClaudeStore store;
  const size_t total = PROJECTS * PER_PROJECT;

  // Cold: every transcript is parsed.
  IngestCache cold = IngestCache::cold();
  auto first = store.collect(cold);
  EXPECT_EQ(first.summary, "1000 files (1000 changed, 0 siblings, 0 stat failures)");
  ASSERT_EQ(first.result.messages.size(), total);
  EXPECT_EQ(first.result.events.size(), total);
  EXPECT_EQ(first.result.messages[0].text, "question 0/0");
  EXPECT_EQ(cold.entries().size(), total);

  // Unchanged: nothing is parsed, the messages are the same, no event is
  // republished.
  IngestCache warm = store.next_run(cold);
  auto second = store.collect(warm);
  EXPECT_EQ(second.summary, "1000 files (0 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(second.result.messages, first.result.messages);
  EXPECT_TRUE(second.result.events.empty());
  EXPECT_TRUE(warm.dirty().empty());

  // One transcript of a shared session changes: it and its sibling are
  // parsed, and the session's events come back complete.
  store.write(3, 4, "edited 3/4");
  IngestCache third_cache = store.next_run(warm);
  auto third = store.collect(third_cache);
  EXPECT_EQ(third.summary, "1000 files (1 changed, 1 siblings, 0 stat failures)");
  EXPECT_EQ(count_text(third.result, "edited 3/4"), 1u);
  EXPECT_EQ(count_text(third.result, "question 3/4"), 0u);
  EXPECT_EQ(count_text(third.result, "question 3/5"), 1u);
  EXPECT_EQ(third.result.messages.size(), total);
  EXPECT_EQ(third.result.events.size(), 2u);
  for (const Event& e : third.result.events) EXPECT_EQ(e.session, session_of(3, 4));
  EXPECT_EQ(third_cache.touched(), (std::set<std::string>{session_of(3, 4)}));

  // A transcript with a session of its own: only it is parsed.
  store.write(7, 50, "edited 7/50");
  IngestCache fourth_cache = store.next_run(third_cache);
  EXPECT_EQ(store.collect(fourth_cache).summary, "1000 files (1 changed, 0 siblings, 0 stat failures)");

  // A transcript deleted after the complete preflight listed it is not yet
  // proven gone: its stamp stands for it and its rows stay for this run.
  const fs::path deleted = store.file(5, 60);
  ingest_cache::SourceSnapshotView listed = store.preflight();
  fs::remove(deleted);
  IngestCache fifth_cache = store.next_run(fourth_cache);
  fifth_cache.set_current_source_snapshot(listed);
  auto fifth = store.collect(fifth_cache);
  EXPECT_EQ(fifth.summary, "1000 files (0 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(count_text(fifth.result, "question 5/60"), 1u);
  EXPECT_TRUE(fifth_cache.deleted().empty());

  // Gone from the walk, from the preflight and from the disk: forgotten.
  IngestCache sixth_cache = store.next_run(fourth_cache);
  sixth_cache.set_current_source_snapshot(store.preflight());
  auto sixth = store.collect(sixth_cache);
  EXPECT_EQ(sixth.summary, "999 files (0 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(count_text(sixth.result, "question 5/60"), 0u);
  EXPECT_EQ(sixth.result.messages.size(), total - 1);
  EXPECT_EQ(sixth_cache.deleted(), ingest_cache::KeySet{deleted.native()});
  EXPECT_TRUE(sixth_cache.source_snapshot_safe());

  // A transcript that changed and can no longer be read keeps its last good
  // rows: the preflight saw the new file, which then became unreadable.
  const fs::path unreadable = store.file(1, 30);
  store.write(1, 30, "never read");
  ingest_cache::SourceSnapshotView changed = store.preflight();
  fs::remove(unreadable);
  ASSERT_EQ(::mkfifo(unreadable.c_str(), 0600), 0);
  IngestCache seventh_cache = store.next_run(sixth_cache);
  seventh_cache.set_current_source_snapshot(changed);
  auto seventh = store.collect(seventh_cache);
  EXPECT_EQ(seventh.summary, "999 files (1 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(count_text(seventh.result, "question 1/30"), 1u);
  EXPECT_EQ(count_text(seventh.result, "never read"), 0u);
  EXPECT_TRUE(seventh.result.events.empty());
  // Named once, as the walk names a pipe in a transcript's place.
  const std::string not_a_file = "source is not a regular file or directory";
  EXPECT_EQ(issues(seventh_cache),
            std::vector<std::string>{unreadable.string() + " unsupported-file-type: " + not_a_file});
  EXPECT_FALSE(seventh_cache.source_snapshot_safe());
  EXPECT_TRUE(testing::read_issues_covered(seventh_cache));
  EXPECT_NE(seventh.err.find("  ! claude: skipping " + unreadable.string() + ": " + not_a_file + "\n"),
            std::string::npos)
      << seventh.err;
}

// A transcript the run found in another form at one look, as the walk before
// the read may, is held for the run: where it is back by the time of the
// read, changed or not, its cached rows are served and it is named as that
// look named it.
TEST(ClaudeCollect, ATranscriptHeldForTheRunKeepsItsRowsWhereItCameBack) {
  ClaudeStore store;
  IngestCache cold = IngestCache::cold();
  auto first = store.collect(cold);
  IngestCache warm = store.next_run(cold);
  const fs::path unchanged = store.file(0, 1), changed = store.file(0, 2);
  store.write(0, 2, "rewritten");
  const MovingSourcesOnce run;
  mark_source_moving(unchanged, displaced_source(S_IFLNK));
  mark_source_moving(changed, displaced_source(S_IFDIR));
  auto held = store.collect(warm);
  EXPECT_EQ(held.summary, "1000 files (0 changed, 0 siblings, 2 stat failures)");
  EXPECT_EQ(held.result.messages.size(), first.result.messages.size());
  EXPECT_EQ(count_text(held.result, "question 0/2"), 1u);
  EXPECT_EQ(count_text(held.result, "rewritten"), 0u);
  EXPECT_EQ(issues(warm), (std::vector<std::string>{
                              unchanged.string() + " unsupported-link: symlink sources are not followed",
                              changed.string() + " unsupported-file-type: source is a directory, not a file"}));
  EXPECT_TRUE(testing::read_issues_covered(warm));
  EXPECT_FALSE(warm.source_snapshot_safe());
}

TEST(ClaudeCollect, AMissingStoreWithCachedRowsIsServedFromTheCache) {
  ClaudeStore store;
  IngestCache cold = IngestCache::cold();
  auto first = store.collect(cold);
  IngestCache warm = store.next_run(cold);
  fs::remove_all(store.root());
  CollectResult r;
  testing::capture_fd(1, [&] { r = claude_collect(warm); });
  EXPECT_EQ(r.messages, first.result.messages);
  EXPECT_EQ(issues(warm), std::vector<std::string>{store.root().string() +
                                                   " source-root-unavailable: source root disappeared or could not be "
                                                   "enumerated"});
}

// The parser registers a file under the stamp the stat stage recorded (here a
// preflight stamp before the epoch), never under a stat of its own.
TEST(ClaudeCollect, RegistersEachParsedFileUnderTheRecordedStamp) {
  StoreHome home;
  const fs::path file = home.file(".claude/projects/-p/t.jsonl", transcript(0, 0, "hello"));
  testing::set_mtime(file, 1'700'000'000);
  auto got = testing::collect_with_recorded_stamp(home.path(), "claude", file, claude_collect);
  ASSERT_EQ(got.result.messages.size(), 1u);
  EXPECT_NE(got.intake.find(R"("key":"s:0:)" + std::to_string(fs::file_size(file)) + "\""), std::string::npos)
      << got.intake;
}

}  // namespace
}  // namespace quorl
