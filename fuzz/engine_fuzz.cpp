// The libFuzzer entry: the first byte of an input picks the target. Setting
// QUORL_FUZZ_TARGETS to target names separated by commas (fuzz/targets.cpp
// lists them) keeps a run to those targets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "targets.h"

namespace {

bool selected(const quorl::fuzz::Target& target) {
  static const std::string only = [] {
    const char* v = std::getenv("QUORL_FUZZ_TARGETS");
    return v ? "," + std::string(v) + "," : std::string();
  }();
  return only.empty() || only.find("," + std::string(target.name) + ",") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const quorl::fuzz::Target* target = quorl::fuzz::target_of(static_cast<char>(data[0]));
  // Inputs of no (selected) target are refused, so that they never enter the corpus.
  if (!target || !selected(*target)) return -1;
  target->run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // Every input leaves the memory as it found it, or libFuzzer looks for
  // leaks after it (slowly).
  quorl::fuzz::drain_intake();
  return 0;
}
