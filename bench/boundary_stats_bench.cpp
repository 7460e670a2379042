// The boundary statistics of a large message set: 100,000 messages (~200 MB
// of text and replies) in 5,000 sessions, a fifth of them subagent sessions
// under another one. Measured: the build from scratch on 1, 2, 4 and 8 pool
// threads (bytes per second; per core is that over the thread count), and
// the incremental update after 1% of the sessions changed (8 threads), beside
// the full build in the same run, and the plain write of a file the size of
// the cache, which bounds the update from below. The last two put the figures
// side by side: 1 against 8 threads, and update and floor against the full
// build, each within one iteration.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_rng.h"
#include "boundary_stats/build.h"
#include "fs/state_files.h"

namespace {

namespace bs = quorl::boundary_stats;
namespace fs = std::filesystem;
using quorl::bench::Rng;

constexpr size_t SESSIONS = 5000;
constexpr size_t PER_SESSION = 20;
constexpr size_t TEXT_BYTES = 400;
constexpr size_t REPLY_BYTES = 1600;

constexpr const char* SYLLABLES[] = {"ka", "re", "mo", "tu", "si", "lo", "pen", "dar", "vi", "no", "ex", "st",
                                     "ing", "ion", "al", "er", "qu", "ph", "th", "ch", "ou", "ea", "ly", "ze"};
constexpr const char* NON_ASCII[] = {"caf\u00e9", "na\u00efve", "\u0441\u0435\u0440\u0432\u0435\u0440", "\u89e3\u6790",
                                     "Stra\u00dfe", "\u2014", "r\u00e9sum\u00e9", "\U0001F44D"};

std::vector<std::string> make_vocabulary(Rng& rng) {
  std::vector<std::string> words;
  for (size_t i = 0; i < 20000; ++i) {
    std::string w;
    const size_t parts = 1 + rng.below(4);
    for (size_t p = 0; p < parts; ++p) w += SYLLABLES[rng.below(std::size(SYLLABLES))];
    if (rng.below(6) == 0) w[0] = static_cast<char>(w[0] - 32);             // Capitalised
    if (rng.below(8) == 0) w += std::string(1, 'A' + rng.below(26)) + "pi";  // camelCase tail
    words.push_back(std::move(w));
  }
  return words;
}

std::string make_text(Rng& rng, const std::vector<std::string>& vocabulary, size_t bytes) {
  std::string t;
  t.reserve(bytes + 32);
  while (t.size() < bytes) {
    const size_t pick = rng.below(100);
    if (pick < 2) {
      t += NON_ASCII[rng.below(std::size(NON_ASCII))];
    } else if (pick < 8) {
      t += std::to_string(rng.next() % 100000);
    } else if (pick < 10) {
      static const char HEX[] = "0123456789abcdef";
      for (int k = 0; k < 8; ++k) t += HEX[rng.below(16)];
    } else {
      t += vocabulary[rng.below(vocabulary.size())];
    }
    t += rng.below(10) == 0 ? (rng.below(2) ? ". " : "\n") : " ";
  }
  return t;
}

struct Corpus {
  std::vector<quorl::Message> base;
  std::vector<quorl::Message> changed;  // 1% of the sessions rewritten
  std::unordered_set<std::string> changed_sessions;
  uint64_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    Rng rng;
    const auto vocabulary = make_vocabulary(rng);
    for (size_t s = 0; s < SESSIONS; ++s) {
      const std::string session = "session-" + std::to_string(s);
      // A fifth are subagent sessions of an earlier session.
      const std::string parent = (s % 5 == 4) ? "session-" + std::to_string(rng.below(s)) : "";
      for (size_t k = 0; k < PER_SESSION; ++k) {
        quorl::RawMessage raw;
        raw.agent = s % 3 == 0 ? "codex" : "claude";
        raw.session = session;
        raw.parent = parent;
        raw.text = make_text(rng, vocabulary, TEXT_BYTES);
        raw.reply = make_text(rng, vocabulary, REPLY_BYTES);
        out.bytes += raw.text.size() + raw.reply.size();
        out.base.push_back(std::move(raw).freeze());
      }
    }
    out.changed = out.base;
    for (size_t s = 0; s < SESSIONS; s += 100) {
      out.changed_sessions.insert("session-" + std::to_string(s));
      for (size_t k = 0; k < PER_SESSION; ++k) {
        quorl::Message& m = out.changed[s * PER_SESSION + k];
        m.text = quorl::SharedStr(make_text(rng, vocabulary, TEXT_BYTES));
      }
    }
    return out;
  }();
  return c;
}

struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("boundary-stats-bench-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() { fs::remove_all(path); }
};

