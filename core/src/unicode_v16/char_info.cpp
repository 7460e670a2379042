/*
 * Finds a code point's packed properties through two table stages, letting equal blocks share
 * storage; values above U+10FFFF get zero bits.
 */
#include "unicode_v16/char_info.h"

#include <cstddef>

namespace quorl::unicode_v16 {
namespace {
#include "unicode_v16/char_info.inc"
}  // namespace

CharInfo char_info(char32_t c) {
  if (c > 0x10FFFF) return CharInfo{0};
  const size_t block = CHAR_INFO_STAGE1[c >> CHAR_INFO_SHIFT];
  const size_t mask = (size_t{1} << CHAR_INFO_SHIFT) - 1;
  return CharInfo{CHAR_INFO_VALUES[CHAR_INFO_STAGE2[(block << CHAR_INFO_SHIFT) | (c & mask)]]};
}

}  // namespace quorl::unicode_v16
