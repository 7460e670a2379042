#pragma once
// Unicode 16.0 extended grapheme clusters (UAX #29, rules GB1 to GB999
// including the conjunct rule GB9c).

#include <cstddef>
#include <string_view>

namespace quorl::unicode_v16 {

// Byte offset just past the extended grapheme cluster that starts at byte
// `start` (a code point boundary below `text.size()`). Ill-formed UTF-8 is
// read as U+FFFD, one cluster per maximal ill-formed subpart.
size_t grapheme_end(std::string_view text, size_t start);

// Calls `f(cluster)` with each extended grapheme cluster of `text`, in order.
template <class F>
void for_each_grapheme(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = grapheme_end(text, i);
    f(text.substr(i, end - i));
    i = end;
  }
}

}  // namespace quorl::unicode_v16
