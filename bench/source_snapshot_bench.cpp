// The source snapshot of a 100,000-transcript claude home (1,000 project
// folders of 100 transcripts, nine more agents with nothing), as a changed
// index run handles it: encoded once per discovery, viewed twice (preflight
// and published), its stamps and coverage paths taken by the parse cache, and
// its agents and paths taken from the staged copy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "ingest/source_snapshot.h"
#include "ingest_cache/snapshot_view.h"

namespace {

using namespace quorl;

constexpr int PROJECTS = 1000;
constexpr int PER_PROJECT = 100;
constexpr int FILES = PROJECTS * PER_PROJECT;

SourceSnapshot make_snapshot() {
  SourceSnapshot s;
  s.label = "all";
  for (const char* name : {"antigravity", "claude", "cline", "codex", "crush", "cursor", "gemini", "kimi", "opencode",
                           "pi"}) {
    AdapterSnapshot& a = s.adapters.emplace_back();
    a.name = name;
    if (a.name != "claude") continue;
    a.files.reserve(FILES);
    for (int p = 0; p < PROJECTS; ++p) {
      const std::string dir = "/home/user/.claude/projects/-home-user-work-proj" + std::to_string(p) + "/";
      for (int t = 0; t < PER_PROJECT; ++t) {
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-0000-0000-%012x", p, t);
        SourceFile f;
        f.agent = "claude";
        f.path = dir + id + ".jsonl";
        f.len = 4000 + static_cast<uint64_t>(t);
        f.modified_sec = 1'700'000'000 + static_cast<uint64_t>(p * PER_PROJECT + t);
        f.modified_nsec = 123'456'789;
        f.change_token = ChangeToken::from_metadata(f.modified_sec * 31);
        a.files.push_back(std::move(f));
      }
    }
    std::sort(a.files.begin(), a.files.end());
  }
  return s;
}

const SourceSnapshot& snapshot() {
  static const SourceSnapshot s = make_snapshot();
  return s;
}

// Shared as the index run shares them with its views.
const std::shared_ptr<const std::string>& bytes() {
  static const auto b = std::make_shared<const std::string>(*encode_source_snapshot(snapshot()));
  return b;
}

void per_file(benchmark::State& state) {
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(FILES), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Encode(benchmark::State& state) {
  snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(encode_source_snapshot(snapshot()));
  per_file(state);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_View(benchmark::State& state) {
  bytes();
  for (auto _ : state) benchmark::DoNotOptimize(source_snapshot_view(bytes()));
  per_file(state);
}
BENCHMARK(BM_View)->Unit(benchmark::kMillisecond);

void BM_StampsAndListing(benchmark::State& state) {
  const auto view = source_snapshot_view(bytes());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ingest_cache::stat_stamps(view));
    benchmark::DoNotOptimize(ingest_cache::listed_paths(view));
  }
  per_file(state);
}
BENCHMARK(BM_StampsAndListing)->Unit(benchmark::kMillisecond);

void BM_AgentsAndPaths(benchmark::State& state) {
  bytes();
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_agents_and_paths(*bytes()));
  per_file(state);
}
BENCHMARK(BM_AgentsAndPaths)->Unit(benchmark::kMillisecond);

}  // namespace
