// q8 similarity search: queries per second for scores, top-10 and grouped
// top-10 over N x D int8 rows, beside its floor, a plain streaming read of the
// same record bytes (one pass that touches every byte, i.e. memory
// bandwidth). Compare each operation's time per query with StreamRead's time
// for the same N and D. Shapes: N in {100,000; 1,000,000} x D in {384; 768}.
// bench/q8_search.sh runs this and, when it can be installed, a scalar
// quantised flat index of the same vectors for comparison.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "semantic_q8/artifact.h"
#include "semantic_q8/group_map.h"
#include "semantic_q8/search.h"

namespace {

namespace q8 = quorl::semantic_q8;

q8::Arena owned_copy(const std::string& bytes) {
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (buf == nullptr) std::abort();
  std::memcpy(buf, bytes.data(), bytes.size());
  return q8::Arena::owned(buf, bytes.size());
}

// All shapes stay cached (about 1.3 GB) so each is generated once.
// Random int8 rows (the build's output shape: values within -127..127, the
// largest magnitude 127) with their inverse norms; groups of about ten rows.
struct Target {
  q8::Q8Artifact artifact;
  q8::Q8GroupMap groups;
  std::vector<float> query;
};

const Target& target(uint64_t rows, uint32_t dim) {
  static std::map<std::pair<uint64_t, uint32_t>, std::unique_ptr<Target>> cache;
  auto& slot = cache[{rows, dim}];
  if (slot) return *slot;
  std::mt19937 rng(42);
  uint64_t state = 42;  // a cheap generator: a million rows must not take long
  q8::Q8Identity identity{};
  std::string body(rows * (dim + 4), '\0');
  std::vector<int8_t> row(dim);
  for (uint64_t r = 0; r < rows; ++r) {
    uint64_t sum = 0;
    for (auto& v : row) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v = static_cast<int8_t>(static_cast<int>((state >> 33) % 255) - 127);
      sum += static_cast<uint64_t>(int64_t{v} * v);
    }
    const float inv = q8::inverse_norm(sum);
    char* at = body.data() + r * (dim + 4);
    std::memcpy(at, &inv, 4);
    std::memcpy(at + 4, row.data(), dim);
  }
  const auto head = q8::encode_q8_artifact_header(dim, rows, identity, q8::q8_checksum(body));
  auto artifact = q8::parse_q8_artifact(owned_copy(std::string(head.begin(), head.end()) + body));
  if (!artifact) std::abort();

  const uint32_t group_count = static_cast<uint32_t>(rows / 10);
  std::uniform_int_distribution<uint32_t> group(0, group_count - 1);
  std::string ids(rows * 4, '\0');
  for (uint64_t r = 0; r < rows; ++r) {
    const uint32_t g = group(rng);
    std::memcpy(ids.data() + r * 4, &g, 4);
  }
  const auto ghead = q8::encode_q8_group_map_header(group_count, rows, identity, q8::q8_checksum(ids));
  auto groups = q8::parse_q8_group_map(owned_copy(std::string(ghead.begin(), ghead.end()) + ids));
  if (!groups) std::abort();

  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> query(dim);
  for (auto& x : query) x = normal(rng);
  slot = std::make_unique<Target>(Target{std::move(*artifact), std::move(*groups), std::move(query)});
  return *slot;
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int64_t rows : {100'000, 1'000'000})
    for (int64_t dim : {384, 768}) b->Args({rows, dim});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void finish(benchmark::State& state, const Target& t) {
  state.SetItemsProcessed(state.iterations());  // items/s = queries per second
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.artifact.payload().size()));
}

void StreamRead(benchmark::State& state) {
  const Target& t = target(static_cast<uint64_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  const std::string_view bytes = t.artifact.payload();
  for (auto _ : state) {
    // Eight independent lanes so the loop runs at load speed, not add latency.
    uint64_t acc[8] = {};
    size_t i = 0;
    for (; i + 64 <= bytes.size(); i += 64)
      for (int l = 0; l < 8; ++l) {
        uint64_t w;
        std::memcpy(&w, bytes.data() + i + 8 * l, 8);
        acc[l] += w;
      }
    for (int l = 1; l < 8; ++l) acc[0] += acc[l];
    benchmark::DoNotOptimize(acc[0]);
  }
  finish(state, t);
}
BENCHMARK(StreamRead)->Apply(shapes);

void Scores(benchmark::State& state) {
  const Target& t = target(static_cast<uint64_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    auto r = q8::q8_scores(t.artifact, t.query);
    benchmark::DoNotOptimize(r);
  }
  finish(state, t);
}
BENCHMARK(Scores)->Apply(shapes);

void TopK(benchmark::State& state) {
  const Target& t = target(static_cast<uint64_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    auto r = q8::q8_top_k(t.artifact, t.query, 10, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  finish(state, t);
}
BENCHMARK(TopK)->Apply(shapes);

void GroupedTopK(benchmark::State& state) {
  const Target& t = target(static_cast<uint64_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    auto r = q8::q8_grouped_top_k(t.artifact, t.groups, t.query, 10, 1, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  finish(state, t);
}
BENCHMARK(GroupedTopK)->Apply(shapes);

}  // namespace
