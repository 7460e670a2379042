/*
 * Checks that the scoring routes agree with each other and that a failure stays where it belongs.
 * A request goes through score_boundary_batch, which refuses an unsupported protocol as a whole
 * but reports a bad item in that item's own slot of the results. Single items go through
 * score_boundary_item with tokens prepared beforehand; its third argument selects the compact
 * result and its fourth the rewriting of ellipses. A result is a variant of full score, compact
 * score or failure, so the alternative it holds matters as much as the values inside.
 */
#include "boundary_rank/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorl::boundary_rank {
namespace {

using Span = std::pair<int64_t, int64_t>;

// Sets protocol 2, which the scorer accepts, so a test varies just what it is about. The stats and
// decut fields keep their defaults, meaning base token weights and no rewriting of ellipses.
BatchRequest request_of(std::string query, std::vector<BatchItem> items, bool compact) {
  BatchRequest r;
  r.protocol = 2;
  r.query = std::move(query);
  r.compact = compact;
  r.items = std::move(items);
  return r;
}

TEST(BoundaryBatch, OnlyProtocolTwoIsScored) {
  // Tries both neighbours of 2 as well as 0. The item list is empty, so the refusal has to come
  // from the protocol number and not from an item.
  for (uint32_t protocol : {0u, 1u, 3u}) {
    BatchRequest r = request_of("abc", {}, false);
    r.protocol = protocol;
    auto response = score_boundary_batch(r);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message, UNSUPPORTED_PROTOCOL);
  }
  auto ok = score_boundary_batch(request_of("abc", {}, false));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->protocol, 2u);
  EXPECT_TRUE(ok->results.empty());
}

// Compact scoring takes its own paths (bytes, the byte index, the folded text)
// but must give the factor and class of the full scoring.
TEST(BoundaryBatch, CompactAgreesWithFullScoring) {
  const std::vector<std::string> queries = {
      "bar",        "http server", "Id api",     "strasse",  "ile",        "caf\u00E9",  "x 2",
      "s",          "ss",          "don t",      "\u4E00",  "foo bar baz", "",          "k",
      "i",          "abc \u0436",  "e",          "ffi",      "au",
  };
  const std::vector<std::string> texts = {
      "fooBar HTTPServer api",
      "the Id of the api_key",
      "Stra\u00DFe und strasse",
      "\uFB01le and file",
      "caf\u00E9s and cafe\u0301 here",
      "x2 and \u00E9t\u00E9 x\u00B2",
      "don't stop, don\u2019t stop",
      "\u4E00\u4E8C\u4E09 abc",
      "abc\u0436\u0437\u0438 \u0436",
      "\u212Aelvin k and K",                // U+212A folds to k
      "I\u0307 and \u0130stanbul i",         // U+0130 folds to i and a mark
      "e\u0301 \u00E9 e",
      "caf\u00E9 bar baz foo",
      "\u00C4\u00DCu AU au",
      "plain ascii text with foo and bar",
      "",
      "\U0001F44D\U0001F3FD api \U0001F468\u200D\U0001F469",
      "\uFFFD bar",
  };
  for (const auto& query : queries) {
    // Tokens depend on the query alone, so one preparation serves all the texts. The empty query
    // yields no tokens and covers scoring with nothing to look for.
    const auto tokens = prepare_query_tokens(query, {});
    for (const auto& text : texts) {
      for (int variant = 0; variant < 3; ++variant) {
        // Variant 0 lets the scorer find the spans, variant 1 hands them over unchecked and
        // variant 2 has them checked.
        BatchItem item{text, std::nullopt, true};
        if (variant > 0) {
          // Spans from the full scoring, given back unvalidated and validated.
          auto full = score_token_spans(tokens, text, nullptr, false);
          ASSERT_TRUE(full.has_value());
          item.spans = full->spans;
          item.validate_spans = variant == 2;
        }
        const BoundaryScore full = score_boundary_item(tokens, item, false, false);
        const BoundaryScore compact = score_boundary_item(tokens, item, true, false);
        // Spans that the scorer found itself must also pass its validation, so a FailedScore in
        // variant 2 would mean that search and check disagree. The assertion has to precede
        // std::get, which throws when the variant holds another type.
        ASSERT_TRUE(std::holds_alternative<ScoredText>(full)) << query << " / " << text;
        ASSERT_TRUE(std::holds_alternative<CompactScore>(compact)) << query << " / " << text;
        const auto& f = std::get<ScoredText>(full);
        const auto& c = std::get<CompactScore>(compact);
        // The doubles are compared without a tolerance, so both paths must arrive at results that
        // are equal to the last bit.
        EXPECT_EQ(c.factor, f.factor) << query << " / " << text << " variant " << variant;
        EXPECT_EQ(c.match_class, f.match_class) << query << " / " << text << " variant " << variant;
      }
    }
  }
}

TEST(BoundaryBatch, CompactFindsMatchesThroughFolding) {
  // strasse against Straße: the key bytes come from the fold, the folded
  // text finds the whole word.
  const auto tokens = prepare_query_tokens("strasse", {});
  auto score = score_boundary_item(tokens, BatchItem{"Stra\u00DFe", std::nullopt, true}, true, false);
  ASSERT_TRUE(std::holds_alternative<CompactScore>(score));
  EXPECT_EQ(std::get<CompactScore>(score).factor, 1.0);
  EXPECT_EQ(std::get<CompactScore>(score).match_class, MatchClass::aligned);
}

