// Discovery over 10,000 transcript files of one agent, next to the stat
// floor: `find -printf` of modification time and size over the same tree,
// which performs the same one lstat per entry and nothing else.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ingest/discovery.h"

namespace {

namespace fs = std::filesystem;

// Builds a temporary home of 100 * (90 + 10) = 10000 one-line transcripts and times two ways of
// walking it. The first call to home() creates the tree and points QUORL_HOME at it, later calls
// return the same object, and its destructor removes the tree at exit. Both benchmarks call home()
// before their timed loops, so building isn't measured, and both report through per_file.
constexpr int PROJECTS = 100;
constexpr int SESSIONS = 90;   // per project, directly in it
constexpr int SUBAGENTS = 10;  // per project, below one session's subagents directory
constexpr int FILES = PROJECTS * (SESSIONS + SUBAGENTS);

class Home {
 public:
  Home() {
    std::string pattern = (fs::temp_directory_path() / "quorl-discovery-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    const std::string line = R"({"type":"user","message":{"role":"user","content":"hello"}})"
                             "\n";
    for (int p = 0; p < PROJECTS; ++p) {
      fs::path project = root_ / ".claude" / "projects" / ("-home-user-project-" + std::to_string(p));
      fs::path subagents = project / "session-0" / "subagents";
      // Creates the project directory too, as a parent, so it has to come before the session files
      // are opened there.
      fs::create_directories(subagents);
      for (int s = 0; s < SESSIONS; ++s) std::ofstream(project / ("session-" + std::to_string(s) + ".jsonl")) << line;
      for (int a = 0; a < SUBAGENTS; ++a) std::ofstream(subagents / ("agent-" + std::to_string(a) + ".jsonl")) << line;
    }
    ::setenv("QUORL_HOME", root_.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

Home& home() {
  static Home h;
  return h;
}

void per_file(benchmark::State& state) {
  // The rate is FILES times iterations over elapsed time, and kInvert turns it into seconds per
  // file: a 20 ms pass gives 10000 / 0.02 = 500000 per second, hence 2 microseconds.
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(FILES), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DiscoverSources(benchmark::State& state) {
  // The result isn't needed, but without the call QUORL_HOME might not yet point at the tree.
  home();
  for (auto _ : state) {
    auto bytes = quorl::discover_sources("all", "all", false);
    if (!bytes) state.SkipWithError(bytes.error().to_string().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  per_file(state);
}
BENCHMARK(BM_DiscoverSources)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintfFloor(benchmark::State& state) {
  // The time of a pass includes starting a shell and find.
  const std::string command =
      "find '" + (home().root() / ".claude" / "projects").string() + "' -printf '%T@ %s %p\\n' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
  per_file(state);
}
BENCHMARK(BM_FindPrintfFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
