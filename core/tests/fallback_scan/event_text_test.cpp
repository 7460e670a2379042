/*
 * Checks the text layer below matching: reading loosely typed JSON fields, rendering an event as
 * one text, folding characters, and finding tokens and phrases in the result. Rendering fixes the
 * text and the character offset at which the output starts, and the searches report their spans in
 * characters too, so the two can be compared directly. find_ascii_ci is the exception, since it
 * works on bytes and is checked against a plain loop.
 */
#include "fallback_scan/event_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>

#include "fallback_scan/event_view_fixture.h"

namespace quorl::fallback_scan {
namespace {


// A value of the wrong type reads as absent and is never converted. For timestamps this covers the
// string "1", the whole number 1.7e12 because it is written with an exponent, and
// 9223372036854775808, which is one more than int64_t can hold.
TEST(FallbackScanEventText, LenientReadersTakeOnlyTheirTypeAndReadAbsentOtherwise) {
  json::Parser p;
  auto doc = p.parse(R"([123, -5, 1.7e12, "1", null, 9223372036854775808, "t", 4, true, "false"])");
  ASSERT_TRUE(doc);
  std::vector<json::View> v(doc->elements().begin(), doc->elements().end());
  EXPECT_EQ(read_lenient_ts(v[0]), 123);
  EXPECT_EQ(read_lenient_ts(v[1]), -5);
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(read_lenient_ts(v[i]), std::nullopt) << i;
  EXPECT_EQ(read_lenient_text(v[6]), "t");
  EXPECT_EQ(read_lenient_text(v[7]), std::nullopt);
  EXPECT_EQ(read_lenient_ok(v[8]), true);
  EXPECT_EQ(read_lenient_ok(v[9]), std::nullopt);
}

// Input is trimmed on both sides, but output keeps its front: "Read: a.txt" is 11 characters, the
// line break is one more, so " ok" starts at 12 and the text ends at 15. The whole text is trimmed
// at the front only when there is an output part. That is why " [failed]: in" keeps its space
// while "[failed]\nout" loses it and its output starts at 9.
TEST(FallbackScanEventText, RenderingBuildsHeadInputAndTrimmedOutputWithCharacterOffsets) {
  struct Case {
    const char* label;
    EventView event;
    std::string_view text;
    bool has_output;
    uint64_t output_start;
    uint64_t text_chars;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"tool with output", event_view("tool", "Read", " a.txt ", " ok\n"), "Read: a.txt\n ok", true, 12, 15},
           {"failed subagent, blank name", event_view("subagent_start", "  ", std::nullopt, std::nullopt, false),
            "subagent [failed]", false, 0, 0},
           {"subagent result with name", event_view("subagent_result", " helper ", "x", std::nullopt),
            "subagent result helper: x", false, 0, 0},
           {"subagent result without name", event_view("subagent_result", std::nullopt, std::nullopt, ""),
            "subagent result", false, 0, 0},
           {"failed tool without name keeps the leading space", event_view("tool", "", "in", std::nullopt, false),
            " [failed]: in", false, 0, 0},
           {"leading space of failed head is trimmed with output", event_view(std::nullopt, "", "", "out", false),
            "[failed]\nout", true, 9, 12},
           {"output only: front trim moves the start", event_view("tool", std::nullopt, std::nullopt, "  out  "), "out",
            true, 0, 3},
           {"all absent", event_view(std::nullopt, std::nullopt, std::nullopt, ""), "", false, 0, 0},
           {"white-space output leaves no output part", event_view("tool", "n", std::nullopt, " \n "), "n", false, 2,
            1},
           {"characters, not bytes", event_view("tool", "é", std::nullopt, "x"), "é\nx", true, 2, 3},
       }) {
    auto r = render_event_text(c.event);
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->text, c.text) << c.label;
    EXPECT_EQ(r->has_output, c.has_output) << c.label;
    // The offsets are compared only where an output part exists; the numbers in the other rows are
    // not checked.
    if (c.has_output) {
      EXPECT_EQ(r->output_start, c.output_start) << c.label;
      EXPECT_EQ(r->text_chars, c.text_chars) << c.label;
    }
    EXPECT_FALSE(r->has_unicode_space) << c.label;
  }
}

TEST(FallbackScanEventText, ControlRendersNothingAndNonAsciiSpaceIsFlagged) {
  EXPECT_FALSE(render_event_text(event_view("control", "Bash", "ls", "x")));
  // Kinds are compared with case, so "Control" is rendered like an ordinary event.
  EXPECT_TRUE(render_event_text(event_view("Control", "Bash", "ls", "x")));
  for (std::string_view s : {"a\u00a0b", "\u3000", "x\u2028", "\u0085"}) {
    EXPECT_TRUE(render_event_text(event_view("tool", std::nullopt, std::nullopt, s))->has_unicode_space) << s;
    // White space in the kind alone is enough to raise the flag, even when name, input and output
    // are absent.
    EXPECT_TRUE(render_event_text(event_view(s, std::nullopt, std::nullopt, std::nullopt))->has_unicode_space) << s;
  }
  // ASCII white space such as tab and carriage return does not raise the flag, nor do other
  // non-ASCII characters such as é or the middle dot.
  EXPECT_FALSE(render_event_text(event_view("tool", "a\tb\r", "é", "\u00b7"))->has_unicode_space);
}

