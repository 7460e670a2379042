// The events store's publish transaction beside its floor, in one run:
//
//   BM_PlainInsert         the same payload rows, prebuilt, inserted with one
//                          prepared statement in one transaction (the floor)
//   BM_FirstPublication    1,000,000 events in 20,000 sessions into an empty store
//   BM_Republish1Percent   the same store after 1% of the sessions changed, as an
//                          incremental run publishes it (the changed sessions'
//                          events, partial, trusted by a probe seal)
//   BM_RepublishComplete1Percent   the same change handed as a complete run
//                          (every session's events, stored payloads verified)
//
// Each reports the events handed to it per second; compare the times within
// one run (the republications against the first publication).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache/event_generation.h"
#include "cache/event_proofs.h"
#include "cache/event_publish.h"
#include "cache/event_rows.h"
#include "cache/event_stats.h"
#include "cache/event_store_open.h"
#include "event_fname.h"

namespace {

namespace fs = std::filesystem;
using namespace quorl;

constexpr size_t SESSIONS = 20'000;
constexpr size_t EVENTS_PER_SESSION = 50;
constexpr size_t CHANGED_SESSIONS = SESSIONS / 100;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorl-events-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string text(std::mt19937_64& rng, size_t min, size_t max) {
  static constexpr std::string_view words[] = {"src/",   "main.cpp", " --flag", "\"quoted\"", "\tindent",
                                               "error:", " line ",   "42",      "ok\n",       "tests/"};
  const size_t len = min + rng() % (max - min + 1);
  std::string s;
  while (s.size() < len) s += words[rng() % std::size(words)];
  s.resize(len);
  return s;
}

struct Corpus {
  std::vector<Event> events;  // session by session
  std::set<std::string> live;
  std::vector<std::string> agents = {"claude", "codex"};

  Corpus() {
    static constexpr std::string_view tools[] = {"Bash", "Read", "Edit", "Write", "Grep",
                                                 "Glob", "Task", "WebFetch", "TodoWrite", "LS"};
    std::mt19937_64 rng(42);
    events.reserve(SESSIONS * EVENTS_PER_SESSION);
    for (size_t s = 0; s < SESSIONS; ++s) {
      const AgentName agent = s % 4 == 0 ? AgentName("codex") : AgentName("claude");
      const std::string session = "session-" + std::to_string(s) + "-" + std::to_string(rng() % 1000000);
      live.insert(event_fname(agent, session));
      for (size_t i = 0; i < EVENTS_PER_SESSION; ++i) {
        Event e;
        e.agent = agent;
        e.session = session;
        e.ts = 1'700'000'000'000 + static_cast<int64_t>(s * 1000 + i);
        e.kind = i % 17 == 16 ? "subagent_start" : "tool";
        e.name = std::string(tools[rng() % std::size(tools)]);
        e.input = text(rng, 40, 100);
        e.output = text(rng, 80, 200);
        e.input_chars = e.input.size();
        e.output_chars = e.output.size();
        e.output_bytes = e.output.size();
        if (rng() % 3) e.ok = rng() % 10 != 0;
        e.call_id = "call_" + std::to_string(rng());
        events.push_back(std::move(e));
      }
    }
  }