uint64_t build(const fs::path& dir, const std::vector<quorl::Message>& records, std::string_view generation,
               std::optional<std::string_view> previous, const std::unordered_set<std::string>& changed, bool force) {
  bs::BoundaryStatsRequest r;
  r.records = records;
  r.json_path = dir / "boundary_stats.json";
  r.bin_path = dir / ".boundary_stats.bin";
  r.generation = generation;
  r.previous_generation = previous;
  r.changed_sessions = &changed;
  r.force = force;
  auto families = bs::build_boundary_stats(r);
  if (!families) std::abort();
  return *families;
}

void BM_FullBuild(benchmark::State& state) {
  const Corpus& c = corpus();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
  ScratchDir dir;
  uint64_t families = 0;
  for (auto _ : state) families = build(dir.path, c.base, "g0", std::nullopt, {}, true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["cache_MB"] = static_cast<double>(fs::file_size(dir.path / ".boundary_stats.bin")) / 1e6;
  state.counters["families"] = static_cast<double>(families);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

// The steps of a full build that run on the calling thread alone: grouping,
// and encoding and writing the two files. With the full build on one thread
// they give the serial share that bounds the speed-up on more threads.
void BM_SerialSteps(benchmark::State& state) {
  const Corpus& c = corpus();
  ScratchDir dir;
  build(dir.path, c.base, "g0", std::nullopt, {}, true);
  const bs::StoredBoundaryCache stored = *bs::read_stored_boundary_cache(dir.path / ".boundary_stats.bin");
  std::vector<std::string_view> records;
  for (const bs::FamilyRecord& f : stored.families) records.push_back(f.bytes);
  const bs::CacheFileParts parts{stored.generation, stored.tokens, stored.counts, records};
  bs::BoundaryStatsSummary summary;
  summary.generation = stored.generation;
  summary.families = records.size();
  summary.tokens = bs::token_rows(stored.tokens, stored.counts);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bs::group_stats_records(c.base));
    benchmark::DoNotOptimize(bs::token_rows(stored.tokens, stored.counts));
    if (!bs::write_boundary_stats(dir.path / "boundary_stats.json", dir.path / ".boundary_stats.bin", summary, parts)) {
      std::abort();
    }
  }
}

