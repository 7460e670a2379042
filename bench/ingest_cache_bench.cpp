// Throughput of the parse cache on a cache of 200,000 cached messages spread
// over 2,000 source files (100 per file), with prompts of 40 to 300 bytes and
// replies of 0 to 600 bytes of mixed ASCII and multi-byte text: the payload
// codec alone (encode, decode), and the whole paths of an index run: staging
// and committing a new base (encode, digest, write, sync, rename), loading it
// (read, digest, decode, journal replay), and the common incremental save of
// one changed source appended as a journal frame. Bytes per second are of the
// payload or the base file; the digest of a large payload runs on the pool.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ingest_cache/base_journal.h"
#include "ingest_cache/codec.h"
#include "ingest_cache/ingest_cache.h"

namespace {

using namespace quorl;
using namespace quorl::ingest_cache;

constexpr size_t FILES = 2000;
constexpr size_t MESSAGES_PER_FILE = 100;

// The state steps by a fixed odd constant and next() returns a mixed copy of it, so a given seed
// yields the same sequence in every run.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // n must not be zero; the result lies in 0 to n - 1.
  size_t below(size_t n) { return size_t(next() % n); }
};

constexpr std::string_view WORDS[] = {
    "the", "file", "function", "returns", "error", "when", "config", "value", "should", "update", "test",
    "build", "path", "module", "render", "state", "because", "user", "request", "handler", "caf\xc3\xa9",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x99\x82", "r\xc3\xa9sum\xc3\xa9", "index", "cache",
};

// Adds whole words until the target is reached, so the result can run past it by up to 9 bytes:
// one byte short of the target, a space and the 9-byte CJK word still go in. The 16 spare bytes of
// the reserve cover that. A target of 0 gives an empty string.
std::string prose(Rng& rng, size_t bytes) {
  std::string s;
  s.reserve(bytes + 16);
  while (s.size() < bytes) {
    if (!s.empty()) s += ' ';
    s += WORDS[rng.below(std::size(WORDS))];
  }
  return s;
}

// Built on the first call and shared by the benchmarks as a const map. Each of them calls this
// before its timing loop, so generation is not part of the measured time.
const EntryMap& corpus() {
  static const EntryMap entries = [] {
    Rng rng{42};
    EntryMap out;
    for (size_t f = 0; f < FILES; ++f) {
      // The number differs for each f, so no emplace meets a key already there and the map ends
      // with exactly FILES entries, the count BM_DecodePayload checks.
      const std::string key = "/home/dev/.claude/projects/-home-dev-src-app/" + std::to_string(f * 7919) + ".jsonl";
      const SharedStr project("app");
      const SharedStr session("2c1e5f0a-" + std::to_string(f));
      const SharedStr who("user");
      const SharedStr model("claude-sonnet-4");
      const SharedStr source("explicit");
      Entry e;
      e.mtime = 1'700'000'000'000'000'000 + static_cast<int64_t>(f);
      e.size = 100'000 + f;
      e.identity = CacheIdentity{CacheIdentity::Source{{ChangeToken::from_metadata(rng.next())}}};
      e.msgs.reserve(MESSAGES_PER_FILE);
      for (size_t m = 0; m < MESSAGES_PER_FILE; ++m) {
        CMsg c;
        c.agent = "claude";
        c.project = project;
        c.session = session;
        c.ts = 1'700'000'000'000 + static_cast<int64_t>(m) * 1000;
        c.turn = static_cast<uint32_t>(m);
        // The targets are 40 to 299 bytes here and 0 to 599 for the reply. The two draws stand in
        // separate statements, which fixes their order and so the corpus for a given seed.
        c.text = SharedStr(prose(rng, 40 + rng.below(260)));
        c.who = who;
        c.model = model;
        c.model_source = source;
        c.reply = SharedStr(prose(rng, rng.below(600)));
        c.reply_chars = c.reply.size();
        e.msgs.push_back(std::move(c));
      }
      e.event_keys = {{"claude", session.str()}};
      out.emplace(key, std::move(e));
    }
    return out;
  }();
  return entries;
}

// A private directory for one benchmark, removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quorl-cache-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

void BM_EncodePayload(benchmark::State& state) {
  const EntryMap& entries = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload = encode_cache_file(CacheFileRef{CACHE_VERSION, entries});
    bytes = payload.size();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["payload_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_EncodePayload)->Unit(benchmark::kMillisecond);

void BM_DecodePayload(benchmark::State& state) {
  const std::string payload = encode_cache_file(CacheFileRef{CACHE_VERSION, corpus()});
  for (auto _ : state) {
    auto decoded = decode_cache_file(payload);
    if (!decoded || decoded->entries.size() != FILES) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodePayload)->Unit(benchmark::kMillisecond);

void BM_StageAndCommitBase(benchmark::State& state) {
  TempDir dir;
  const auto base = dir.path / ".ingest_cache.bin";
  // Built once before the loop, so each pass times save alone, on the same entries.
  const IngestCache cache = IngestCache::base(corpus(), CacheBacking{CacheBacking::Rewrite{}});
  for (auto _ : state) {
    if (!cache.save(base)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(base)));
}
// Wall time is what counts here: waiting for the sync and work on pool threads do not show in the
// main thread's CPU time.
BENCHMARK(BM_StageAndCommitBase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load(benchmark::State& state) {
  TempDir dir;
  const auto base = dir.path / ".ingest_cache.bin";
  if (!IngestCache::base(corpus(), CacheBacking{CacheBacking::Rewrite{}}).save(base)) state.SkipWithError("save failed");
  const WriterBuildId me = WriterBuildId::current();
  for (auto _ : state) {
    IngestCache cache = IngestCache::load_for_writer(base, me);
    if (!cache.warm()) state.SkipWithError("load refused");
    benchmark::DoNotOptimize(cache);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(base)));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitOneChangedSource(benchmark::State& state) {
  // Declared first, so it is destroyed last: the directory goes only after the cache loaded from
  // it is gone.
  TempDir dir;
  const auto base = dir.path / ".ingest_cache.bin";
  if (!IngestCache::base(corpus(), CacheBacking{CacheBacking::Rewrite{}}).save(base)) state.SkipWithError("save failed");
  IngestCache cache = IngestCache::load_for_writer(base, WriterBuildId::current());
  Entry changed = corpus().begin()->second;
  const std::string key = corpus().begin()->first.str();
  for (auto _ : state) {
    // A new mtime on each pass makes the entry differ from the one saved before, so every save has
    // a change to write. The entry is a copy, since the corpus is const and shared.
    ++changed.mtime;
    cache.put_entry(key, changed);
    if (!cache.save(base)) state.SkipWithError("save failed");
  }
}
// Each save builds on the files left by the one before, so a fixed count gives every run the same
// amount of accumulated journal. It also spares the trial runs by which the library picks a count,
// each of which would write and load a full base again.
BENCHMARK(BM_CommitOneChangedSource)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
