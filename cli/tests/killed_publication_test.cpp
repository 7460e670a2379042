// A changed run killed at any rename of its publication, followed by a plain
// `index`, must leave what a cold index of the same home publishes
// (publication_compare.h). One traced run lists the renames; then each in
// turn is the one strace kills the run at. strace counts the calls of each
// thread and system call apart, and with -P only the calls that name one of
// the given paths, so a rename is found by the paths it names and its place
// among the calls naming them; the killed run's log shows which rename it
// was, and a kill at another moves on to the next place.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "claude_turns.h"
#include "engine_run.h"
#include "home_fingerprint.h"
#include "publication_compare.h"
#include "support/temp_tree.h"
#include "test_paths.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* OWN = "0123456789abcdef0123";
constexpr const char* BLOG_SESSION = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
const fs::path BLOG = fs::path(".claude/projects/-Users-demo-blog") / (std::string(BLOG_SESSION) + ".jsonl");
const fs::path NOTES = ".claude/projects/-Users-demo-notes-app/7f3c9a12-4b8e-4d21-a6f0-1c2d3e4f5a61.jsonl";

struct KillCase {
  const char* name;
  void (*change)(const fs::path& home);
};

// Names a case in the test's name and messages.
void PrintTo(const KillCase& kill_case, std::ostream* os) { *os << kill_case.name; }

const KillCase KILL_CASES[] = {
    {"TurnAppended", [](const fs::path& home) { append_bytes(home / BLOG, turn_of(BLOG_SESSION, 7, 0)); }},
    {"TranscriptDeleted", [](const fs::path& home) { fs::remove(home / NOTES); }},
};

// One rename of a traced run into a data directory: its system call, its two
// paths relative to the data directory, and whether the call named them
// relative to a directory descriptor.
struct Rename {
  std::string call, from, to;
  bool at_descriptor = false;

  // A path as the next run names it again: a temporary sibling by its target,
  // a lock's tomb (named afresh by every run) by "(tomb)".
  static std::string stable(const std::string& path) {
    if (path.find("owner-reap-") != std::string::npos) return "(tomb)";
    const size_t tmp = path.find(".tmp.");
    return tmp == std::string::npos ? path : path.substr(0, tmp);
  }
  bool same_as(const Rename& other) const {
    return call == other.call && stable(from) == stable(other.from) && stable(to) == stable(other.to);
  }
  // strace's path filter that finds this rename in data directory `data`:
  // the directory of a call relative to one, else the paths the next run
  // names the same way, of those strace looks at (it finds a rename(2) by
  // its first path only); none to count every call.
  std::vector<std::string> filter(const fs::path& data) const {
    if (at_descriptor) return {"-P", (data / to).parent_path().string()};
    std::vector<std::string> out;
    for (const std::string& path : call == "rename" ? std::vector{from} : std::vector{from, to})
      if (stable(path) == path) out.insert(out.end(), {"-P", (data / path).string()});
    return out;
  }
  std::string describe() const { return call + "(" + stable(from) + ", " + stable(to) + ")"; }
};

// The renames into `data` of an strace log (-f -y), in the order they began.
// A path given relative to a directory descriptor is joined to the directory
// -y shows.
std::vector<Rename> renames_in(const std::string& log, const fs::path& data) {
  std::vector<Rename> out;
  const std::string prefix = data.string() + "/";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(' ', line.find(' ')), open = line.find('(');
    if (start == std::string::npos || open == std::string::npos || line.compare(start, 6, "rename") != 0) continue;
    std::vector<std::string> paths;
    bool at_descriptor = false;
    for (size_t q = line.find('"', open); q != std::string::npos && paths.size() < 2; q = line.find('"', q + 1)) {
      const size_t end = line.find('"', q + 1);
      std::string path = line.substr(q + 1, end - q - 1);
      if (!path.starts_with("/")) {
        const size_t gt = line.rfind('>', q), lt = line.rfind('<', gt);
        path = line.substr(lt + 1, gt - lt - 1) + "/" + path;
        at_descriptor = true;
      }
      paths.push_back(std::move(path));
      q = end;
    }
    if (paths.size() == 2 && paths[0].starts_with(prefix) && paths[1].starts_with(prefix))
      out.push_back({line.substr(start, open - start), paths[0].substr(prefix.size()), paths[1].substr(prefix.size()),
                     at_descriptor});
  }
  return out;
}

EngineOptions options(const fs::path& home, const fs::path& data) {
  return {.env = {{"QUORL_HOME", home.string()},
                  {"QUORL_DATA_DIR", data.string()},
                  {"QUORL_RUNTIME_BUILD_ID", OWN},
                  {"ASAN_OPTIONS", "detect_leaks=0"}}};  // the leak checker cannot run under a tracer
}

// A copy of the sample home indexed, then changed: `baseline` holds the data
// directory before the changed run, `cold` a cold index of the changed home.
// Each lane has its own, since runs reading one SQLite store at once see each
// other's private snapshots beside it.
struct Lane {
  TempDir home, data, baseline, cold, logs;

