// A run killed after it created a file of the data directory that others
// read, and before that file was whole, must not keep later runs from
// writing. strace kills the run at each write, sync, link and removal of such
// a file: the claim files (and the private copies they are written under),
// the index lock, and an events store made new. The call is found again by
// its thread's count of calls of that name (traced_calls.h), and the kill is
// confirmed by the call the killed run's log ends in. The next plain `index`
// must then publish the turn that the killed run was to publish, print no
// read-only notice, and leave no claim, lock or private copy behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "claude_turns.h"
#include "engine_run.h"
#include "home_fingerprint.h"
#include "sample_home.h"
#include "support/temp_tree.h"
#include "traced_calls.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* BLOG_SESSION = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
const fs::path BLOG = fs::path(".claude/projects/-Users-demo-blog") / (std::string(BLOG_SESSION) + ".jsonl");
// The text of the turn `turn_of(BLOG_SESSION, 7, 0)` adds.
constexpr const char* NEW_TURN_TEXT = "question 7-0 about the generator";

struct CreatedFiles {
  const char* name;
  std::vector<std::string> files;  // relative to the data directory
  bool cold;                       // the killed run starts from an empty data directory
};

// Names a case in the test's name and messages.
void PrintTo(const CreatedFiles& c, std::ostream* os) { *os << c.name; }

const CreatedFiles CREATED_FILES[] = {
    {"ClaimFiles", {".indexd.lock", ".indexd.v2.lock"}, false},
    // Left empty, it is reaped once it is older than the lock's grace.
    {"IndexLock", {".index.lock"}, false},
    // An empty store is an empty SQLite database to the next open.
    {"EventsStore", {"events/.store.sqlite3"}, true},
};

// What an earlier run left that no later run may find: claims, locks, their
// tombs and private copies.
std::vector<std::string> leftovers(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.find(".lock") != std::string::npos || name.find(".tmp.") != std::string::npos) out.push_back(name);
  }
  return out;
}

class KilledCreation : public ::testing::TestWithParam<CreatedFiles> {};

TEST_P(KilledCreation, TheNextRunPublishesWithoutARefusal) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const CreatedFiles& c = GetParam();
  TempDir home, baseline, data, logs;
  copy_sample_home(home.path());
  if (!c.cold) {
    ASSERT_EQ(run_on_home({"index"}, home.path(), baseline.path()).status, 0);
  }
  append_bytes(home.path() / BLOG, turn_of(BLOG_SESSION, 7, 0));
  const std::string home_before = store_fingerprint(home.path());

  // `index` from the baseline under strace; `inject` adds a fault.
  const auto traced = [&](const std::vector<std::string>& inject) {
    fs::remove_all(data.path());
    fs::copy(baseline.path(), data.path(), fs::copy_options::recursive);
    const fs::path log = logs / "trace";
    std::vector<std::string> prefix = {"strace", "-f",          "-qq", "-y", "-o", log.string(),
                                       "-e",     "trace=write,pwrite64,fsync,fdatasync,link,unlink"};
    prefix.insert(prefix.end(), inject.begin(), inject.end());
    EngineRun r = run_engine_under(prefix, {"index"},
                                   {.env = {{"QUORL_HOME", home.path().string()},
                                            {"QUORL_DATA_DIR", data.path().string()},
                                            {"QUORL_RUNTIME_BUILD_ID", "0123456789abcdef0123"},
                                            // the leak checker cannot run under a tracer
                                            {"ASAN_OPTIONS", "detect_leaks=0"}}});
    return std::pair(std::move(r), parse_trace(read_file(log), data.path()));
  };

  auto [clean, plan] = traced({});
  ASSERT_EQ(clean.status, 0) << clean.err;
  // The first call of each kind on each file: the moments between its
  // creation and its being whole.
  std::vector<TracedCall> points;
  std::set<std::pair<std::string, std::string>> chosen;
  for (const TracedCall& call : plan.calls)
    if (std::ranges::find(c.files, call.file) != c.files.end() && chosen.insert({call.file, call.name}).second)
      points.push_back(call);
  std::set<std::string> files;
  for (const TracedCall& p : points) files.insert(p.file);
  ASSERT_EQ(files.size(), c.files.size()) << read_file(logs / "trace");

  for (const TracedCall& point : points) {
    SCOPED_TRACE("killed at " + point.name + " #" + std::to_string(point.nth) + " of " + point.file);
    bool hit = false;
    // Another thread's calls, or the sanitizer's own writes, may shift the
    // count a little: the calls nearby are tried until the log shows the kill.
    for (int offset : {0, 1, -1, 2, -2, 3, -3}) {
      if (hit || point.nth + offset < 1) continue;
      auto [killed, trace] = traced({"-e", "inject=" + point.name + ":signal=KILL:when=" + std::to_string(point.nth + offset)});
      if (!trace.killed || trace.killed->file != point.file || trace.killed->name != point.name) continue;
      hit = true;
      EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;

      const EngineRun next = run_on_home({"index"}, home.path(), data.path());
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_EQ(next.err.find("read-only"), std::string::npos) << next.err;
      EXPECT_NE(read_file(data / "messages.jsonl").find(NEW_TURN_TEXT), std::string::npos);
      EXPECT_EQ(leftovers(data.path()), std::vector<std::string>{});
    }
    EXPECT_TRUE(hit) << "the run was never killed at this call";
  }
  EXPECT_EQ(store_fingerprint(home.path()), home_before);
}

INSTANTIATE_TEST_SUITE_P(Files, KilledCreation, ::testing::ValuesIn(CREATED_FILES),
                         [](const auto& info) { return std::string(info.param.name); });

// A claim file that an earlier version left empty or cut short is refused by
// every run, `--full` too, with its name and what to do; once it is removed,
// the next run publishes.
TEST(LeftoverClaim, IsRefusedByNameUntilRemoved) {
  struct Case {
    const char* file;
    std::string bytes;
  };
  for (const Case& c : {Case{".indexd.v2.lock", ""}, Case{".indexd.lock", ""},
                        Case{".indexd.v2.lock", "state=derived-adoption pid=4242 st"}}) {
    SCOPED_TRACE(c.file + std::string(" holding ") + std::to_string(c.bytes.size()) + " bytes");
    TempDir home, data;
    copy_sample_home(home.path());
    ASSERT_EQ(run_on_home({"index"}, home.path(), data.path()).status, 0);
    append_bytes(home.path() / BLOG, turn_of(BLOG_SESSION, 7, 0));
    write_bytes(data / c.file, c.bytes);
    const std::string published = read_file(data / "messages.jsonl");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"index"}, {"index", "--full"}}) {
      const EngineRun r = run_on_home(args, home.path(), data.path());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "freshness-daemon owner " + std::string(c.file) +
                           " is empty or cut short; remove it if no freshness daemon is running; serving the "
                           "published snapshot read-only\n");
      EXPECT_EQ(read_file(data / "messages.jsonl"), published);
      EXPECT_EQ(read_file(data / c.file), c.bytes);
    }
    fs::remove(data / c.file);
    const EngineRun next = run_on_home({"index"}, home.path(), data.path());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(read_file(data / "messages.jsonl").find(NEW_TURN_TEXT), std::string::npos);
  }
}

}  // namespace
}  // namespace quorl::testing
