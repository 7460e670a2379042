/*
 * Tests what a scan context prepares before rows are read and the state it keeps while they are.
 * Building it sorts the owners, refuses ambiguous ones, maps file names and agent and session
 * pairs to positions in the sorted list, and turns the query into tokens and byte anchors.
 * Candidates and integrity failures then collect in the same context.
 */
#include "fallback_scan/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_fname.h"
#include "fallback_scan/sample_request.h"

namespace quorl::fallback_scan {
namespace {

SessionOwner owner(std::string agent, std::string session) { return {std::move(agent), std::move(session), ""}; }

TEST(FallbackScanContext, OwnersInOwnerOrderWithTheirLookups) {
  auto ctx = build_scan_context(sample_request(), {owner("zed", "c"), owner("alpha", "b"), owner("alpha", "d")},
                                std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->eligible_owners,
            (std::vector<SessionOwner>{owner("alpha", "b"), owner("alpha", "d"), owner("zed", "c")}));
  // Positions refer to the sorted list: the owner zed, c was passed first and ends at index 2.
  EXPECT_EQ(ctx->eligible_names.at(event_fname("zed", "c")), 2u);
  EXPECT_EQ(ctx->eligible_lookup.at("alpha").at("d"), 1u);
  EXPECT_EQ(scan_agent_names(*ctx), (std::vector<std::string>{"alpha", "zed"}));
  EXPECT_EQ(ctx->matched_owner_bitmap.size(), 1u);
  EXPECT_FALSE(ctx->published_owners);
  EXPECT_TRUE(ctx->published_names.empty());

  // Nine owners need two bitmap bytes; none need none.
  std::vector<SessionOwner> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(owner("a", "s" + std::to_string(i)));
  EXPECT_EQ(build_scan_context(sample_request(), nine, std::nullopt)->phrase_owner_bitmap.size(), 2u);
  EXPECT_TRUE(build_scan_context(sample_request(), {}, std::nullopt)->matched_owner_bitmap.empty());
}

TEST(FallbackScanContext, RefusesOwnersThatShareASessionOrCollide) {
  struct Case {
    std::vector<SessionOwner> eligible;
    std::optional<std::vector<SessionOwner>> published;
    std::string want;  // empty: accepted
  };
  // Eligible owners may not share a session even across agents, while published owners may, as
  // long as the agent and session pairs differ.
  for (const Case& c : std::initializer_list<Case>{
           {{owner("codex", "s1"), owner("claude", "s1")}, std::nullopt, "eligible sessions contain duplicate owners"},
           {{owner("codex", "s1"), owner("codex", "s1")}, std::nullopt, "eligible sessions contain duplicate owners"},
           {{owner("codex", "s2"), owner("claude", "s1")}, std::nullopt, ""},
           {{}, std::vector{owner("a", "s"), owner("a", "s")}, "published event owners collide"},
           {{}, std::vector{owner("a", "s"), owner("b", "s")}, ""},
       }) {
    auto ctx = build_scan_context(sample_request(), c.eligible, c.published);
    EXPECT_EQ(ctx ? std::string() : ctx.error(), c.want);
  }
}

TEST(FallbackScanContext, QueryPlanAnchorsAndCleanedMarks) {
  ScanRequest r = sample_request();
  r.query = "Network-timeout network";
  // The mark at time 0 is dropped and the rest are sorted by time, then turn.
  r.caller_event_window = CallerEventWindow{"s", 5, {{200, 5}, {0, 9}, {100, 4}, {100, 3}}};
  auto ctx = build_scan_context(r, {}, std::nullopt);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->plan.needle.empty());
  EXPECT_EQ(ctx->plan.phrase_tokens, (std::vector<std::string>{"network", "timeout", "network"}));
  EXPECT_EQ(ctx->plan.all_terms_tokens, ctx->plan.phrase_tokens);
  // The length adds up the tokens, 7 + 7 + 7, and leaves out the hyphen and the space between
  // them.
  EXPECT_EQ(ctx->plan.query_length(), 21u);
  // The anchors avoid letters that a non-ASCII character can fold to: the Kelvin sign lowers to k,
  // so network is cut to networ, and timeout keeps what follows its i. A byte search for the whole
  // word could miss such text. The repeated token gives one anchor.
  EXPECT_EQ(ctx->prefilter_anchors, (std::vector<std::string>{"meout", "networ"}));
  EXPECT_EQ(ctx->prepared_tokens.size(), 3u);
  EXPECT_EQ(ctx->request.caller_event_window->marks,
            (std::vector<EventTurnMark>{{100, 3}, {100, 4}, {200, 5}}));

  r.query = "  Timeout ";
  ctx = build_scan_context(r, {}, std::nullopt);
  EXPECT_EQ(ctx->plan.needle, "timeout");
  EXPECT_TRUE(ctx->plan.single_token());
  EXPECT_EQ(ctx->plan.query_length(), 7u);
}

TEST(FallbackScanContext, FirstIntegrityFailureStaysAndCandidatesUseTheRequestCursor) {
  ScanRequest r = sample_request();
  r.candidate_limit = 1;
  r.after = EnvelopeCursor{MatchKind::phrase, 0.5, 0, "s", 0};
  auto ctx = build_scan_context(r, {}, std::nullopt);
  record_integrity_failure(*ctx, "first");
  record_integrity_failure(*ctx, "second");
  EXPECT_EQ(ctx->integrity_failure, "first");

  ScanCandidate c;
  c.session = "s";
  c.upper_score = 0.9;  // before the cursor
  offer_scan_candidate(*ctx, c);
  EXPECT_TRUE(ctx->retention.heap.empty());
  c.upper_score = 0.1;
  offer_scan_candidate(*ctx, c);
  // With room for one candidate, 0.2 pushes out 0.1, which is remembered as the best one omitted.
  c.upper_score = 0.2;
  c.ordinal = 1;
  offer_scan_candidate(*ctx, c);
  ASSERT_EQ(ctx->retention.heap.size(), 1u);
  EXPECT_EQ(ctx->retention.heap[0].candidate.upper_score, 0.2);
  EXPECT_EQ(ctx->retention.best_omitted->upper_score, 0.1);

  uint64_t n = UINT64_MAX - 1;
  // Plain addition would wrap round to 3.
  saturating_add(n, 5);
  EXPECT_EQ(n, UINT64_MAX);
}

}  // namespace
}  // namespace quorl::fallback_scan