// Each iteration moves the statistics between the two message sets, which
// differ in 1% of the sessions: an incremental update every time.
void BM_IncrementalOnePercent(benchmark::State& state) {
  const Corpus& c = corpus();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
  ScratchDir dir;
  build(dir.path, c.base, "g0", std::nullopt, {}, true);
  bool at_base = true;
  for (auto _ : state) {
    if (at_base) {
      build(dir.path, c.changed, "g1", "g0", c.changed_sessions, false);
    } else {
      build(dir.path, c.base, "g0", "g1", c.changed_sessions, false);
    }
    at_base = !at_base;
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
}

// The floor of an update: every update rewrites `.boundary_stats.bin` whole,
// so it cannot beat a plain atomic write of a file of that size.
void BM_PlainWriteOfTheCacheSize(benchmark::State& state) {
  const Corpus& c = corpus();
  ScratchDir dir;
  build(dir.path, c.base, "g0", std::nullopt, {}, true);
  const std::string bytes(fs::file_size(dir.path / ".boundary_stats.bin"), 'x');
  for (auto _ : state) {
    if (!quorl::write_file_atomically(dir.path / "plain.bin", bytes)) std::abort();
  }
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Scaling of the full build on the pool, both ends in the same run: the
// build on 1 thread and on 8, alternately. `scaling` is the speed-up over 8;
// 1.0 is linear.
void BM_FullBuildScaling(benchmark::State& state) {
  const Corpus& c = corpus();
  ScratchDir dir;
  double one = 0, eight = 0;
  for (auto _ : state) {
    for (size_t threads : {size_t{1}, size_t{8}}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const auto t0 = std::chrono::steady_clock::now();
      build(dir.path, c.base, "g0", std::nullopt, {}, true);
      (threads == 1 ? one : eight) += seconds_since(t0);
    }
  }
  const double mb = static_cast<double>(c.bytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["MBps_per_core_1"] = mb / one;
  state.counters["MBps_per_core_8"] = mb / eight / 8;
  state.counters["speedup_8"] = one / eight;
  state.counters["scaling"] = one / eight / 8;
}

// The update beside the full build and the floor, all in the same iteration
// on 8 threads: the iteration's time is the update's; the counters give the
// update's and the floor's share of the full build.
void BM_UpdateBesideFullAndFloor(benchmark::State& state) {
  const Corpus& c = corpus();
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
  ScratchDir dir;
  double full = 0, update = 0, floor = 0;
  std::string floor_bytes;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    build(dir.path, c.base, "g0", std::nullopt, {}, true);
    full += seconds_since(t0);
    if (floor_bytes.empty()) floor_bytes.assign(fs::file_size(dir.path / ".boundary_stats.bin"), 'x');
    t0 = std::chrono::steady_clock::now();
    build(dir.path, c.changed, "g1", "g0", c.changed_sessions, false);
    const double u = seconds_since(t0);
    update += u;
    state.SetIterationTime(u);
    t0 = std::chrono::steady_clock::now();
    if (!quorl::write_file_atomically(dir.path / "plain.bin", floor_bytes)) std::abort();
    floor += seconds_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["full_ms"] = full / n * 1e3;
  state.counters["floor_ms"] = floor / n * 1e3;
  state.counters["update_over_full"] = update / full;
  state.counters["floor_over_full"] = floor / full;
}

// ---- the index run's common case at the scale of a large history: 100,000
// small transcripts (two turns each, as bench/index_bench.sh generates them),
// one of which gained one turn.

constexpr size_t SMALL_SESSIONS = 100'000;

struct SmallHistory {
  std::vector<quorl::Message> base;
  std::vector<quorl::Message> grown;  // one session with one more turn
  std::unordered_set<std::string> changed_sessions;
};

std::string uuid_of(size_t i) {
  char out[40];
  std::snprintf(out, sizeof out, "00000000-0000-0000-0000-%012zx", i + 1);
  return out;
}

const SmallHistory& small_history() {
  static const SmallHistory h = [] {
    SmallHistory out;
    out.base.reserve(2 * SMALL_SESSIONS);
    for (size_t i = 0; i < SMALL_SESSIONS; ++i) {
      for (size_t t = 0; t < 2; ++t) {
        quorl::RawMessage raw;
        raw.agent = "claude";
        raw.project = "/home/user/work";
        raw.session = uuid_of(i);
        raw.turn = static_cast<uint32_t>(t);
        raw.text = "question " + std::to_string(t) + " about file " + std::to_string(i);
        raw.reply = "answer " + std::to_string(t) + " for file " + std::to_string(i);
        out.base.push_back(std::move(raw).freeze());
      }
    }
    // The grown session's turns stay together, as the parse cache keeps them.
    constexpr size_t GROWN = 4242;
    out.grown = out.base;
    quorl::RawMessage more;
    more.agent = "claude";
    more.session = uuid_of(GROWN);
    more.turn = 2;
    more.text = "one more question 1765782000123456789";
    out.grown.insert(out.grown.begin() + 2 * GROWN + 2, std::move(more).freeze());
    out.changed_sessions.insert(uuid_of(GROWN));
    return out;
  }();
  return h;
}

// The phase of a run where one of 100,000 transcripts gained a turn, beside
// its floor in the same iteration: reading the previous `.boundary_stats.bin`
// and writing two files of the sizes of the new ones, which no update can
// avoid. The iteration's time is the update's; a full build is measured once
// for scale.
void BM_OneTurnIn100kTranscripts(benchmark::State& state) {
  const SmallHistory& h = small_history();
  ScratchDir dir;
  const auto t_full = std::chrono::steady_clock::now();
  build(dir.path, h.base, "g0", std::nullopt, {}, true);
  const double full = seconds_since(t_full);
  const fs::path bin = dir.path / ".boundary_stats.bin";
  const fs::path json = dir.path / "boundary_stats.json";
  double update = 0, floor = 0;
  bool at_base = true;
  std::string bin_bytes, json_bytes;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (at_base) {
      build(dir.path, h.grown, "g1", "g0", h.changed_sessions, false);
    } else {
      build(dir.path, h.base, "g0", "g1", h.changed_sessions, false);
    }
    at_base = !at_base;
    const double u = seconds_since(t0);
    update += u;
    state.SetIterationTime(u);
    if (bin_bytes.empty()) {
      bin_bytes.assign(fs::file_size(bin), 'x');
      json_bytes.assign(fs::file_size(json), 'x');
    }
    t0 = std::chrono::steady_clock::now();
    auto read = quorl::read_file_guarded(bin, uint64_t{1} << 40);
    if (!read || !*read) std::abort();
    benchmark::DoNotOptimize(read);
    if (!quorl::write_file_atomically(dir.path / "plain.bin", bin_bytes)) std::abort();
    if (!quorl::write_file_atomically(dir.path / "plain.json", json_bytes)) std::abort();
    floor += seconds_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["full_ms"] = full * 1e3;
  state.counters["update_ms"] = update / n * 1e3;
  state.counters["floor_ms"] = floor / n * 1e3;
  state.counters["update_over_floor"] = update / floor;
  state.counters["bin_MB"] = static_cast<double>(bin_bytes.size()) / 1e6;
}

BENCHMARK(BM_FullBuild)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_SerialSteps)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_IncrementalOnePercent)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_PlainWriteOfTheCacheSize)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_FullBuildScaling)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UpdateBesideFullAndFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_OneTurnIn100kTranscripts)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

}  // namespace
