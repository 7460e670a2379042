// The libFuzzer entry: the first byte of an input picks the target.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const quorl::fuzz::Target* target = quorl::fuzz::target_of(static_cast<char>(data[0]));
  // Inputs of no target are refused, so that they never enter the corpus.
  if (!target) return -1;
  target->run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // Every input leaves the memory as it found it, or libFuzzer looks for
  // leaks after it (slowly).
  quorl::fuzz::drain_intake();
  return 0;
}
