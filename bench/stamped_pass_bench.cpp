// The stamped parse-cache pass over a claude store of 10,000 small
// transcripts, next to the stat floor (`find -printf` of modification time and
// size over the same tree, one lstat per entry and nothing else):
//
//   BM_FindPrintfFloor             the floor
//   BM_UnchangedCollect            claude collect on a warm cache: walk, stat
//                                  every file, serve every row from the cache
//   BM_ClaudeWalk                  the store walk alone (collect without a
//                                  complete preflight lists files this way)
//   BM_UnchangedPass               the pass alone over the walked list
//   BM_UnchangedPassPreflight      the pass with a complete preflight's
//                                  stamps, which replace the stats
//   BM_OneChangedFile              the pass with one transcript changed
//   BM_ParseOneTranscript          the parse of that one transcript alone
//
// The pass's summary lines go to /dev/null while the benchmarks run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fs/file_identity.h"
#include "ingest/claude/adapter.h"
#include "ingest/claude/transcript.h"
#include "ingest/claude/walk.h"
#include "ingest_cache/cached_stat.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/stamped_pass.h"

namespace {

namespace fs = std::filesystem;
using quorl::IngestCache;
namespace cache = quorl::ingest_cache;

// The benchmarks share one temporary store, built on first use: it writes the transcripts, points
// QUORL_HOME at them, lists them and fills a warm cache with one collect. They then time a walk,
// collect, pass or parse against that state, and report an error when the count of rows, files or
// parses shows that other work was done. BM_OneChangedFile leaves a new modification time on disk
// that the warm cache does not know, so the benchmarks expecting an unchanged tree are registered
// before it.
constexpr int PROJECTS = 100;
constexpr int SESSIONS = 90;   // per project, directly in it
constexpr int SUBAGENTS = 10;  // per project, below one session's subagents directory
// 100 x (90 + 10) = 10,000 files, the number that the per-file figures and the count checks rest
// on.
constexpr int FILES = PROJECTS * (SESSIONS + SUBAGENTS);

// Gives four JSON lines: two turns, each a user line and an assistant line with a text and a tool
// call. BM_UnchangedCollect expects two messages per file, so a change to the number of turns has
// to be matched there.
std::string transcript(int p, int s) {
  const std::string head = R"({"isSidechain":false,"userType":"external","cwd":"/home/user/project-)" +
                           std::to_string(p) + R"(","sessionId":"session-)" + std::to_string(p) + "-" +
                           std::to_string(s) + "\",";
  std::string out;
  for (int turn = 0; turn < 2; ++turn) {
    // The line break is a separate ordinary literal, because a raw string would keep the backslash
    // and the n as two characters.
    out += head + R"("type":"user","message":{"role":"user","content":"please look at the failing test number )" +
           std::to_string(turn) + R"("},"uuid":"u","timestamp":"2025-03-01T10:00:00.000Z"})" "\n";
    out += head + R"("type":"assistant","message":{"model":"model-x","role":"assistant","content":[)" +
           R"({"type":"text","text":"The assertion compares the wrong field; I changed it and the suite passes."},)" +
           R"({"type":"tool_use","id":"toolu_)" + std::to_string(turn) +
           R"(","name":"Bash","input":{"command":"npm test"}}]},"uuid":"a","timestamp":"2025-03-01T10:00:01.000Z"})" "\n";
  }
  return out;
}

