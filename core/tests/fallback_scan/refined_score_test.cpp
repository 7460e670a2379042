/*
 * Checks the exact score of a match, which is worked out from the snippet a reader would be shown.
 * build_event_snippet cuts windows around the matched tokens, refine_event_score rates the
 * occurrences, spread and word boundaries and applies the event's age, and round_refined_score
 * turns the product into a lower and an upper value. When no snippet can be built there is no
 * refined score either. Query and rendered prepare the two inputs, the query once and the event
 * for each case.
 */
#include "fallback_scan/refined_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

namespace quorl::fallback_scan {
namespace {

constexpr ScoreContract CONTRACT{14, 0.4, 0.55, 0.45, 0.12};
constexpr double NOW = 1.7e12;

// q.prepared points at the member prepared of the same object, so a Query must stay where it was
// built: a copy's q would still point into the first one. This is why the cases below hold it by
// reference.
struct Query {
  std::vector<std::string> tokens;
  std::vector<boundary_rank::WeightedQueryToken> prepared;
  RefineQuery q;

  explicit Query(std::string text, std::vector<std::string> toks) : tokens(std::move(toks)) {
    prepared = boundary_rank::prepare_query_tokens(text, {});
    q.phrase_tokens = tokens;
    q.all_terms_tokens = tokens;
    // The query length is the sum of the tokens without separators, so "foo bar" counts 6. It is
    // the numerator when the spread of a match is rated.
    for (const auto& t : tokens) q.query_length += t.size();
    q.prepared = &prepared;
    q.now_ms = NOW;
    q.contract = CONTRACT;
  }
};

RenderedEvent rendered(std::optional<std::string_view> name, std::optional<std::string_view> output) {
  EventView e;
  e.kind = "tool";
  e.name = name;
  e.output = output;
  // The result can be dereferenced because the kind is "tool"; an event of kind "control" would
  // render nothing.
  return *render_event_text(e);
}

std::string rep(char c, size_t n) { return std::string(n, c); }

TEST(FallbackScanRefinedScore, RoundingCollapsesUnlessWithinToleranceOfHalfWay) {
  struct Case {
    double x, lower, upper;
  };
  for (auto [x, lower, upper] : std::initializer_list<Case>{{1234.5, 0.1234, 0.1235},
                                                            {1234.4, 0.1234, 0.1234},
                                                            {1234.6, 0.1235, 0.1235},
                                                            {1234.5000009, 0.1234, 0.1235},
                                                            {1234.500002, 0.1235, 0.1235},
                                                            {2200.0000000000005, 0.22, 0.22},
                                                            {-3, 0, 0},
                                                            {10000.5, 1, 1}}) {
    auto [lo, up] = round_refined_score(x);
    EXPECT_EQ(lo, lower) << x;
    EXPECT_EQ(up, upper) << x;
  }
  // The built-in contract with every factor 1 lands just above 2200.
  EXPECT_EQ(0.55 * ((0.4 * (recency_factor(NOW, int64_t(NOW), 14) * 1.0)) * 1.0) * 10000, 2200.0000000000005);
  // An event later than now gets factor 1, never more.
  EXPECT_EQ(recency_factor(NOW, int64_t(NOW) + 5000, 14), 1);
  EXPECT_DOUBLE_EQ(recency_factor(NOW, int64_t(NOW) - 14 * 86400000LL, 14), 0.5);
}

// The window takes up to 80 characters on each side of the match. A match at 80 therefore reaches
// the start of the text, while one at 81 loses a character and gets the ellipsis. The last three
// rows give no snippet at all, which keeps the caller from scoring a text it cannot reproduce.
TEST(FallbackScanRefinedScore, PhraseSnippetWindowsAroundTheFirstOccurrence) {
  Query foo("foo", {"foo"});
  Query foobar("foobar", {"foobar"});
  struct Case {
    const char* label;
    const Query& query;
    RenderedEvent event;
    std::optional<std::string> want;
  };
  // The match ends the text of 1000 characters, so nothing follows it. In an output part the
  // window then grows backwards to its full 80 + 6 + 80 = 166 characters and starts at 834;
  // without output it would keep only what lies within 80.
  const std::string long_output = rep('x', 994) + "foobar";
  for (const Case& c : std::initializer_list<Case>{
           {"no output, match at 80: no cut", foo, rendered(rep('a', 80) + "foo", std::nullopt),
            rep('a', 80) + "foo"},
           {"no output, match at 81: cut", foo, rendered(rep('a', 81) + "foo", std::nullopt),
            "\u2026" + rep('a', 80) + "foo"},
           {"no output: the window is not extended", foo, rendered("foo" + rep('b', 497), std::nullopt),
            "foo" + rep('b', 80) + "\u2026"},
           {"output part: the window is extended to 166", foobar, rendered(std::nullopt, long_output),
            "\u2026" + long_output.substr(834)},
           {"output after a name is always cut", foo, rendered("Bash", "foo"), "\u2026foo"},
           {"match before the output joins the collapsed output", foo, rendered("run foo", "  line one\n\n two "),
            "\u2026foo \u00b7 line one two"},
           {"white space collapsed around the match", foo, rendered(std::nullopt, "a \n\t foo  b"), "a foo b"},
           {"a character outside the snippet alphabet", foo, rendered("foo \u00e9", std::nullopt), std::nullopt},
           {"non-ASCII white space", foo, rendered("foo\u00a0", std::nullopt), std::nullopt},
           {"no occurrence", foo, rendered("bar", std::nullopt), std::nullopt},
       }) {
    EXPECT_EQ(build_event_snippet(c.query.q, c.event, false), c.want) << c.label;
  }
}

// The text has 208 characters, with foo at 0 and bar at 205. The first window ends at 83 and the
// second starts at 125, so they do not meet and are joined by a space with a cut mark on each
// inner side.
TEST(FallbackScanRefinedScore, AllTermsSnippetJoinsSeparateWindowsAndPaysForTheirCuts) {
  Query q("foo bar", {"foo", "bar"});
  RenderedEvent ev = rendered("foo " + rep('x', 200) + " bar", std::nullopt);
  const std::string piece1 = "foo " + rep('x', 79) + "\u2026";
  const std::string piece2 = "\u2026" + rep('x', 79) + " bar";
  EXPECT_EQ(build_event_snippet(q.q, ev, true), piece1 + " " + piece2);
  // 169 characters from foo to bar, plus 80 for each of the two cuts.
  const double term = 1.0 * (std::min(6.0 / (169 + 160), 1.0) * 0.5 + 0.5);
  auto got = refine_event_score(q.q, ev, int64_t(NOW), true);
  ASSERT_TRUE(got);
  // The term is about 0.5 * 6 / 329 + 0.5 = 0.509, so the score is near 0.112. The product is
  // grouped as in the scoring code, because another order could change the last bits.
  EXPECT_EQ(*got, round_refined_score(0.55 * ((0.4 * (1.0 * term)) * 1.0) * 10000));

  // Close tokens share one window and need no cut.
  EXPECT_EQ(build_event_snippet(q.q, rendered("bar then foo", std::nullopt), true), "bar then foo");
  // An all-terms snippet needs every token, so one missing token gives none.
  EXPECT_FALSE(build_event_snippet(q.q, rendered("foo alone", std::nullopt), true));
}

// With the base 0.22 the rows give 0.22 * 0.5 = 0.11 and 0.22 * 0.75 = 0.165, and one half-life of
// age turns 0.11 into 0.055. Exact comparison works because the scores are already rounded to four
// decimals.
TEST(FallbackScanRefinedScore, ScoresFollowOccurrencesBoundariesAndAge) {
  Query foo("foo", {"foo"});
  struct Case {
    const char* label;
    RenderedEvent event;
    int64_t age_ms;
    std::optional<std::pair<double, double>> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           // One occurrence: phrase factor 0.5; two: 0.75; both on word boundaries.
           {"one occurrence", rendered("foo", std::nullopt), 0, std::pair{0.11, 0.11}},
           {"two occurrences", rendered("foo foo", std::nullopt), 0, std::pair{0.165, 0.165}},
           {"fourteen days older", rendered("foo", std::nullopt), 14 * 86400000LL, std::pair{0.055, 0.055}},
           {"no snippet", rendered("foo\u00a0", std::nullopt), 0, std::nullopt},
       }) {
    EXPECT_EQ(refine_event_score(foo.q, c.event, int64_t(NOW) - c.age_ms, false), c.want) << c.label;
  }
  // Inside a word the boundary factor drops, and so does the score.
  auto inner = refine_event_score(foo.q, rendered("xfoox", std::nullopt), int64_t(NOW), false);
  ASSERT_TRUE(inner);
  EXPECT_LT(inner->second, 0.11);
}

// collapse_whitespace also drops white space at both ends, and gives no result for white space
// outside ASCII instead of leaving it in place. char_range takes a half-open range of characters:
// start and end may both equal the length, which gives an empty text, but an end past the length
// or before the start gives no result.
TEST(FallbackScanRefinedScore, TextHelpersCountCharacters) {
  EXPECT_EQ(collapse_whitespace("  a\t\nb \v c  "), "a b c");
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(collapse_whitespace("a\u3000b"), std::nullopt);
  EXPECT_EQ(char_range("a\u00e9cd", 1, 3), "\u00e9c");
  EXPECT_EQ(char_range("abc", 3, 3), "");
  EXPECT_EQ(char_range("abc", 2, 4), std::nullopt);
  EXPECT_EQ(char_range("abc", 2, 1), std::nullopt);
}

}  // namespace
}  // namespace quorl::fallback_scan
