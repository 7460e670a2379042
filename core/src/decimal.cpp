/*
 * Turns plain decimal text into a 128-bit unsigned number.
 */
#include "decimal.h"

namespace quorl {

std::optional<unsigned __int128> parse_plus_decimal(std::string_view s, unsigned __int128 max) {
  // Only one plus is dropped: "+" becomes empty and "++1" stops at the second sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace quorl
