#include "unicode_v16/tables.h"

#include <algorithm>
#include <iterator>

namespace quorl::unicode_v16 {

namespace {

// Inclusive code point range; the tables are sorted and non-overlapping.
struct Range {
  char32_t lo, hi;
};

constexpr Range WHITE_SPACE[] = {
#include "unicode_v16/white_space.inc"
};

constexpr Range INVISIBLE_FORMAT[] = {
#include "unicode_v16/invisible_format.inc"
};

template <size_t N>
constexpr bool in_table(const Range (&table)[N], char32_t c) {
  // Most text never reaches the first range; skip the search for it.
  if (c < table[0].lo) return false;
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return c <= std::prev(it)->hi;
}

}  // namespace

bool is_white_space(char32_t c) { return in_table(WHITE_SPACE, c); }
bool is_invisible_format_char(char32_t c) { return in_table(INVISIBLE_FORMAT, c); }

}  // namespace quorl::unicode_v16