TEST(BoundaryBatch, ItemFailuresStayInTheirItems) {
  for (bool compact : {false, true}) {
    // One text and two tokens with five span lists: none; one span too few; a second span ending
    // at 9 in a text of 7 characters; a second span covering foo where bar is due; and that same
    // list with validation off. The first and last must score in both modes.
    auto r = score_boundary_batch(request_of("foo bar",
                                             {{"foo bar", std::nullopt, true},
                                              {"foo bar", std::vector<TokenSpan>{Span{0, 3}}, true},
                                              {"foo bar", std::vector<TokenSpan>{Span{0, 3}, Span{4, 9}}, true},
                                              {"foo bar", std::vector<TokenSpan>{Span{0, 3}, Span{0, 3}}, true},
                                              {"foo bar", std::vector<TokenSpan>{Span{0, 3}, Span{0, 3}}, false}},
                                             compact));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->results.size(), 5u);
    EXPECT_FALSE(std::holds_alternative<FailedScore>(r->results[0]));
    EXPECT_EQ(r->results[1], BoundaryScore(FailedScore{SPAN_COUNT_MISMATCH})) << compact;
    EXPECT_EQ(r->results[2], BoundaryScore(FailedScore{SPAN_OUTSIDE_TEXT})) << compact;
    EXPECT_EQ(r->results[3], BoundaryScore(FailedScore{SPAN_NOT_TOKEN})) << compact;
    EXPECT_FALSE(std::holds_alternative<FailedScore>(r->results[4])) << compact;
  }
}

TEST(BoundaryBatch, CompactWithoutTokensIsNeutral) {
  // The query holds nothing but separators, so it splits into no tokens and nothing can lower the
  // factor. The neutral class is partial, not aligned.
  auto r = score_boundary_batch(request_of(" _ ", {{"anything", std::nullopt, true}, {"\u00E9", std::nullopt, true}}, true));
  ASSERT_TRUE(r.has_value());
  for (const auto& s : r->results) EXPECT_EQ(s, BoundaryScore(CompactScore{1.0, MatchClass::partial}));
}

TEST(BoundaryBatch, LargeCompactBatchesKeepItemOrder) {
  // 512 items go to the pool, 511 do not; both must equal item-by-item scoring.
  for (size_t n : {511u, 512u, 2000u}) {
    std::vector<BatchItem> items;
    for (size_t i = 0; i < n; ++i) {
      // Three texts in turn make the results vary along the batch, so one stored at a wrong index
      // can show up. Item 8 has 8 % 3 == 2 and 8 % 7 == 1, giving "bar 8"; item 7 gives "foobar
      // café7", with no space before the digit.
      std::string text = (i % 3 == 0) ? "fooBar" : (i % 3 == 1) ? "foobar caf\u00E9" : "bar";
      text += std::string(i % 7, ' ') + std::to_string(i);
      items.push_back({text, std::nullopt, true});
    }
    const auto tokens = prepare_query_tokens("bar 1", {});
    auto r = score_boundary_batch(request_of("bar 1", items, true));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->results.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(r->results[i], score_boundary_item(tokens, items[i], true, false)) << i;
    }
  }
}

TEST(BoundaryBatch, DecutRewritesEllipsesBeforeScoring) {
  const auto tokens = prepare_query_tokens("foo", {});
  // "…oo bar": without spans the cut word runs on into "ooo", so foo is absent.
  auto no_spans = score_boundary_item(tokens, BatchItem{"\u2026foo bar", std::nullopt, true}, false, true);
  ASSERT_TRUE(std::holds_alternative<ScoredText>(no_spans));
  // At the start of the text the ellipsis turns into two letters, giving "fffoo bar". The span
  // counts in that rewritten text, so foo sits at 2 to 5 instead of 1 to 4, and its start lies
  // inside a word, which costs half the quality.
  EXPECT_EQ(std::get<ScoredText>(no_spans).spans[0], (TokenSpan{Span{2, 5}}));
  EXPECT_EQ(std::get<ScoredText>(no_spans).qualities[0], 0.5);
  // With spans nothing is inserted: offsets stay those of the item text.
  auto with_spans =
      score_boundary_item(tokens, BatchItem{"\u2026foo bar", std::vector<TokenSpan>{Span{1, 4}}, true}, false, true);
  ASSERT_TRUE(std::holds_alternative<ScoredText>(with_spans));
  // Here one letter replaces the ellipsis, giving "ffoo bar" with the same number of code points,
  // so the caller's 1 to 4 still covers foo. Its start is again inside a word.
  EXPECT_EQ(std::get<ScoredText>(with_spans).qualities[0], 0.5);
  // Without decut the ellipsis is a boundary.
  auto plain = score_boundary_item(tokens, BatchItem{"\u2026foo bar", std::nullopt, true}, false, false);
  EXPECT_EQ(std::get<ScoredText>(plain).qualities[0], 1.0);
}

}  // namespace
}  // namespace quorl::boundary_rank
