/*
 * Checks how one event is matched against a query and given score bounds. Most cases build a scan
 * context through context_for, pass events to match_scan_event, and read back the counters, the
 * owner bitmaps and the candidates that take_ordered_candidates returns. The context carries this
 * state from one call to the next, so the table tests make a new one for each row, while the last
 * test sends three events through a single context to check the totals. conservative_bounds is
 * also tested alone, without a context.
 */
#include "fallback_scan/event_match.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "fallback_scan/event_view_fixture.h"
#include "fallback_scan/sample_request.h"

namespace quorl::fallback_scan {
namespace {

// The first member is the half-life in days. The next two are the tool weights, and their product
// 0.4 * 0.55 = 0.22 is the base from which the expected scores below are worked out.
constexpr ScoreContract CONTRACT{14, 0.4, 0.55, 0.45, 0.12};
constexpr int64_t DAY_MS = 86400000;

// Owner i gets the session name "s" followed by 10 + i, so a candidate's session tells which owner
// index it came from: owner 9 is s19.
ScanContext context_for(std::string query, size_t owners = 1) {
  ScanRequest r = sample_request();
  r.query = std::move(query);
  r.now_ms = 1e12;
  std::vector<SessionOwner> list;
  for (size_t i = 0; i < owners; ++i) list.push_back({"claude", "s" + std::to_string(10 + i), ""});
  auto ctx = build_scan_context(r, list, std::nullopt);
  EXPECT_TRUE(ctx);
  return std::move(*ctx);
}


// For n occurrences of a phrase the upper bound is 0.22 * (1 - 0.5^n): 0.11, 0.165, 0.1925. The
// lower bound does not grow with n: it is 0.22 * 0.5 * 0.12 = 0.0132, scaled by query length over
// span, so 6 over 12 gives 0.0066. All terms gives the widest range, 0 to 0.22. Fourteen days is
// one half-life and halves both bounds.
TEST(FallbackScanEventMatch, ConservativeBoundsFollowOccurrencesAgeAndMatchKind) {
  const double now = 1e12;
  struct Case {
    const char* label;
    ConservativeInput in;
    int64_t age_ms;
    double lower, upper;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"phrase, one occurrence", {false, 1, 3, 3}, 0, 0.0132, 0.11},
           {"phrase, two occurrences", {false, 2, 3, 3}, 0, 0.0132, 0.165},
           {"phrase, three occurrences", {false, 3, 3, 3}, 0, 0.0132, 0.1925},
           {"phrase, span twice the query", {false, 1, 6, 12}, 0, 0.0066, 0.11},
           {"all terms", {true, 0, 6, 0}, 0, 0, 0.22},
           {"fourteen days older, phrase", {false, 1, 3, 3}, 14 * DAY_MS, 0.0066, 0.055},
           {"fourteen days older, all terms", {true, 0, 6, 0}, 14 * DAY_MS, 0, 0.11},
           {"in the future scores as now", {false, 1, 3, 3}, -5 * DAY_MS, 0.0132, 0.11},
       }) {
    // A negative age places the event after now. It has to score like age 0, because plain
    // exponential decay would lift it above a fresh event.
    auto [lower, upper] = conservative_bounds(c.in, now, int64_t(now) - c.age_ms, CONTRACT);
    EXPECT_DOUBLE_EQ(lower, c.lower) << c.label;
    EXPECT_DOUBLE_EQ(upper, c.upper) << c.label;
  }
}

