/*
 * Writes small session trees to disk, runs the pi collector over them and compares the messages,
 * events, printed summaries and warnings with exact expectations. The first test follows one store
 * through four runs, each cache made from the one before, so its steps depend on their order:
 * cold, unchanged, one file rewritten, one file deleted. The second builds a bare home to see how
 * a symlinked root and absent roots are treated. The last goes through the registry to the sample
 * home and checks the full report, sorting first where the walk's order is not fixed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ingest/pi/adapter.h"
#include "ingest/pi/walk.h"
#include "ingest/registry.h"
#include "ingest/stat_collect.h"
#include "ingest/store_home.h"
#include "ingest_cache/ingest_cache.h"
#include "process_capture.h"
#include "support/gzip.h"
#include "support/pass_summary.h"
#include "support/scoped_env.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::StoreHome;

// A session of one question, its answer and one tool call with its result.
std::string session(std::string_view id, std::string_view question) {
  // The id goes into the header, the question's parentId and the tool call id, so "s1" gives call
  // "c-s1" and calls from different sessions stay distinct. Both arguments are spliced in without
  // JSON escaping, so they must hold no quote, backslash or line break.
  const std::string sid(id);
  return R"({"type":"session","id":")" + sid + R"(","cwd":"/home/u/proj"})"
         "\n"
         R"({"type":"message","id":"u","parentId":")" + sid +
         R"(","timestamp":"2025-03-01T10:00:00Z","message":{"role":"user","content":")" + std::string(question) +
         R"("}})"
         "\n"
         R"({"type":"message","id":"a","parentId":"u","message":{"role":"assistant","model":"m-1","content":[{"type":"text","text":"done"},{"type":"toolCall","id":"c-)" +
         sid + R"(","name":"read","arguments":{"path":"x"}}]}})"
         "\n"
         R"({"type":"message","id":"r","parentId":"a","message":{"role":"toolResult","toolCallId":"c-)" + sid +
         R"(","content":"ok"}})"
         "\n";
}

// A home with five sessions spread over four roots, which a test can edit between runs. Collecting
// changes the cache passed in, not the store, so one store serves a whole chain of caches.
class PiStore {
 public:
  // One file per root, a gzipped one and a nested advisor session among
  // them, and a file lying directly in a root, which is no session.
  PiStore() {
    write(".pi/agent/sessions/--home-u-proj--/2025_s1.jsonl", "s1", "first");
    write(".pi/agent/archive/sessions/--home-u-proj--/2024_s2.jsonl.gz", "s2", "archived");
    write(".omp/agent/sessions/--home-u-proj--/2025_s3.jsonl", "s3", "omp root chat");
    write(".omp/agent/sessions/--home-u-proj--/2025_s3/advisor/a1.jsonl", "a1", "advise");
    write(".omp/agent/archive/sessions/--home-u-proj--/2023_s4.jsonl", "s4", "old omp");
    write(".pi/agent/sessions/stray.jsonl", "stray", "never read");
  }

  fs::path path(std::string_view rel) const { return home_ / rel; }

  // Each write moves the file's mtime forward, so a rewrite is always seen.
  void write(std::string_view rel, std::string_view id, std::string_view question) {
    // The path's suffix alone decides whether the text is compressed, so a rewrite must use the
    // same name to replace the same session.
    const std::string text = session(id, question);
    const fs::path p = home_.file(rel, rel.ends_with(".gz") ? testing::gzip(text) : text);
    // Set after the file is written, since writing stamps it with the current time.
    testing::set_mtime(p, ++clock_);
  }

  testing::Collected collect(IngestCache& cache) const {
    return testing::collect_checked(home_.path(), "sessions", [&] { return pi_collect(cache); });
  }
  IngestCache next_run(const IngestCache& cache) const { return testing::next_run_cache(home_.path(), cache); }

  StoreHome& home() { return home_; }

 private:
  StoreHome home_;
  // A counter, not the wall clock, so two quick writes cannot share an mtime. The constructor's
  // six writes get 1'700'000'001 to 1'700'000'006, and the first rewrite gets 1'700'000'007.
  time_t clock_ = 1'700'000'000;
};

std::vector<std::string> texts(const CollectResult& r) {
  std::vector<std::string> out;
  for (const Message& m : r.messages) out.push_back(m.text.str());
  return out;
}

TEST(PiCollect, FourRootsThroughTheParseCache) {
  PiStore store;

  // Cold: every session of the four roots is parsed, in root order.
  IngestCache cold = IngestCache::cold();
  auto first = store.collect(cold);
  // One summary is printed per root. The third root counts two files because the advisor session
  // is nested there; the first counts one although the stray file lies in it.
  EXPECT_EQ(testing::pass_summaries(first.out),
            (std::vector<std::string>{"[sessions] 1 files (1 changed, 0 siblings, 0 stat failures)",
                                      "[sessions] 1 files (1 changed, 0 siblings, 0 stat failures)",
                                      "[sessions] 2 files (2 changed, 0 siblings, 0 stat failures)",
                                      "[sessions] 1 files (1 changed, 0 siblings, 0 stat failures)"}));
  EXPECT_EQ(first.err, "");
  const std::vector<std::string> all = texts(first.result);
  // Fatal on a mismatch, because the range of the first two and back() below need the elements to
  // exist.
  ASSERT_EQ(all.size(), 5u);
  // The two messages in the middle share a root, so their relative order is left unchecked.
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), (std::vector<std::string>{"first", "archived"}));
  EXPECT_EQ(all.back(), "old omp");
  // A tool call and its result are joined into one event, so five sessions give five events, not
  // ten.
  EXPECT_EQ(first.result.events.size(), 5u);
  for (const Message& m : first.result.messages) {
    EXPECT_EQ(m.reply, "done") << m.text.view();
    // Nothing in the advisor's own lines names s3; the link comes from where its file lies, under
    // 2025_s3.
    EXPECT_EQ(m.side, m.text == "advise") << m.text.view();
    EXPECT_EQ(m.parent, m.text == "advise" ? "s3" : "") << m.text.view();
  }

  // Unchanged: nothing is parsed, the messages are the same, no event is
  // republished.
  IngestCache warm = store.next_run(cold);
  auto second = store.collect(warm);
  EXPECT_EQ(testing::pass_summaries(second.out),
            (std::vector<std::string>{"[sessions] 1 files (0 changed, 0 siblings, 0 stat failures)",
                                      "[sessions] 1 files (0 changed, 0 siblings, 0 stat failures)",
                                      "[sessions] 2 files (0 changed, 0 siblings, 0 stat failures)",
                                      "[sessions] 1 files (0 changed, 0 siblings, 0 stat failures)"}));
  EXPECT_EQ(second.result.messages, first.result.messages);
  EXPECT_TRUE(second.result.events.empty());
  // With nothing parsed, the run leaves no cache entry marked as changed.
  EXPECT_TRUE(warm.dirty().empty());

  // One gzipped session is rewritten: only it is parsed again.
  store.write(".pi/agent/archive/sessions/--home-u-proj--/2024_s2.jsonl.gz", "s2", "archived, edited");
  IngestCache third_cache = store.next_run(warm);
  auto third = store.collect(third_cache);
  // Index 1 is the .pi archive root, second in root order. The same index works for the texts, as
  // the first root yields exactly one message.
  EXPECT_EQ(testing::pass_summaries(third.out)[1], "[sessions] 1 files (1 changed, 0 siblings, 0 stat failures)");
  EXPECT_EQ(texts(third.result)[1], "archived, edited");
  // Only the file parsed in this run publishes events; the other four sessions' messages come from
  // the cache without theirs.
  ASSERT_EQ(third.result.events.size(), 1u);
  EXPECT_EQ(third.result.events[0].session, "s2");

  // A deleted session, gone from the walk, from a complete preflight and
  // from the disk, is forgotten with its rows.
  const fs::path advisor = store.path(".omp/agent/sessions/--home-u-proj--/2025_s3/advisor/a1.jsonl");
  fs::remove(advisor);
  IngestCache fourth_cache = store.next_run(third_cache);
  std::vector<fs::path> listed;
  // The listing is taken after the removal, so the advisor's path is absent from the preflight,
  // and it is handed to the cache before collecting.
  for (const fs::path& root : pi_source_roots()) {
    for (fs::path& p : ingest::pi::pi_list_sessions(root)) listed.push_back(std::move(p));
  }
  fourth_cache.set_current_source_snapshot(testing::complete_preflight("pi", listed));
  auto fourth = store.collect(fourth_cache);
  EXPECT_EQ(texts(fourth.result), (std::vector<std::string>{"first", "archived, edited", "omp root chat", "old omp"}));
  // Deletions are keyed by the file's native path, not by the session id.
  EXPECT_EQ(fourth_cache.deleted(), ingest_cache::KeySet{advisor.native()});
}

// A linked root gives one warning and nothing; the others are read. Missing
// roots are silent.
TEST(PiCollect, ALinkedRootIsWarnedAboutAndMissingRootsAreSilent) {
  StoreHome home;
  // The link's target holds a well-formed session at the usual depth, so following the link would
  // show up as an extra message.
  home.file("elsewhere/P/s.jsonl", session("x", "behind a link"));
  home.file(".omp/agent/sessions/P/s.jsonl", session("y", "read"));
  // Only the parent is created, since the link itself has to take the name "sessions". Neither
  // archive root exists in this home.
  fs::create_directories(home / ".pi/agent");
  fs::create_directory_symlink(home / "elsewhere", home / ".pi/agent/sessions");
  IngestCache cache = IngestCache::cold();
  auto got = testing::collect_checked(home.path(), "sessions", [&] { return pi_collect(cache); });
  EXPECT_EQ(texts(got.result), std::vector<std::string>{"read"});
  EXPECT_EQ(got.err, "  ! pi: skipping " + (home / ".pi/agent/sessions").string() +
                         ": symlink sources are not followed\n");
}

// The adapter as the registry sees it, on the sample home.
TEST(PiCollect, TheSampleHomeReadsAsItsSessionsSay) {
  const fs::path sample = fs::path(QUORL_TESTDATA) / ".." / "examples" / "home";
  testing::ScopedEnv env;
  env.set("QUORL_HOME", fs::absolute(sample).string());
  IngestCache cache = IngestCache::cold();
  const Adapter& pi = *find_adapter("pi");
  CollectReport report;
  auto got = testing::collect_checked(sample, "sessions", [&] {
    // The full report is kept outside the lambda, because the CollectResult returned to the helper
    // carries no outcome or issues. A failed collect is recorded and replaced by an empty report,
    // so the result is never dereferenced without a value.
    auto r = pi.collect_reported(cache);
    EXPECT_TRUE(r);
    report = r ? std::move(*r) : CollectReport{};
    return CollectResult{report.messages, report.events};
  });
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(report.outcome, ReadOutcome::Complete);
  EXPECT_TRUE(report.issues.empty());
  struct Want {
    std::string_view session, project, parent, reply;
  };
  // Rows follow the sort below: project descending, which puts notes-app before blog, then parent
  // ascending, so the empty parent comes before the advisor's.
  const std::vector<Want> want = {
      {"3e8a1f52-7c4d-4b9e-a0f1-6d2c8b7e9a10", "/Users/demo/notes-app", "",
       "Let me look at the search component. The input gets key={q}, so React remounts it on every keystroke. I will "
       "try a stable key."},
      {"3e8a1f52-7c4d-4b9e-a0f1-6d2c8b7e9a10", "/Users/demo/notes-app", "",
       "Fixed: the input keeps a stable key now, and the search tests pass."},
      {"9b04c6d3-1e2f-4a57-8c69-0d7e3f5a2b84", "/Users/demo/blog", "",
       "Here is a draft; the advisor found the tone fine."},
      {"5f7a2c90-advisor", "/Users/demo/blog", "9b04c6d3-1e2f-4a57-8c69-0d7e3f5a2b84", "Tone is friendly and clear."},
  };
  ASSERT_EQ(report.messages.size(), want.size());
  std::vector<Message> messages = report.messages;
  // Within a root the order is the walk's; compare in a fixed one.
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
    return a.project != b.project ? a.project > b.project : a.parent < b.parent;
  });
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(messages[i].session, want[i].session) << i;
    EXPECT_EQ(messages[i].project, want[i].project) << i;
    EXPECT_EQ(messages[i].parent, want[i].parent) << i;
    EXPECT_EQ(messages[i].side, !want[i].parent.empty()) << i;
    EXPECT_EQ(messages[i].reply, want[i].reply) << i;
  }
  std::vector<std::string> calls;
  // The ok flag is optional, so a failed call and one with no known result both read " ?". Sorting
  // the labels removes any dependence on the walk's order.
  for (const Event& e : report.events) calls.push_back(e.call_id + (e.ok == true ? " ok" : " ?"));
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"b1 ok", "call_01 ok", "call_adv ok"}));
}

}  // namespace
}  // namespace quorl
