/*
 * Exercises the bounded retention heap that a scan feeds its candidates through: the candidate
 * order, the cursor that cuts off earlier pages, the limits by count and by bytes, and removal of
 * the worst entry. The tests build candidates with cand, offer them to a CandidateRetention, then
 * read its heap, byte_total and best_omitted. Paging depends on best_omitted, so the tests check
 * which loser was remembered as well as what stayed.
 */
#include "fallback_scan/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace quorl::fallback_scan {
namespace {

ScanCandidate cand(MatchKind m, double upper, int64_t ts, std::string session, uint64_t ordinal,
                   std::string agent = "a") {
  ScanCandidate c;
  c.agent = std::move(agent);
  c.session = std::move(session);
  c.matched = m;
  c.upper_score = upper;
  c.ts = ts;
  c.ordinal = ordinal;
  return c;
}

constexpr MatchKind P = MatchKind::phrase;
constexpr MatchKind A = MatchKind::all_terms;

TEST(FallbackScanRetention, CandidateOrderKeysInTurn) {
  struct Case {
    ScanCandidate first, second;
    const char* why;
  };
  // In each case but the last, a later key points the other way, so comparing the keys in the
  // wrong turn fails. 0.0 and -0.0 are equal under the built-in <, so that case needs a finer
  // comparison of doubles.
  for (const Case& c : std::initializer_list<Case>{
           {cand(P, 0.2, 0, "s", 0), cand(A, 0.9, 0, "s", 1), "phrase before all_terms"},
           {cand(P, 0.6, 0, "s", 1), cand(P, 0.5, 0, "s", 0), "larger upper first"},
           {cand(P, 0.0, 0, "s", 1), cand(P, -0.0, 0, "s", 0), "0.0 before -0.0"},
           {cand(P, 0.5, 200, "s", 1), cand(P, 0.5, 100, "s", 0), "newer ts first"},
           {cand(P, 0.5, 100, "ab", 1), cand(P, 0.5, 100, "abc", 0), "prefix session first"},
           {cand(P, 0.5, 100, "s", 0), cand(P, 0.5, 100, "s", 1), "smaller ordinal first"},
       }) {
    EXPECT_TRUE(candidate_before(c.first, c.second)) << c.why;
    // The reverse must be false as well, because std::sort needs a strict ordering.
    EXPECT_FALSE(candidate_before(c.second, c.first)) << c.why;
  }
}

TEST(FallbackScanRetention, CursorDiscardsWhatDoesNotComeStrictlyAfterIt) {
  const EnvelopeCursor cursor{P, 0.5, 100, "b", 7};
  struct Case {
    ScanCandidate c;
    bool offered;
  };
  // Expected values follow the candidate order: 0.6 sorts before the cursor's 0.5 and is dropped,
  // while the all_terms candidate passes despite its higher score and newer ts, because the match
  // kind is compared first.
  for (const Case& c : std::initializer_list<Case>{
           {cand(P, 0.5, 100, "b", 7), false},  // equal in every key
           {cand(P, 0.5, 100, "b", 8), true},
           {cand(P, 0.6, 100, "b", 9), false},
           {cand(P, 0.4, 100, "b", 9), true},
           {cand(P, 0.5, 100, "a", 9), false},
           {cand(P, 0.5, 100, "c", 9), true},
           {cand(A, 1.0, 999, "a", 0), true},
       }) {
    CandidateRetention r;
    offer_candidate(r, cursor, 10, c.c);
    EXPECT_EQ(r.heap.size(), c.offered ? 1u : 0u) << c.c.upper_score << " " << c.c.session << " " << c.c.ordinal;
    EXPECT_FALSE(r.best_omitted);  // a discarded candidate is not omitted either
  }
}

TEST(FallbackScanRetention, KeepsTheBestAndRemembersTheBestLeftOut) {
  // Random offers against a full sort: the heap keeps exactly the first
  // `limit` in candidate order and best_omitted is the next one.
  std::mt19937_64 rng(7);
  std::vector<ScanCandidate> all;
  for (uint64_t i = 0; i < 300; ++i) {
    // The few distinct values make ties frequent. The unique ordinal settles them, so there is
    // just one right order and comparing ordinals below is enough.
    all.push_back(cand(rng() % 3 ? P : A, double(rng() % 5) / 4, int64_t(rng() % 4), std::string(1, char('a' + rng() % 3)),
                       i));
  }
  std::vector<ScanCandidate> sorted = all;
  std::sort(sorted.begin(), sorted.end(), candidate_before);
  // With 300 candidates, 299 leaves out exactly one, 300 leaves out none, and 1000 is never
  // filled.
  for (uint64_t limit : {1u, 2u, 17u, 299u, 300u, 1000u}) {
    CandidateRetention r;
    for (const ScanCandidate& c : all) offer_candidate(r, std::nullopt, limit, c);
    const size_t kept = std::min<size_t>(limit, all.size());
    std::vector<ScanCandidate> got = take_ordered_candidates(r);
    ASSERT_EQ(got.size(), kept) << limit;
    for (size_t i = 0; i < kept; ++i) EXPECT_EQ(got[i].ordinal, sorted[i].ordinal) << limit << " at " << i;
    if (kept < all.size()) {
      // This is read after take_ordered_candidates, so taking the candidates must leave
      // best_omitted in place.
      ASSERT_TRUE(r.best_omitted) << limit;
      EXPECT_EQ(*r.best_omitted, candidate_cursor(sorted[kept])) << limit;
    } else {
      EXPECT_FALSE(r.best_omitted) << limit;
    }
  }
}

TEST(FallbackScanRetention, ByteBudgetEvictsTheWorstButKeepsOne) {
  // A session name as long as the whole budget puts any single candidate over it. The count limit
  // of 10 is never reached, so evictions here come from bytes alone.
  const std::string huge(CANDIDATE_BYTE_BUDGET, 's');
  EXPECT_EQ(candidate_byte_estimate(cand(P, 0, 0, huge, 0, "ag")), CANDIDATE_BYTE_BUDGET + 2 + CANDIDATE_BASE_BYTES);

  CandidateRetention r;
  offer_candidate(r, std::nullopt, 10, cand(P, 0.3, 0, huge, 0));
  ASSERT_EQ(r.heap.size(), 1u);  // over budget alone, still kept
  EXPECT_FALSE(r.best_omitted);

  // A better second one of the same size evicts the first.
  offer_candidate(r, std::nullopt, 10, cand(P, 0.4, 0, huge, 1));
  ASSERT_EQ(r.heap.size(), 1u);
  EXPECT_EQ(r.heap[0].candidate.ordinal, 1u);
  // Equality here shows that the evicted candidate's bytes were subtracted again.
  EXPECT_EQ(r.byte_total, candidate_byte_estimate(r.heap[0].candidate));
  ASSERT_TRUE(r.best_omitted);
  EXPECT_EQ(r.best_omitted->ordinal, 0u);

  // A worse one is evicted itself, and best_omitted keeps the better omission.
  offer_candidate(r, std::nullopt, 10, cand(P, 0.1, 0, huge, 2));
  ASSERT_EQ(r.heap.size(), 1u);
  EXPECT_EQ(r.heap[0].candidate.ordinal, 1u);
  EXPECT_EQ(r.best_omitted->ordinal, 0u);

  // Small candidates fit beside each other under the budget.
  CandidateRetention small;
  for (uint64_t i = 0; i < 100; ++i) offer_candidate(small, std::nullopt, 4096, cand(A, 0.1, 0, "s", i));
  EXPECT_EQ(small.heap.size(), 100u);
  // One byte each for agent "a" and session "s", plus the fixed base, for each of the 100.
  EXPECT_EQ(small.byte_total, 100 * (1 + 1 + CANDIDATE_BASE_BYTES));
  EXPECT_FALSE(small.best_omitted);
}

TEST(FallbackScanRetention, PopTakesTheWorstUntilEmpty) {
  std::vector<RetainedCandidate> heap;
  for (uint64_t i : {3u, 0u, 4u, 1u, 2u}) {
    heap.push_back({cand(P, 0.5, 0, "s", i), 1});
    // Sifting after each push restores the heap before the next one is added.
    sift_up_candidate(heap, heap.size() - 1);
  }
  for (uint64_t want : {4u, 3u, 2u, 1u, 0u}) {
    // The candidates differ only in ordinal, so the largest is the worst and leaves first.
    auto worst = pop_worst_candidate(heap);
    ASSERT_TRUE(worst);
    EXPECT_EQ(worst->candidate.ordinal, want);
  }
  EXPECT_FALSE(pop_worst_candidate(heap));
}

}  // namespace
}  // namespace quorl::fallback_scan
