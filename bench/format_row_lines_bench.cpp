// Row-stream formatting of a large message set: prompts of a few hundred bytes
// to a few KB, replies of a few KB (see message_corpus.h).
//
// Arg: messages per call. 64 is what the parse-cache passes hand over for one
// parsed file; 100000 formats the whole set in one call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "emit.h"
#include "message_corpus.h"
#include "model.h"

namespace {

constexpr size_t MESSAGES = 100'000;

const std::vector<quorl::Message>& messages() {
  static const std::vector<quorl::Message> all = quorl::bench::make_messages({.messages = MESSAGES});
  return all;
}

void BM_FormatRowLines(benchmark::State& state) {
  const auto& all = messages();
  const size_t batch = static_cast<size_t>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (size_t at = 0; at < all.size(); at += batch) {
      std::span<const quorl::Message> part(all.data() + at, std::min(batch, all.size() - at));
      std::string lines = quorl::emit::format_row_lines(part);
      bytes += lines.size();
      benchmark::DoNotOptimize(lines.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_FormatRowLines)->Arg(64)->Arg(MESSAGES)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
