// Row-stream formatting of a large message set. Messages are shaped like real
// transcripts: prompts of a few hundred bytes to a few KB, replies of a few KB,
// mostly ASCII with some accented letters, CJK, emoji, tabs, newlines, quotes
// and the odd escape character, so both the plain-run and the escape paths
// of the JSON string writer are exercised.
//
// Arg: messages per call. 64 is what the parse-cache passes hand over for one
// parsed file; 100000 formats the whole set in one call.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "emit.h"
#include "model.h"

namespace {

constexpr size_t MESSAGES = 100'000;

const char* const WORDS[] = {
    "the",   "function", "returns",  "error",     "when",  "file",   "path",    "index", "session",
    "build", "test",     "fails",    "because",   "of",    "a",      "missing", "lock",  "please",
    "fix",   "cache",    "café",     "naïve",     "日本語", "テスト", "😀",      "→",     "résumé",
    "{",     "}",        "\"quoted\"", "C:\\dir\\f", "x=1;", "\t",     "\n",      "\x1b[0m"};

std::string prose(std::mt19937_64& rng, size_t bytes) {
  std::uniform_int_distribution<size_t> pick(0, std::size(WORDS) - 1);
  std::uniform_int_distribution<int> rare(0, 99);
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    size_t w = pick(rng);
    // Controls and non-ASCII are a minority of real text.
    if (w >= 20 && rare(rng) >= 15) w %= 20;
    out += WORDS[w];
    out += ' ';
  }
  return out;
}

std::vector<quorl::Message> make_messages() {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<size_t> text_len(200, 4000);
  std::uniform_int_distribution<size_t> reply_len(1500, 6000);
  std::uniform_int_distribution<int> coin(0, 9);
  std::vector<quorl::Message> out;
  out.reserve(MESSAGES);
  for (size_t i = 0; i < MESSAGES; ++i) {
    quorl::RawMessage raw{
        .agent = i % 3 == 0 ? "codex" : "claude",
        .project = "/home/dev/src/project-" + std::to_string(i % 40),
        .session = "0f8fad5b-d9cb-469f-a165-" + std::to_string(70800000000 + i / 50),
        .ts = 1718000000000 + static_cast<int64_t>(i) * 1000,
        .turn = static_cast<uint32_t>(i % 50),
        .text = prose(rng, text_len(rng)),
        .model = coin(rng) == 0 ? "" : "model-large-2025",
        .reply = prose(rng, reply_len(rng)),
        .side = coin(rng) == 0,
    };
    out.push_back(std::move(raw).freeze());
  }
  return out;
}

const std::vector<quorl::Message>& messages() {
  static const std::vector<quorl::Message> all = make_messages();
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
