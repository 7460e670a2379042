/*
 * Runs a predicate over the whole code space and compares the ranges found with a literal list, so
 * that an extra member in a table fails as surely as a missing one.
 */
#include "unicode_v16/tables.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quorl::unicode_v16 {
namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// Every code point for which `pred` holds, as inclusive ranges.
template <class Pred>
Ranges ranges_of(Pred pred) {
  Ranges out;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!pred(c)) continue;
    // Code points arrive in ascending order, so only the last range can grow: 0x600 opens {0x600,
    // 0x600} and 0x601 to 0x605 stretch it to {0x600, 0x605}. The lists below must therefore hold
    // sorted ranges that do not touch, or the comparison fails.
    if (!out.empty() && out.back().second + 1 == c)
      out.back().second = c;
    else
      out.emplace_back(c, c);
  }
  return out;
}

TEST(UnicodeTables, InvisibleFormatSetIsExactlyCfWithTheSeparators) {
  Ranges want = {{0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
                 {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
                 {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
                 {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
                 {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
                 {0xE0020, 0xE007F}};
  EXPECT_EQ(ranges_of(is_invisible_format_char), want);
}

TEST(UnicodeTables, WhiteSpaceIsExactlyTheProperty) {
  Ranges want = {{0x9, 0xD},       {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
                 {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
  EXPECT_EQ(ranges_of(is_white_space), want);
}

}  // namespace
}  // namespace quorl::unicode_v16
