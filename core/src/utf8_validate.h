#pragma once
// The kernels behind `is_valid_utf8` (text.h). Everything else calls that
// function; the kernels are named here only so that tests and the fuzz target
// can hold each one against the scalar reference on the same bytes. All of
// them accept exactly the well-formed sequences of Unicode table 3-7.

#include <string_view>

namespace quorl {

enum class Utf8Kernel {
  // A word of ASCII at a time, then one sequence at a time: the reference.
  scalar,
  // 32 bytes at a time without branches: each byte pair is looked up in three
  // nibble tables of error classes, and third and fourth bytes are checked
  // against the lead two and three bytes back.
  avx2,
};

// Whether this processor (and its operating system) can run `kernel`.
bool utf8_kernel_available(Utf8Kernel kernel);

// The kernel `is_valid_utf8` uses for texts long enough to profit from it.
Utf8Kernel fastest_utf8_kernel();

// `kernel` must be available.
bool is_valid_utf8_with(Utf8Kernel kernel, std::string_view s);

}  // namespace quorl
