#pragma once
// Generated messages shaped like real transcripts for the benchmarks: prose of
// chosen lengths, mostly ASCII with some accented letters, CJK, emoji, tabs,
// newlines, quotes and the odd escape character, so both the plain-run and the
// escape paths of the JSON string writer are exercised. Sessions of 50 turns,
// a tenth of the turns without a model, a tenth on a side chain.

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "model.h"

namespace quorl::bench {

inline const char* const WORDS[] = {
    "the",   "function", "returns",  "error",     "when",  "file",   "path",    "index", "session",
    "build", "test",     "fails",    "because",   "of",    "a",      "missing", "lock",  "please",
    "fix",   "cache",    "café",     "naïve",     "日本語", "テスト", "😀",      "→",     "résumé",
    "{",     "}",        "\"quoted\"", "C:\\dir\\f", "x=1;", "\t",     "\n",      "\x1b[0m"};

inline std::string prose(std::mt19937_64& rng, size_t bytes) {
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

struct CorpusShape {
  size_t messages = 100'000;
  size_t text_min = 200, text_max = 4000;    // bytes of the prompt
  size_t reply_min = 1500, reply_max = 6000;  // bytes of the reply
  uint64_t seed = 20240611;
};

// Built on the worker pool in blocks, each from its own seed: the same shape
// gives the same messages.
inline std::vector<Message> make_messages(const CorpusShape& shape) {
  constexpr size_t BLOCK = 4096;
  std::vector<Message> out(shape.messages);
  tbb::parallel_for(size_t{0}, (shape.messages + BLOCK - 1) / BLOCK, [&](size_t block) {
    std::mt19937_64 rng(shape.seed + block);
    std::uniform_int_distribution<size_t> text_len(shape.text_min, shape.text_max);
    std::uniform_int_distribution<size_t> reply_len(shape.reply_min, shape.reply_max);
    std::uniform_int_distribution<int> coin(0, 9);
    for (size_t i = block * BLOCK; i < std::min(shape.messages, (block + 1) * BLOCK); ++i) {
      RawMessage raw{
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
      out[i] = std::move(raw).freeze();
    }
  });
  return out;
}

}  // namespace quorl::bench
