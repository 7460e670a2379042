#pragma once
// A small deterministic generator for benchmark inputs: the same bytes on
// every run, so that figures compare across runs and builds.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace quorl::bench {

struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

constexpr std::string_view OUTPUT_WORDS[] = {
    "src/components/SearchBox.tsx", "PASS", "FAIL", "expected", "received", "undefined", "function", "return",
    "const",  "=>", "{", "}", "(", ")", "\"quoted\"", "\t", "error:", "warning:", "at", "line", "42:17", "npm",
    "test", "--watch", "import", "from", "'react'", "props.onChange", "=", "null", "true", "assert.equal(a, b)",
    "TypeError:", "Cannot", "read", "properties", "of", "[object Object]", "0.013s"};
// Real stores hold about one non-ASCII character per 200 bytes.
constexpr std::string_view OUTPUT_NON_ASCII[] = {"caf\u00e9", "\u2014", "\u2502", "\u2514\u2500\u2500", "\u2713"};

// Text like a tool's output: words, spaces and many line breaks.
inline std::string output_text(Rng& rng, size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    out += rng.below(36) == 0 ? OUTPUT_NON_ASCII[rng.below(std::size(OUTPUT_NON_ASCII))]
                              : OUTPUT_WORDS[rng.below(std::size(OUTPUT_WORDS))];
    out += rng.below(9) == 0 ? '\n' : ' ';
  }
  return out;
}

// `s` as a quoted JSON string.
inline std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

}  // namespace quorl::bench