  explicit Lane(const KillCase& kill_case) {
    fs::copy(fs::path(testdata_dir()) / ".." / "examples" / "home", home.path(), fs::copy_options::recursive);
    EXPECT_EQ(run_engine({"index"}, options(home.path(), baseline.path())).status, 0);
    kill_case.change(home.path());
    const EngineRun cold_run = run_engine({"index"}, options(home.path(), cold.path()));
    EXPECT_EQ(cold_run.status, 0) << cold_run.out << cold_run.err;
  }

  void restore() const {
    fs::remove_all(data.path());
    fs::copy(baseline.path(), data.path(), fs::copy_options::recursive);
  }

  // `index` under strace, its renames logged; `extra` adds options (a path
  // filter and an injection).
  EngineRun traced(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> prefix = {"strace", "-f", "-qq", "-y", "-o", (logs / "trace").string(),
                                       "-e",     "trace=rename,renameat,renameat2"};
    prefix.insert(prefix.end(), extra.begin(), extra.end());
    return run_engine_under(prefix, {"index"}, options(home.path(), data.path()));
  }

  // The run killed at the `occurrence`-th rename like `target` (from 1), then
  // a plain run: what went wrong, if anything.
  std::string kill_at(const Rename& target, size_t occurrence, size_t most) const {
    for (size_t nth = 1, seen = 0; nth <= most; ++nth) {
      std::vector<std::string> extra = target.filter(data.path());
      extra.insert(extra.end(), {"-e", "inject=" + target.call + ":signal=KILL:when=" + std::to_string(nth)});
      restore();
      const EngineRun killed = traced(extra);
      const std::vector<Rename> reached = renames_in(read_file(logs / "trace"), data.path());
      if (killed.status == 0 || reached.empty()) break;  // no such call: the count ran past it
      if (killed.status != 128 + SIGKILL) return "\n  the killed run failed: " + killed.out + killed.err;
      if (!reached.back().same_as(target) || ++seen < occurrence) continue;
      const EngineRun next = run_engine({"index"}, options(home.path(), data.path()));
      if (next.status != 0) return "\n  the next index failed: " + next.out + next.err;
      std::string out;
      for (const std::string& d : publication_differences(data.path(), cold.path())) out += "\n  " + d;
      return out;
    }
    return "\n  the rename was never reached";
  }
};

// The renames of a case are shared among PARTS test cases, each with a lane
// of its own and its own traced run: part p kills the run at renames p,
// p + PARTS, ... of the plan sorted by what they rename. Sorted, because
// threads of a run rename some files side by side, in either order.
constexpr size_t PARTS = 4;

class KilledPublication : public ::testing::TestWithParam<std::tuple<KillCase, size_t>> {};

TEST_P(KilledPublication, AKillAtEachRenameRecoversToAColdIndexsPublication) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const auto& [kill_case, part] = GetParam();
  const Lane lane(kill_case);
  // A run killed while it reads a SQLite store leaves its private snapshot
  // directory beside the store, as designed (a later run sweeps it once it
  // is old): whether a kill lands there depends on timing.
  constexpr std::string_view SNAPSHOT = ".quorl-sqlite-";
  const std::string home_before = store_fingerprint(lane.home.path(), SNAPSHOT);
  lane.restore();
  const EngineRun clean = lane.traced();
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  // The proofs of the events store are left out: the event check rewrites
  // them beside the walk, outside the publication.
  std::vector<Rename> plan;
  std::vector<size_t> occurrence;
  for (const Rename& r : renames_in(read_file(lane.logs / "trace"), lane.data.path())) {
    if (r.to.starts_with(".events_complete.")) continue;
    occurrence.push_back(1 + std::ranges::count_if(plan, [&](const Rename& p) { return p.same_as(r); }));
    plan.push_back(r);
  }
  ASSERT_GE(plan.size(), 8u) << read_file(lane.logs / "trace");

  std::vector<size_t> sorted(plan.size());
  std::iota(sorted.begin(), sorted.end(), 0);
  std::ranges::sort(sorted, {}, [&](size_t i) { return std::pair(plan[i].describe(), occurrence[i]); });
  for (size_t k = part; k < sorted.size(); k += PARTS) {
    const size_t i = sorted[k];
    if (const std::string failure = lane.kill_at(plan[i], occurrence[i], plan.size()); !failure.empty())
      ADD_FAILURE() << "killed at rename " << i + 1 << " of " << plan.size() << ", " << plan[i].describe() << ":"
                    << failure;
  }
  EXPECT_EQ(store_fingerprint(lane.home.path(), SNAPSHOT), home_before);
}

INSTANTIATE_TEST_SUITE_P(Changes, KilledPublication,
                         ::testing::Combine(::testing::ValuesIn(KILL_CASES), ::testing::Range<size_t>(0, PARTS)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_part_" +
                                  std::to_string(std::get<1>(info.param) + 1) + "_of_" + std::to_string(PARTS);
                         });

}  // namespace
}  // namespace quorl::testing
