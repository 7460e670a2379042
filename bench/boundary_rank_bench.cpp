// Boundary scoring of a search result page: 1,000 items of ~2 KB of mixed
// ASCII and non-ASCII text against a three-token query, full and compact, on
// one thread. Beside it, in the same run, the floor: a case-insensitive
// search for the same tokens over the same texts (each text folded, then a
// memmem per token), once with ASCII lowercasing and once with full Unicode
// case folding. Compare the times per batch (ratios, not absolute times).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_rng.h"
#include "boundary_rank/batch.h"
#include "boundary_rank/tokens.h"
#include "unicode_v16/properties.h"

namespace {

namespace br = quorl::boundary_rank;

constexpr size_t ITEMS = 1000;
constexpr size_t ITEM_BYTES = 2048;
constexpr std::string_view QUERY = "parse http server";

using quorl::bench::Rng;

constexpr std::string_view WORDS[] = {
    "the",   "server", "returns", "parseHTTPResponse", "request", "handler", "HTTPServer", "config", "parse",
    "error", "in",     "line",    "42",                "function", "const",  "http_client", "reparsed", "servers",
    "test",  "and",    "of",      "a",                 "to",       "value",  "undefined",   "src/server/http.ts",
    "is",    "not",    "called",  "when",              "Parser",   "retry",  "timeout",     "--watch"};
// About one non-ASCII word in twelve: accents, punctuation, box drawing,
// Cyrillic, CJK and emoji, as search results of mixed text hold them.
constexpr std::string_view NON_ASCII[] = {"caf\u00e9",       "\u2014",         "\u2502",  "na\u00efve",
                                          "\u0441\u0435\u0440\u0432\u0435\u0440", "\u89e3\u6790",
                                          "Stra\u00dfe",     "\U0001F44D\U0001F3FD", "\u2713", "r\u00e9sum\u00e9"};

std::vector<std::string> make_texts() {
  Rng rng;
  std::vector<std::string> texts;
  for (size_t i = 0; i < ITEMS; ++i) {
    std::string t;
    t.reserve(ITEM_BYTES + 64);
    while (t.size() < ITEM_BYTES) {
      t += rng.below(12) == 0 ? NON_ASCII[rng.below(std::size(NON_ASCII))] : WORDS[rng.below(std::size(WORDS))];
      t += rng.below(9) == 0 ? '\n' : ' ';
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = make_texts();
  return t;
}

std::vector<br::BatchItem> items() {
  std::vector<br::BatchItem> out;
  for (const auto& t : texts()) out.push_back({t, std::nullopt, true});
  return out;
}

void score_batch(benchmark::State& state, bool compact) {
  const std::vector<br::BatchItem> batch = items();
  for (auto _ : state) {
    // As the batch scorer does on one thread: tokens once, then every item.
    const auto tokens = br::prepare_query_tokens(QUERY, {});
    for (const auto& item : batch) benchmark::DoNotOptimize(br::score_boundary_item(tokens, item, compact, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ITEMS * ITEM_BYTES));
}

void BM_ScoreFull(benchmark::State& state) { score_batch(state, false); }
void BM_ScoreCompact(benchmark::State& state) { score_batch(state, true); }

// The floor: fold each text, then look for every token with memmem.
void floor_search(benchmark::State& state, bool unicode_fold) {
  const std::vector<std::string> tokens = {"parse", "http", "server"};
  std::string folded;
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& t : texts()) {
      if (unicode_fold) {
        folded.clear();
        quorl::unicode_v16::append_casefold_full(folded, t);
      } else {
        folded.resize(t.size());
        for (size_t i = 0; i < t.size(); ++i) {
          const char c = t[i];
          folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
      }
      for (const auto& tok : tokens) {
        hits += memmem(folded.data(), folded.size(), tok.data(), tok.size()) != nullptr;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ITEMS * ITEM_BYTES));
}

void BM_FloorAsciiLowerMemmem(benchmark::State& state) { floor_search(state, false); }
void BM_FloorCaseFoldMemmem(benchmark::State& state) { floor_search(state, true); }

BENCHMARK(BM_FloorAsciiLowerMemmem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorCaseFoldMemmem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScoreCompact)->Unit(benchmark::kMicrosecond);

}  // namespace
