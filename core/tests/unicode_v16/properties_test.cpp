/*
 * Checks the per-character property lookups and the folding and lower-casing of whole strings.
 * Some tests compare chosen code points with literal results; others walk a range and hold two
 * sources against each other, such as ASCII flags against plain comparisons or the mark flag
 * against char_info. hexcp names the code point in a failure message, since many of them cannot be
 * printed.
 */
#include "unicode_v16/properties.h"

#include "unicode_v16/char_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>

namespace quorl::unicode_v16 {
namespace {

std::string hexcp(char32_t c) {
  // The longest code point, U+10FFFF, takes eight characters and a terminator, so the buffer has
  // room to spare. Short values are padded to four digits, as in U+001F.
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(UnicodeProperties, FlagsOfSampleCodePoints) {
  struct Case {
    char32_t c;
    uint16_t flags;
  };
  for (auto [c, flags] : std::initializer_list<Case>{
           {U'A', 0x01B},
           {U'a', 0x017},
           {U'0', 0x102},
           {0x00AA, 0x007},  // lowercase, not case-mapped
           {0x2160, 0x01A},  // a Roman numeral is not alphabetic
           {0x24B6, 0x058},
           {0x0345, 0x094},
           {U' ', WHITE_SPACE},
           {0x001F, WHITE_SPACE},
           {0x0085, WHITE_SPACE},
           {0x00A0, WHITE_SPACE},
           {0x200B, 0},
           {U'_', PUNCT_SYMBOL},
           {U'-', PUNCT_SYMBOL},
           {U'\'', PUNCT_SYMBOL},
           {0x2019, PUNCT_SYMBOL},
           {0x02BC, ALPHABETIC | ALPHANUMERIC},
           {0x00B2, ALPHANUMERIC | DIGIT},
           {0x2155, ALPHANUMERIC},
           {0xD800, 0},
           {0xE0100, MARK},
           {0xE01EF, MARK},
           {0xE01F0, 0},
           {0x10FFFF, 0},
       }) {
    // The whole mask is compared, so an unwanted extra bit fails as well as a missing one.
    EXPECT_EQ(char_property_flags(c), flags) << hexcp(c);
  }
  // One matching bit is enough: 'A' has UPPERCASE but not DIGIT and still passes, while neither
  // bit of the next mask applies to it.
  EXPECT_TRUE(char_property_bits(U'A', UPPERCASE | DIGIT));
  EXPECT_FALSE(char_property_bits(U'A', LOWERCASE | DIGIT));
}

TEST(UnicodeProperties, AsciiAgreesWithTheTable) {
  // ASCII has its own lookup table; it must match the range search.
  for (char32_t c = 0; c < 0x80; ++c) {
    const uint16_t f = char_property_flags(c);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    EXPECT_EQ((f & ALPHABETIC) != 0, letter) << hexcp(c);
    EXPECT_EQ((f & DIGIT) != 0, digit) << hexcp(c);
    // This flag includes 0x1C to 0x1F, which is_white_space leaves out, so the two cannot stand in
    // for each other.
    EXPECT_EQ((f & WHITE_SPACE) != 0, c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) << hexcp(c);
  }
}

TEST(UnicodeProperties, TheCharInfoMarkBitIsTheMarkFlag) {
  size_t marks = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool flag = char_property_bits(c, MARK);
    // ASSERT ends the scan at the first mismatch; EXPECT could print one failure per code point.
    ASSERT_EQ(char_info(c).is_mark(), flag) << hexcp(c);
    marks += flag;
  }
  // Two lookups that both answered false throughout would agree at each step, so a minimum number
  // of marks is required.
  EXPECT_GT(marks, 2000u);
}

TEST(UnicodeProperties, ScriptClasses) {
  struct Case {
    char32_t c;
    uint32_t cls;
  };
  for (auto [c, cls] : std::initializer_list<Case>{
           {U'a', 1},     {0x03B1, 2},  {0x0434, 3},  {0x4E00, 31}, {0x3042, 29}, {0x30A2, 30},
           {0xAC00, 24},  {0x0E01, 19}, {U'7', 0},    {0x00B5, 0},  {0x2C2E, 1},  {0x2C5E, 1},
           {0x30FC, 29},  {0x00AA, 0},  {0x00BA, 0},  {0x17000, 0}, {0x3006, 31}, {0x3007, 0},
           {0x2F800, 31}, {0x20000, 31}, {0x0700, 0},
       }) {
    EXPECT_EQ(char_class_value(c), cls) << hexcp(c);
  }
}

TEST(UnicodeProperties, FullCaseFolding) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : std::initializer_list<Case>{
           {"\u0130", "i\u0307"},
           {"\u1E9E", "ss"},
           {"\u00DF", "ss"},
           {"\u03A3", "\u03C3"},
           {"Hello, World 42", "hello, world 42"},
           {"\uFB03", "ffi"},
           {"Stra\u00DFe", "strasse"},
           {"\u00AA", "\u00AA"},
           {"", ""},
           {"a\xFF" "b", "a\uFFFD" "b"},
       }) {
    EXPECT_EQ(casefold_full(in), want) << in;
  }
  // An empty result means that the character folds to itself, so a caller must then keep the
  // original. A folding can also be longer than its source: U+1F88 gives two characters.
  EXPECT_EQ(case_fold_of(U'a'), "");
  EXPECT_EQ(case_fold_of(0x1F88), "\u1F00\u03B9");
}

// Lower case differs from folding wherever folding goes further.
TEST(UnicodeProperties, FullLowerCaseWithoutContext) {
  struct Case {
    std::string_view in, want;
  };
  // Several inputs also appear in the folding test with another result: U+1E9E lowers to U+00DF
  // but folds to "ss".
  for (auto [in, want] : std::initializer_list<Case>{
           {"\u0130", "i\u0307"},
           {"\u1E9E", "\u00DF"},
           {"Stra\u00DFe", "stra\u00DFe"},
           {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},  // no final sigma without context
           {"\u00B5\u017F\uFB03", "\u00B5\u017F\uFB03"},
           {"\u13A0\uAB70", "\uAB70\uAB70"},  // Cherokee folds to the capitals, lowers to the small letters
           {"\u2126\u212A\u1F88", "\u03C9k\u1F80"},
           {"\u0410\u0411 Ab", "\u0430\u0431 ab"},
           {"a\xFF" "B", "a\uFFFD" "b"},
       }) {
    EXPECT_EQ(lower_case_full(in), want) << in;
  }
  // As with case_fold_of, an empty result stands for no change.
  EXPECT_EQ(lower_case_of(U'a'), "");
}

}  // namespace
}  // namespace quorl::unicode_v16
