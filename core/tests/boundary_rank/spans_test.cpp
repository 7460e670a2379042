/*
 * Tests how query tokens are located in a text and how good each place is. score_token_spans
 * either searches for the tokens or rates spans supplied by the caller, and combine_token_factors
 * turns the qualities and token weights into one factor and a class. Both rest on word boundaries,
 * which are checked position by position for ASCII text. The last test covers decut_text, which
 * replaces ellipses before scoring. Spans are half-open and count code points, not bytes.
 */
#include "boundary_rank/spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorl::boundary_rank {
namespace {

using Span = std::pair<int64_t, int64_t>;

// Runs the search with no caller spans and base weights. A failure is recorded but does not stop
// the test, and the default score returned then keeps the callers from reading a missing value.
ScoredText score(std::string_view query, std::string_view text) {
  auto r = score_token_spans(prepare_query_tokens(query, {}), text, nullptr, false);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(ScoredText{});
}

TEST(BoundarySpans, BestOccurrenceAndQuality) {
  struct Case {
    std::string_view text;
    std::string_view query;
    std::vector<double> qualities;
    std::vector<TokenSpan> spans;
  };
  // Quality is 1.0 when both ends lie on boundaries; the rows with 0.5 have one end inside a word,
  // and an absent token gets 0.0. A better place beats an earlier one: in "barbar bar" the span is
  // 7 to 10. Among equals the first wins, as with aa in "aaa". A match that starts inside a folded
  // ligature is widened to the whole cluster, so ile in "ﬁle" spans 0 to 3.
  for (const auto& c : std::initializer_list<Case>{
           {"fooBar", "bar", {1.0}, {Span{3, 6}}},
           {"foobar", "bar", {0.5}, {Span{3, 6}}},
           {"HTTPServer", "http server", {1.0, 1.0}, {Span{0, 4}, Span{4, 10}}},
           {"don't", "don", {0.5}, {Span{0, 3}}},
           {"don't", "t", {0.5}, {Span{4, 5}}},
           {"x2", "x", {1.0}, {Span{0, 1}}},
           {"barbar bar", "bar", {1.0}, {Span{7, 10}}},
           {"aaa", "aa", {0.5}, {Span{0, 2}}},
           {"a\x01" "b", "b", {1.0}, {Span{2, 3}}},             // ASCII: a control separates
           {"a\x01" "b \u00E9", "b", {0.5}, {Span{2, 3}}},     // Unicode rules: it does not
           {"Stra\u00DFe", "strasse", {1.0}, {Span{0, 6}}},     // through the folded sharp s
           {"\uFB01le", "ile", {1.0}, {Span{0, 3}}},             // from inside the ligature's fold
           {"abc\u0436\u0437\u0438", "abc", {1.0}, {Span{0, 3}}},  // Latin to Cyrillic
           {"\u00E9t\u00E9 x\u00B2", "x", {1.0}, {Span{4, 5}}},    // letter then superscript digit
           {"caf\u00E9s", "caf\u00E9", {0.5}, {Span{0, 4}}},
           {"r\u00E9sum\u00E9", "absent", {0.0}, {std::nullopt}},
       }) {
    auto r = score(c.query, c.text);
    EXPECT_EQ(r.qualities, c.qualities) << c.text << " / " << c.query;
    EXPECT_EQ(r.spans, c.spans) << c.text << " / " << c.query;
    EXPECT_EQ(r.matched, std::ranges::all_of(c.spans, [](const TokenSpan& s) { return s.has_value(); })) << c.text;
  }
}

TEST(BoundarySpans, FactorAndClass) {
  auto tokens = prepare_query_tokens("Id abc", {});
  // Weights set by hand keep the expected number independent of the weight table.
  tokens[0].weight = 0.9;
  tokens[1].weight = 0.3;
  auto r = combine_token_factors(tokens, {1.0, 0.0}, {Span{0, 1}, std::nullopt}, false);
  // The found token leaves its part at 1, and the missing one with weight 0.3 leaves 1 - 0.3 =
  // 0.7. The root is the geometric mean over two tokens.
  EXPECT_NEAR(r.factor, std::sqrt(0.7), 1e-12);
  EXPECT_EQ(r.match_class, MatchClass::partial);

  auto one = prepare_query_tokens("Id", {});
  // A missing token of weight 0.9 would leave 1 - 0.9 = 0.1, which lies below the floor of 0.12.
  EXPECT_DOUBLE_EQ(combine_token_factors(one, {0.0}, {std::nullopt}, false).factor, 0.12);  // the floor
  EXPECT_EQ(combine_token_factors(one, {0.0}, {std::nullopt}, false).match_class, MatchClass::interior);
  // Same last argument in this line and the next, so it is the quality that separates aligned from
  // partial.
  EXPECT_EQ(combine_token_factors(one, {1.0}, {Span{0, 2}}, true).match_class, MatchClass::aligned);
  EXPECT_EQ(combine_token_factors(one, {0.5}, {Span{0, 2}}, true).match_class, MatchClass::partial);

  auto none = score("", "anything");
  EXPECT_EQ(none.factor, 1.0);
  EXPECT_EQ(none.match_class, MatchClass::partial);
  EXPECT_TRUE(none.matched);

  auto absent = score("foo bar", "nothing here");
  EXPECT_EQ(absent.match_class, MatchClass::interior);
  EXPECT_FALSE(absent.matched);
}

TEST(BoundarySpans, CallerSpansAreCheckedAndRated) {
  struct Case {
    std::string_view text;
    std::string_view query;
    std::vector<TokenSpan> spans;
    bool validate;
    std::string_view error;  // empty: scored
    std::vector<double> qualities;
  };
  // The number of spans and their range are checked even with validation off. Validation adds that
  // the token must occur within the span, so 0 to 7 passes for foo. Without it, 4 to 7 covers bar
  // and still rates 1.0, because just the ends are looked at. "été Foo" has 7 code points in 9
  // bytes, which is why an end at 8 is outside.
  for (const auto& c : std::initializer_list<Case>{
           {"Foo bar", "foo", {Span{0, 3}}, true, "", {1.0}},
           {"Foo bar", "foo", {Span{0, 7}}, true, "", {1.0}},
           {"Foo bar", "foo", {Span{4, 7}}, true, SPAN_NOT_TOKEN, {}},
           {"Foo bar", "foo", {Span{4, 7}}, false, "", {1.0}},
           {"Foo bar", "foo", {Span{1, 3}}, false, "", {0.5}},
           {"Foo bar", "foo", {std::nullopt}, true, "", {0.0}},
           {"Foo bar", "foo", {Span{3, 2}}, false, SPAN_OUTSIDE_TEXT, {}},
           {"Foo bar", "foo", {Span{0, 8}}, false, SPAN_OUTSIDE_TEXT, {}},
           {"Foo bar", "foo", {Span{-1, 3}}, false, SPAN_OUTSIDE_TEXT, {}},
           {"Foo bar", "foo bar", {Span{0, 3}}, false, SPAN_COUNT_MISMATCH, {}},
           {"Foo bar", "foo bar", {Span{0, 3}, Span{9, 10}}, true, SPAN_OUTSIDE_TEXT, {}},
           // Code point offsets in a non-ASCII text.
           {"\u00E9t\u00E9 Foo", "foo", {Span{4, 7}}, true, "", {1.0}},
           {"\u00E9t\u00E9 Foo", "foo", {Span{0, 3}}, true, SPAN_NOT_TOKEN, {}},
           {"\u00E9t\u00E9 Foo", "foo", {Span{4, 8}}, true, SPAN_OUTSIDE_TEXT, {}},
           {"Stra\u00DFe", "strasse", {Span{0, 6}}, true, "", {1.0}},
       }) {
    auto r = score_token_spans(prepare_query_tokens(c.query, {}), c.text, &c.spans, c.validate);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->qualities, c.qualities) << c.text;
      EXPECT_EQ(r->spans, c.spans) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(BoundarySpans, AsciiWordBoundaries) {
  // Every position of each text: 1 marks a boundary.
  struct Case {
    std::string_view text;
    std::string_view marks;
  };
  // An apostrophe joins a word only between letters: "don't" has no inner boundary, while "'tis"
  // has one after the mark and "it'" one before it. In "ABc" the last capital goes with the lower
  // case letter, so the boundary is at 1.
  for (auto [text, marks] : std::initializer_list<Case>{
           {"fooBar", "1001001"},
           {"HTTPServer", "10001000001"},
           {"x2y", "1111"},
           {"don't", "100001"},
           {"'tis", "11001"},
           {"it'", "1011"},
           {"a b", "1111"},
           {"ABc", "1101"},
       }) {
    // A text of n characters has n + 1 positions, both ends included, and the loop below reads a
    // mark for each.
    ASSERT_EQ(marks.size(), text.size() + 1);
    for (size_t p = 0; p <= text.size(); ++p) {
      EXPECT_EQ(is_word_boundary_at(text, p), marks[p] == '1') << text << " at " << p;
    }
  }
}

TEST(BoundarySpans, DecutText) {
  struct Case {
    std::string_view in;
    bool no_spans;
    std::string_view out;
  };
  // An ellipsis takes the character to its left, or the one to its right when the left offers none
  // but a space or the start. With spans it becomes exactly one code point, so caller offsets stay
  // valid. Without spans, touching the start or the end of the text adds one more each, so a lone
  // ellipsis becomes three spaces.
  for (auto [in, no_spans, out] : std::initializer_list<Case>{
           {"\u2026foo bar", true, "fffoo bar"},
           {"\u2026foo bar", false, "ffoo bar"},
           {"foo\u2026", true, "foooo"},
           {"foo\u2026", false, "fooo"},
           {"foo \u2026 bar", true, "foo   bar"},
           {"foo \u2026bar", true, "foo bbar"},
           {"\u2026", true, "   "},
           {"\u2026", false, " "},
           {"a\u2026\u2026b", false, "aaab"},
           {"\u2026\u2026", false, "  "},
           {"\u00E9\u2026", false, "\u00E9\u00E9"},
           {"plain text", true, "plain text"},
       }) {
    EXPECT_EQ(decut_text(in, no_spans), out) << in << (no_spans ? " without spans" : " with spans");
  }
}

}  // namespace
}  // namespace quorl::boundary_rank
