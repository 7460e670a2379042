// The fallback event scan beside two floors, in one run, over one events
// store of 200,000 generated tool events (about 400 MB of payload in 4,000
// sessions of three agents), for the two-token query "network timeout":
//
//   BM_FallbackScan   the whole scan: transcript and store generations,
//                     proofs before and after, every row verified, candidate
//                     lines decoded, matched and scored; /0 over every
//                     agent, /1 over two of the three
//   BM_SqliteLike     SELECT count(*) over the payload text with two
//                     LIKE '%token%' terms (SQLite's own substring scan)
//   BM_Ripgrep        `rg -i -c -e network -e timeout` over the payload text
//                     exported to one file (skipped when rg is not installed)
//
// "network" only ever stands in the phrase here, so the sessions counted by
// the LIKE scan are the sessions the scan matches ("sessions" in both).
//
// Compare the times within one run: the scan should beat the LIKE scan and
// stay within 3x of rg, although it also verifies and decodes.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_rng.h"
#include "cache/event_layout.h"
#include "cache/event_publish.h"
#include "cache/event_store_open.h"
#include "digest.h"
#include "event_fname.h"
#include "fallback_scan/scan_driver.h"
#include "sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace quorl;
using namespace quorl::fallback_scan;

constexpr size_t SESSIONS = 4'000;
constexpr size_t EVENTS_PER_SESSION = 50;
constexpr std::string_view QUERY = "network timeout";
constexpr std::string_view SIG = "200000:bench\n";
constexpr std::string_view AGENTS[] = {"claude", "codex", "gemini"};

struct Store {
  fs::path dir;
  fs::path payload_text;
  std::vector<SessionOwner> owners;
  std::string event_generation;

  Store() {
    std::string tmpl = (fs::temp_directory_path() / "quorl-fallback-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    bench::Rng rng;
    std::vector<Event> events;
    events.reserve(SESSIONS * EVENTS_PER_SESSION);
    std::set<std::string> live;
    for (size_t s = 0; s < SESSIONS; ++s) {
      const std::string_view agent = AGENTS[s % 4 == 0 ? 1 : s % 4 == 1 ? 2 : 0];
      const std::string session = "session-" + std::to_string(s);
      owners.push_back({std::string(agent), session, ""});
      live.insert(event_fname(agent, session));
      for (size_t i = 0; i < EVENTS_PER_SESSION; ++i) {
        Event e;
        e.agent = *AgentName::find(agent);
        e.session = session;
        e.ts = 1'700'000'000'000 + int64_t(s * 1000 + i);
        e.kind = "tool";
        e.name = i % 2 ? "Bash" : "Read";
        e.input = bench::output_text(rng, 80);
        e.output = bench::output_text(rng, 1900);
        // One event in 400 holds the phrase, one in 200 a single token.
        const size_t pick = rng.below(400);
        if (pick == 0) e.output += " network timeout after 30s";
        if (pick == 1 || pick == 2) e.output += " Timeout";
        e.input_chars = e.input.size();
        e.output_chars = e.output_bytes = e.output.size();
        e.ok = i % 7 != 0;
        events.push_back(std::move(e));
      }
    }
    const std::vector<std::string> agents(std::begin(AGENTS), std::end(AGENTS));
    const std::set<std::string> none;
    EventPublishInput in{.events = events,
                         .events_dir = dir / "events",
                         .live_names = live,
                         .agents = agents,
                         .complete = true,
                         .prune_names = none,
                         .probe_seal = nullptr};
    if (auto counts = publish_event_store(in); !counts) {
      fprintf(stderr, "publish failed: %s\n", counts.error().to_string().c_str());
      std::abort();
    }
    std::ofstream(dir / ".ingest.sig", std::ios::binary) << SIG;
    std::ifstream gen(event_generation_path(dir / "events"), std::ios::binary);
    event_generation.assign(std::istreambuf_iterator<char>(gen), {});

    payload_text = dir / "payload.jsonl";
    std::ofstream out(payload_text, std::ios::binary);
    auto conn = open_event_store_readonly(dir / "events", std::chrono::seconds(5));
    auto stmt = (**conn).prepare("SELECT payload FROM event_sessions ORDER BY name");
    while (*stmt->step()) out << stmt->column_blob(0);
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Store& store() {
  static Store s;
  return s;
}

// Argument 0 scans every agent's sessions; 1 only those of claude and codex,
// which reads the rows through an agent filter.
void BM_FallbackScan(benchmark::State& state) {
  Store& s = store();
  ScanRequest r;
  r.protocol = 2;
  r.expected_ingest_generation = sha256_hex(SIG);
  r.expected_event_generation = s.event_generation;
  r.query = QUERY;
  r.now_ms = 1.7e12;
  r.limit = 20;
  for (const SessionOwner& o : s.owners) {
    if (state.range(0) == 0 || o.agent != AGENTS[2]) r.eligible_sessions.push_back(o);
  }
  r.score_contract = {14, 0.4, 0.55, 0.45, 0.12};
  uint64_t tools = 0, sessions = 0, bytes = 0;
  for (auto _ : state) {
    ScanOutcome o = scan_fallback_events(s.dir, r);
    if (o.state != ScanState::ok) {
      state.SkipWithError(o.detail.value_or("not ok").c_str());
      return;
    }
    tools = o.matches.tools;
    sessions = o.matches.matched_sessions;
    bytes = o.scanned.bytes;
  }
  state.counters["matched"] = double(tools);
  state.counters["sessions"] = double(sessions);
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}

void BM_SqliteLike(benchmark::State& state) {
  Store& s = store();
  auto conn = open_event_store_readonly(s.dir / "events", std::chrono::seconds(5));
  int64_t rows = 0;
  for (auto _ : state) {
    // The payload column holds the JSON Lines text as a BLOB, and SQLite (as
    // built here) never lets LIKE match a BLOB: CAST reads the same bytes as
    // TEXT without decoding anything.
    auto stmt = (**conn).prepare(
        "SELECT count(*) FROM event_sessions WHERE CAST(payload AS TEXT) LIKE '%network%' "
        "AND CAST(payload AS TEXT) LIKE '%timeout%'");
    (void)stmt->step();
    rows = stmt->column_int64(0);
  }
  state.counters["sessions"] = double(rows);
  state.SetBytesProcessed(state.iterations() * int64_t(fs::file_size(s.payload_text)));
}

void BM_Ripgrep(benchmark::State& state) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    state.SkipWithError("rg is not installed");
    return;
  }
  Store& s = store();
  const std::string cmd = "rg -i -c -e network -e timeout '" + s.payload_text.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("rg failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(fs::file_size(s.payload_text)));
}

BENCHMARK(BM_FallbackScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SqliteLike)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
