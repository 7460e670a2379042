#pragma once
// Finding a short byte string in a long text: the probes adapters run over
// every raw line before deciding whether to parse it. glibc's memmem is slow
// on the long lines of tool output; here candidates are found 32 bytes at a
// time from the needle's first, second and last bytes and then compared.

#include <cstddef>
#include <string_view>

namespace quorl {

// Offset of the first occurrence of `needle` in `hay` at or after `from`,
// or std::string_view::npos. An empty needle is found at `from` (when
// `from` <= hay.size()).
size_t find_bytes(std::string_view hay, std::string_view needle, size_t from = 0);

// Whether `hay` holds `needle`.
inline bool contains_bytes(std::string_view hay, std::string_view needle) {
  return find_bytes(hay, needle) != std::string_view::npos;
}

}  // namespace quorl