TEST(FallbackScanEventText, FoldingMapsSpecialLettersAndMarksOtherAlphanumericsAsWords) {
  struct Case {
    char32_t c;
    // The pair is the folded character and whether it belongs to a word. UNFOLDED with true, as
    // for é, cannot match a token letter but still breaks a phrase; UNFOLDED with false is a
    // separator that a phrase may skip.
    FoldedChar want;
  };
  for (auto [c, want] : std::initializer_list<Case>{{U'A', {'a', true}},
                                                      {U'z', {'z', true}},
                                                      {U'7', {'7', true}},
                                                      {U'-', {UNFOLDED, false}},
                                                      {U' ', {UNFOLDED, false}},
                                                      {0x130, {'i', true}},
                                                      {0x131, {'i', true}},
                                                      {0x17F, {'s', true}},
                                                      {0x212A, {'k', true}},
                                                      {0xE9, {UNFOLDED, true}},
                                                      {0x4E2D, {UNFOLDED, true}},
                                                      {0x0663, {UNFOLDED, true}},
                                                      {0x2026, {UNFOLDED, false}},
                                                      {0xB7, {UNFOLDED, false}}}) {
    // The cast is needed for printing, as C++20 deletes the stream operator for char32_t on narrow
    // streams.
    EXPECT_EQ(fold_char(c), want) << uint32_t(c);
  }
}

// The expected values are the count, whether the token was found, and the start and end of the
// first occurrence. "aa" in "aaaa" counts 2 and not 3, because the search goes on after the end of
// a match. In "é NET net" the first match is 2 to 5, although é takes two bytes. Unlike a phrase,
// a single token does not reach across a separator, so "ab" is not found in "a-b".
TEST(FallbackScanEventText, TokenCountsAreNonOverlappingCaseFoldedAndInCharacters) {
  struct Case {
    std::string_view needle, text;
    // Stops the count at the first occurrence, so "aaaa" gives 1 with the same span.
    bool first_only;
    TokenOccurrences want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"aa", "aaaa", false, {2, true, 0, 2}},
           {"aa", "aaaa", true, {1, true, 0, 2}},
           {"ssh", "\u017fsh", false, {1, true, 0, 3}},
           {"net", "é NET net", false, {2, true, 2, 5}},
           {"kelvin", "\u212aelvin", false, {1, true, 0, 6}},
           {"abc", "xyz", false, {0, false, 0, 0}},
           {"ab", "a-b", false, {0, false, 0, 0}},
           {"e", "é", false, {0, false, 0, 0}},
       }) {
    EXPECT_EQ(count_token_occurrences(c.needle, c.text, c.first_only), c.want) << c.needle << " in " << c.text;
  }
}

TEST(FallbackScanEventText, CaseInsensitiveFindAgreesWithAPlainSearchOnRandomText) {
  // The vector path must find exactly what a byte-by-byte search finds,
  // including matches that straddle its 16-byte blocks and the tail.
  std::mt19937 rng(7);
  // So few characters make matches and near misses frequent, and \x80 stands for a byte outside
  // ASCII that must not be folded.
  const std::string alphabet = "aAbB1-\x80z";
  for (int round = 0; round < 2000; ++round) {
    std::string hay(rng() % 70, ' ');
    for (char& ch : hay) ch = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 4, ' ');
    // Needles hold no upper-case letters, since both the loop below and the function fold only the
    // searched text.
    for (char& ch : needle) ch = "ab1-z"[rng() % 5];
    // The start may equal the size, which leaves nothing to search and must give npos.
    size_t from = hay.empty() ? 0 : rng() % (hay.size() + 1);
    size_t want = std::string_view::npos;
    // Adding on the left avoids the unsigned wrap that hay.size() - needle.size() would have when
    // the needle is longer than the text.
    for (size_t i = from; i + needle.size() <= hay.size() && want == std::string_view::npos; ++i) {
      bool eq = true;
      for (size_t k = 0; k < needle.size(); ++k) {
        char h = hay[i + k];
        if (h >= 'A' && h <= 'Z') h = char(h + 32);
        eq = eq && h == needle[k];
      }
      if (eq) want = i;
    }
    ASSERT_EQ(find_ascii_ci(hay, needle, from), want) << hay << " / " << needle << " from " << from;
  }
}

// Tokens may touch or be parted by any run of separators, but a letter between them, even one
// outside ASCII, ends the attempt. In "foo · …bar" the four characters between the tokens put bar
// at 7 to 10, counted in characters. The result holds the span of each token and then the span of
// the whole phrase.
TEST(FallbackScanEventText, PhraseOccurrencesSkipSeparatorsButNotNonAsciiLetters) {
  const std::vector<std::string> foo_bar{"foo", "bar"};
  struct Case {
    std::string_view text;
    // Lowest character offset at which a match may start: from 1 the first "foo bar" is passed
    // over and the one at 8 is found. An offset past the end finds nothing.
    uint64_t from;
    std::optional<PhraseOccurrence> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"foobar", 0, PhraseOccurrence{{{0, 3}, {3, 6}}, 0, 6}},
           {"foo-bar", 0, PhraseOccurrence{{{0, 3}, {4, 7}}, 0, 7}},
           {"x FOO, bar", 0, PhraseOccurrence{{{2, 5}, {7, 10}}, 2, 10}},
           {"foo \u00b7 \u2026bar", 0, PhraseOccurrence{{{0, 3}, {7, 10}}, 0, 10}},
           {"foo é bar", 0, std::nullopt},
           {"fooébar", 0, std::nullopt},
           {"foo bar foo bar", 1, PhraseOccurrence{{{8, 11}, {12, 15}}, 8, 15}},
           {"foo bar", 8, std::nullopt},
           {"foo", 0, std::nullopt},
       }) {
    EXPECT_EQ(find_phrase_occurrence(fold_text(c.text), foo_bar, c.from), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quorl::fallback_scan