// The rendered text is what gets counted, not the raw fields: subagent_start renders as
// "subagent", which holds the token once, and a result named Agent adds a second. In the row with
// four, name and input give one each and "agentagent" gives two.
TEST(FallbackScanEventMatch, OneTokenCountsInTheTextsRenderingIsMadeOf) {
  struct Case {
    const char* label;
    EventView e;
    uint64_t occurrences;  // 0: no match
  };
  for (const Case& c : std::initializer_list<Case>{
           {"subagent head without name", event_view("subagent_start", std::nullopt), 1},
           {"failed tool named agent", event_view("tool", "agent", std::nullopt, std::nullopt, false), 1},
           {"subagent result head and name", event_view("subagent_result", "Agent"), 2},
           {"across name, input and output", event_view("tool", " agent ", "AGENT x", "agentagent"), 4},
           {"control never matches", event_view("control", "agent"), 0},
           {"not present", event_view("tool", "Bash", "ls"), 0},
       }) {
    ScanContext ctx = context_for("agent");
    match_scan_event(ctx, c.e, 1e12, 0, 0);
    EXPECT_EQ(ctx.matched.tools, c.occurrences ? 1u : 0u) << c.label;
    auto kept = take_ordered_candidates(ctx.retention);
    if (c.occurrences == 0) {
      EXPECT_TRUE(kept.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << c.label;
    EXPECT_EQ(kept[0].occurrences, c.occurrences) << c.label;
    EXPECT_EQ(kept[0].matched, MatchKind::phrase) << c.label;
    EXPECT_EQ(ctx.matched.phrase_tools, 1u) << c.label;
    // A query of one token is counted as a phrase only, so this total stays 0 here. With several
    // tokens a phrase match raises both totals.
    EXPECT_EQ(ctx.matched.all_terms_tools, 0u) << c.label;
  }
}

// A phrase match also holds every term, so it raises all_terms_tools along with phrase_tools.
// all_terms_additions rises only for a match the phrase rule did not find, such as "foo é bar",
// where the letter between the tokens breaks the phrase.
TEST(FallbackScanEventMatch, SeveralTokensMatchAsPhraseElseByAllTerms) {
  struct Case {
    const char* label;
    EventView e;
    std::optional<MatchKind> kind;
    uint64_t occurrences;
    uint64_t all_terms_tools;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"phrase across a separator", event_view("tool", "foo-bar"), MatchKind::phrase, 1, 1},
           {"two phrases", event_view("tool", "Foo bar", "foo, bar"), MatchKind::phrase, 2, 1},
           {"a letter between breaks the phrase", event_view("tool", "foo \u00e9 bar"), MatchKind::all_terms, 0, 1},
           {"one term missing", event_view("tool", "foo only"), std::nullopt, 0, 0},
           {"control", event_view("control", "foo bar"), std::nullopt, 0, 0},
       }) {
    ScanContext ctx = context_for("foo bar");
    // The 3 is the event ordinal, which the candidate must carry unchanged, and the 0 is the owner
    // index.
    match_scan_event(ctx, c.e, 1e12, 3, 0);
    auto kept = take_ordered_candidates(ctx.retention);
    EXPECT_EQ(ctx.matched.all_terms_tools, c.all_terms_tools) << c.label;
    if (!c.kind) {
      EXPECT_TRUE(kept.empty()) << c.label;
      EXPECT_EQ(ctx.matched.tools, 0u) << c.label;
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << c.label;
    EXPECT_EQ(kept[0].matched, *c.kind) << c.label;
    EXPECT_EQ(kept[0].occurrences, c.occurrences) << c.label;
    EXPECT_EQ(kept[0].event_ordinal, 3u) << c.label;
    EXPECT_EQ(ctx.matched.all_terms_additions, *c.kind == MatchKind::all_terms ? 1u : 0u) << c.label;
    EXPECT_EQ(ctx.matched.phrase_tools, *c.kind == MatchKind::phrase ? 1u : 0u) << c.label;
  }
}

TEST(FallbackScanEventMatch, TotalsBitmapsOrdinalsAndScoresOfSeveralMatches) {
  ScanContext ctx = context_for("foo bar", 10);
  // Owner 9 by phrase, owner 0 by all terms; the unicode space forces the
  // conservative bounds on the second.
  match_scan_event(ctx, event_view("tool", "foo bar"), 1e12, 0, 9);
  match_scan_event(ctx, event_view("tool", "bar\u00a0foo"), 1e12 - 14 * DAY_MS, 5, 0);
  match_scan_event(ctx, event_view("tool", "nothing"), 1e12, 6, 0);
  // Ten owners need two bytes, with the lowest bit first: owner 0 is bit 0 of byte 0 (0x01) and
  // owner 9 is bit 1 of byte 1 (0x02). Only owner 9 appears in the phrase bitmap.
  EXPECT_EQ(ctx.matched_owner_bitmap, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(ctx.phrase_owner_bitmap, (std::vector<uint8_t>{0x00, 0x02}));
  EXPECT_EQ(ctx.matched.tools, 2u);
  // A match is scored in exactly one of the two ways, so the two counters add up to the number of
  // matches.
  EXPECT_EQ(ctx.scanned.refined_matches + ctx.scanned.conservative_matches, 2u);
  EXPECT_EQ(ctx.scanned.conservative_matches, 1u);

  auto kept = take_ordered_candidates(ctx.retention);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].session, "s19");
  EXPECT_EQ(kept[0].ordinal, 0u);
  EXPECT_TRUE(kept[0].refined_score);
  EXPECT_EQ(kept[0].lower_score, kept[0].upper_score);
  EXPECT_EQ(kept[1].session, "s10");
  // The matches take ordinals 0 and 1, although their event ordinals are 0 and 5.
  EXPECT_EQ(kept[1].ordinal, 1u);
  EXPECT_EQ(kept[1].event_ordinal, 5u);
  EXPECT_FALSE(kept[1].refined_score);
  EXPECT_EQ(kept[1].lower_score, 0);
  // An all-terms match has the upper bound 0.22, and one half-life of age halves it.
  EXPECT_DOUBLE_EQ(kept[1].upper_score, 0.11);
}

}  // namespace
}  // namespace quorl::fallback_scan
