#include "text.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(Text, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string_view in, want;
    uint64_t chars;
    bool valid;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"abc", "abc", 3, true},
           {"h\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "h\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", 4, true},
           {"\xef\xbf\xbd", "\xef\xbf\xbd", 1, true},
           {"a\xff" "b", "a\xef\xbf\xbd" "b", 3, false},
           {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", 2, false},          // overlong lead
           {"\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3, false},
           {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3, false},  // surrogate
           {"\xf0\x9f\x98" "x", "\xef\xbf\xbd" "x", 2, false},          // truncated, one replacement
           {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4, false},
           {"\xe6\x97", "\xef\xbf\xbd", 1, false},
       }) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
    EXPECT_EQ(char_count(c.in), c.chars) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
}

// The validator skips ASCII a word at a time: every sequence, good or bad,
// must be judged the same at every offset within and across those words,
// and a sequence cut short by the end of the text is ill-formed.
TEST(Text, ValidatesSequencesAtEveryOffset) {
  struct Case {
    std::string_view seq;
    bool valid;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"\xc3\xa9", true},
           {"\xe2\x80\xa6", true},
           {"\xf0\x9f\x98\x80", true},
           {"\xff", false},
           {"\xc3", false},
           {"\xe2\x80", false},
           {"\xe2\x80x", false},
           {"\xed\xbf\xbf", false},
           {"\xf0\x8f\xbf\xbf", false},
       }) {
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {0, 1, 9}) {
        std::string text = std::string(before, 'a') + std::string(c.seq) + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " " << after << " " << c.seq;
      }
    }
  }
}

// Long texts are counted by blocks of 16 bytes whose per-lane tallies are
// summed every 255 blocks: characters of every length, texts ending on and
// off those steps, one ill-formed byte counting once.
TEST(Text, CountsTheCharactersOfLongTexts) {
  constexpr std::string_view PIECES[] = {"a", "\xc3\xa9", "\xe2\x80\xa6", "\xf0\x9f\x98\x80"};
  for (size_t chars : {15u, 16u, 17u, 1000u, 4079u, 4080u, 4081u, 9000u}) {
    std::string text;
    for (size_t i = 0; i < chars; ++i) text += PIECES[(i * 7 + i / 3) % std::size(PIECES)];
    EXPECT_EQ(char_count(text), chars) << chars;
    EXPECT_EQ(char_count(text + "\xff"), chars + 1) << chars;
    // Every lane of every block counts: the tallies must not wrap.
    EXPECT_EQ(char_count(std::string(chars * 2, 'a')), chars * 2) << chars;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, both, start;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"  a b \t\n", "a b", "a b \t\n"},
           {"\xe3\x80\x80x\xc2\x85", "x", "x\xc2\x85"},        // U+3000, U+0085
           {"\xc2\xa0x\xe2\x80\xaf", "x", "x\xe2\x80\xaf"},    // U+00A0, U+202F
           {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // ZWSP is not
           {"x \x85", "x \x85", "x \x85"},                     // a lone byte is no U+0085
           {" \xc2", "\xc2", "\xc2"},
           {" \t ", "", ""},
           {"", "", ""},
       }) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start_white_space(c.in), c.start) << c.in;
  }
}

TEST(Text, AsciiCaseFoldsOnlyLatinLetters) {
  EXPECT_TRUE(eq_ignore_ascii_case("CoNtInUe", "continue"));
  EXPECT_FALSE(eq_ignore_ascii_case("continue\xc3\x89", "continue\xc3\xa9"));
  EXPECT_FALSE(eq_ignore_ascii_case("@", "`"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("CONTROL_arm", "control_"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("ctl", "control_"));
  EXPECT_EQ(ascii_lower("AbZ\xc3\x89"), "abz\xc3\x89");
  EXPECT_EQ(prefix_bytes_for_chars("h\xc3\xa9llo", 2), 3u);
  EXPECT_EQ(prefix_bytes_for_chars("ab", 5), 2u);
}

TEST(Text, Utf8HeadNeverEndsInsideACharacter) {
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view head;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"abc", 3, "abc"},
           {"abcd", 3, "abc"},
           {"ab\xc3\xa9", 3, "ab"},        // the cut would split the two-byte character
           {"a\xe2\x80\xa6z", 3, "a"},     // or a three-byte one
           {"a\xe2\x80\xa6z", 4, "a\xe2\x80\xa6"},
           {"\xc3\xa9", 1, ""},
           {"", 80, ""},
       }) {
    EXPECT_EQ(utf8_head(c.text, c.max), c.head) << c.text << " " << c.max;
  }
}

}  // namespace
}  // namespace quorl
