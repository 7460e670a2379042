#pragma once
// A small deterministic generator for benchmark inputs: the same bytes on
// every run, so that figures compare across runs and builds.

#include <cstddef>
#include <cstdint>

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

}  // namespace quorl::bench