  // Changes one event in each of 1% of the sessions (spread over the store);
  // `round` makes every call's change new. Returns the changed sessions' events.
  std::vector<Event> change_one_percent(int round) {
    std::vector<Event> changed;
    changed.reserve(CHANGED_SESSIONS * EVENTS_PER_SESSION);
    for (size_t k = 0; k < CHANGED_SESSIONS; ++k) {
      const size_t s = k * 100 + 7;
      Event* first = &events[s * EVENTS_PER_SESSION];
      first->output = "round " + std::to_string(round) + " " + first->output.substr(0, 80);
      first->output_chars = first->output_bytes = first->output.size();
      changed.insert(changed.end(), first, first + EVENTS_PER_SESSION);
    }
    return changed;
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

EventPublishCounts publish_all(const fs::path& events_dir, std::span<const Event> events, bool complete,
                               const SealedEventProofs* probe = nullptr) {
  static const std::set<std::string> none;
  Corpus& c = corpus();
  EventPublishInput in{.events = events,
                       .events_dir = events_dir,
                       .live_names = c.live,
                       .agents = c.agents,
                       .complete = complete,
                       .prune_names = none,
                       .probe_seal = probe};
  auto counts = publish_event_store(in);
  if (!counts) {
    fprintf(stderr, "publish failed: %s\n", counts.error().to_string().c_str());
    std::abort();
  }
  return *counts;
}

void BM_PlainInsert(benchmark::State& state) {
  Corpus& c = corpus();
  // The payload rows, built once outside the measurement.
  std::vector<EventRow> rows;
  std::vector<std::string> stats;
  const auto groups = group_session_events(c.events);
  for (const SessionGroup& g : groups) {
    rows.push_back(*build_event_row(g));
    stats.push_back(encode_event_file_stats(rows.back().stats));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ScratchDir>();
    {
      // The store's own schema and settings, so that only the writing differs.
      auto conn = open_event_store_writable(dir->path());
      if (!conn) std::abort();
    }
    state.ResumeTiming();
    {
      auto conn = open_event_store_writable(dir->path());
      if (!conn) std::abort();
      (void)conn->execute("BEGIN");
      auto stmt = conn->prepare(
          "INSERT INTO event_sessions (name,agent,session,hash,n_events,payload,digest,stats) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
      for (size_t i = 0; i < rows.size(); ++i) {
        const EventRow& r = rows[i];
        (void)stmt->reset();
        (void)stmt->bind_text(1, r.name);
        (void)stmt->bind_text(2, r.agent);
        (void)stmt->bind_text(3, r.session);
        (void)stmt->bind_int64(4, static_cast<int64_t>(r.hash));
        (void)stmt->bind_int64(5, static_cast<int64_t>(r.n_events));
        (void)stmt->bind_blob(6, r.payload);
        (void)stmt->bind_blob(7, r.digest_bytes());
        (void)stmt->bind_blob(8, stats[i]);
        if (!stmt->step()) std::abort();
      }
      *stmt = SqliteStatement();
      if (!conn->execute("COMMIT")) std::abort();
    }
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.events.size()));
}

void BM_FirstPublication(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ScratchDir>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(publish_all(dir->path() / "events", c.events, true));
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.events.size()));
}

// A store holding the corpus, shared by the republication benchmarks.
const fs::path& populated_store() {
  static ScratchDir dir;
  static bool done = [] {
    publish_all(dir.path() / "events", corpus().events, true);
    return true;
  }();
  (void)done;
  static fs::path events = dir.path() / "events";
  return events;
}

void BM_Republish1Percent(benchmark::State& state) {
  Corpus& c = corpus();
  const fs::path& events_dir = populated_store();
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Event> changed = c.change_one_percent(++round);
    // The probe an index run takes before ingest.
    auto seal = read_event_generation_seal(events_dir);
    if (!seal) std::abort();
    const SealedEventProofs probe{*seal, {"claude", "codex"}};
    state.ResumeTiming();
    auto counts = publish_all(events_dir, changed, false, &probe);
    if (counts.rewritten != CHANGED_SESSIONS) std::abort();
  }
  // The events handed in: those of the changed sessions.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CHANGED_SESSIONS * EVENTS_PER_SESSION));
}

void BM_RepublishComplete1Percent(benchmark::State& state) {
  Corpus& c = corpus();
  const fs::path& events_dir = populated_store();
  static int round = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    c.change_one_percent(++round);
    state.ResumeTiming();
    auto counts = publish_all(events_dir, c.events, true);
    if (counts.rewritten != CHANGED_SESSIONS) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.events.size()));
}

BENCHMARK(BM_PlainInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FirstPublication)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Republish1Percent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RepublishComplete1Percent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