class Store {
 public:
  // The order matters: the tree must exist before it is listed, and QUORL_HOME must be set before
  // the cache is filled, since claude_collect is given no path of its own.
  Store() {
    std::string pattern = (fs::temp_directory_path() / "quorl-stamped-pass-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    home_ = pattern;
    for (int p = 0; p < PROJECTS; ++p) {
      fs::path project = root() / ("-home-user-project-" + std::to_string(p));
      // The subagent transcripts sit two levels below the project, so the walk has to descend as
      // well as list. Their session numbers start at 1000, clear of the 0 to 89 used directly in
      // the project.
      fs::path subagents = project / "session-0" / "subagents";
      fs::create_directories(subagents);
      for (int s = 0; s < SESSIONS; ++s)
        std::ofstream(project / ("session-" + std::to_string(s) + ".jsonl")) << transcript(p, s);
      for (int a = 0; a < SUBAGENTS; ++a)
        std::ofstream(subagents / ("agent-" + std::to_string(p) + "-" + std::to_string(a) + ".jsonl"))
            << transcript(p, 1000 + a);
    }
    ::setenv("QUORL_HOME", home_.c_str(), 1);
    files_ = quorl::ingest::claude_list_transcripts(root());
    quiet([&] { warm_ = std::make_unique<IngestCache>(pass_cache()); });
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path root() const { return home_ / ".claude" / "projects"; }
  const std::vector<fs::path>& files() const { return files_; }
  IngestCache& warm() { return *warm_; }

  // A cache holding every transcript, as a cold run leaves it.
  IngestCache pass_cache() const {
    // The collect runs for its effect on the cache; its rows are dropped. The entries it leaves
    // become the base of a second cache, which later passes read as the result of an earlier run.
    // Callers wrap this in quiet, as it does not silence the collect itself.
    IngestCache c = IngestCache::cold();
    quorl::claude_collect(c);
    return IngestCache::base(c.entries(), quorl::ingest_cache::CacheBacking{quorl::ingest_cache::CacheBacking::Rewrite{}});
  }

  // The complete preflight of the store as it is now.
  cache::SourceSnapshotView preflight() const {
    cache::SourceSnapshotView view;
    cache::SnapshotAgentView agent{.agent = "claude", .files = {}, .tokens = {}, .problems = 0, .finished = true};
    for (const fs::path& p : files_) {
      auto m = quorl::lstat_metadata(p);
      // The view is marked complete below, so a listed file without a stamp cannot be skipped; the
      // program stops instead.
      if (!m) std::abort();
      agent.files.emplace_back(view.keep(p.native()), cache::SourceStatStamp{.mtime_ns = cache::source_mtime_ns(m->modified),
                                                         .len = m->size,
                                                         .change_token = quorl::metadata_change_token(*m),
                                                         .content_hashed = false});
    }
    view.agents.push_back(std::move(agent));
    view.complete_flag = true;
    return view;
  }

  // Runs `f` with standard output sent to /dev/null.
  template <class F>
  static void quiet(F&& f) {
    // Text already buffered must go out first, or it would be flushed into /dev/null after the
    // switch.
    std::fflush(stdout);
    // The duplicate keeps the real output open while descriptor 1 points elsewhere. Switching the
    // descriptor, not the stream, also catches output that bypasses stdio.
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    f();
    ::dup2(saved, 1);
    ::close(saved);
  }

 private:
  fs::path home_;
  std::vector<fs::path> files_;
  std::unique_ptr<IngestCache> warm_;
};

Store& store() {
  static Store s;
  return s;
}

void per_file(benchmark::State& state) {
  // The rate is files times iterations over elapsed time, and the inversion makes it seconds per
  // file: a 10 ms iteration over 10,000 files shows as 1 microsecond.
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(FILES), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Fits the claude parser to the reader signature that the pass takes; the rows are moved out, not
// copied.
quorl::ingest_cache::ParsedRead parse_claude(const fs::path& path, int64_t mtime_ns, uint64_t size) {
  auto t = quorl::ingest::claude_parse_source(path, mtime_ns, size);
  return {std::move(t.messages), std::move(t.events), t.outcome};
}

void BM_FindPrintfFloor(benchmark::State& state) {
  // The doubled backslash leaves \n for find to interpret, and the single quotes keep the shell
  // from touching it.
  const std::string command = "find '" + store().root().string() + "' -printf '%T@ %s %p\\n' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
  per_file(state);
}
BENCHMARK(BM_FindPrintfFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedCollect(benchmark::State& state) {
  IngestCache& c = store().warm();
  // The redirect wraps the whole loop, so its system calls fall outside the timed iterations.
  Store::quiet([&] {
    for (auto _ : state) {
      auto r = quorl::claude_collect(c);
      // Two messages for each of 10,000 files make 20,000; fewer would mean a faster but
      // incomplete collect.
      if (r.messages.size() != 2u * FILES) state.SkipWithError("rows missing");
      benchmark::DoNotOptimize(r);
    }
  });
  per_file(state);
}
BENCHMARK(BM_UnchangedCollect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaudeWalk(benchmark::State& state) {
  for (auto _ : state) {
    auto files = quorl::ingest::claude_list_transcripts(store().root());
    if (files.size() != FILES) state.SkipWithError("files missing");
    benchmark::DoNotOptimize(files);
  }
  per_file(state);
}
BENCHMARK(BM_ClaudeWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedPass(benchmark::State& state) {
  IngestCache& c = store().warm();
  Store::quiet([&] {
    for (auto _ : state) {
      auto p = cache::collect_cached_stamped_for(c, "claude", store().root(), store().files(), parse_claude);
      // A single parse would mean that a stamp failed to match, and the time would no longer be
      // that of an unchanged pass.
      if (p.parsed != 0) state.SkipWithError("parsed an unchanged file");
      benchmark::DoNotOptimize(p);
    }
  });
  per_file(state);
}
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedPassPreflight(benchmark::State& state) {
  // A cache of its own keeps the snapshot away from the shared warm cache, which BM_UnchangedPass
  // uses without one.
  IngestCache c = IngestCache::base(store().warm().entries(), cache::CacheBacking{cache::CacheBacking::Rewrite{}});
  // The stamps are taken once, before timing, and hold for the whole loop because nothing in it
  // touches the files.
  c.set_current_source_snapshot(store().preflight());
  Store::quiet([&] {
    for (auto _ : state) {
      auto p = cache::collect_cached_stamped_for(c, "claude", store().root(), store().files(), parse_claude);
      if (p.parsed != 0) state.SkipWithError("parsed an unchanged file");
      benchmark::DoNotOptimize(p);
    }
  });
  per_file(state);
}
BENCHMARK(BM_UnchangedPassPreflight)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneChangedFile(benchmark::State& state) {
  // Starts from the warm entries on each call, so the first touched time differs from the cached
  // one even when the library calls this function again with more iterations.
  IngestCache c = IngestCache::base(store().warm().entries(), cache::CacheBacking{cache::CacheBacking::Rewrite{}});
  const fs::path changed = store().files()[store().files().size() / 2];
  time_t mtime = 1'800'000'000;
  Store::quiet([&] {
    for (auto _ : state) {
      state.PauseTiming();
      // The first entry leaves the access time alone; the second sets a modification time one
      // second later each round, starting at 1,800,000,001. Without the step, a stamp recorded in
      // the previous round could match and nothing would be parsed. Content and size stay the
      // same.
      timespec times[2] = {{0, UTIME_OMIT}, {++mtime, 0}};
      ::utimensat(AT_FDCWD, changed.c_str(), times, AT_SYMLINK_NOFOLLOW);
      state.ResumeTiming();
      auto p = cache::collect_cached_stamped_for(c, "claude", store().root(), store().files(), parse_claude);
      if (p.parsed != 1) state.SkipWithError("expected exactly one parse");
      benchmark::DoNotOptimize(p);
    }
  });
  per_file(state);
}
BENCHMARK(BM_OneChangedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseOneTranscript(benchmark::State& state) {
  // The same middle file, index 5000, that BM_OneChangedFile touches, so this time can be set
  // against the extra cost of that pass.
  const fs::path file = store().files()[store().files().size() / 2];
  for (auto _ : state) {
    auto r = parse_claude(file, 0, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseOneTranscript)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
