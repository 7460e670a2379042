/*
 * Keeps a bounded set of the best candidates in a hand-written binary heap with the worst one at
 * the root, so deciding on a new candidate takes one comparison with the root. offer_candidate
 * filters by cursor, inserts or replaces, then trims to the byte budget, and whatever loses its
 * place goes to note_omitted_candidate. Every ordering decision goes through compare_keys, and
 * byte_total must change with each push and pop. take_ordered_candidates ends the run by emptying
 * the heap into a sorted list.
 */
#include "fallback_scan/retention.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <string_view>
#include <utility>

namespace quorl::fallback_scan {
namespace {

// A key whose signed order is the IEEE 754 total order of the double.
int64_t total_order_key(double d) {
  int64_t k = std::bit_cast<int64_t>(d);
  // For a negative double the mask is 63 one bits, which flips the magnitude so that larger
  // magnitudes sort lower; otherwise it is zero. -0.0 becomes -1, just below the 0 of 0.0.
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

// Negative when the first key set comes first in candidate order.
std::strong_ordering compare_keys(MatchKind am, double au, int64_t ats, std::string_view as, uint64_t ao,
                                  MatchKind bm, double bu, int64_t bts, std::string_view bs, uint64_t bo) {
  if (am != bm) return static_cast<uint8_t>(am) <=> static_cast<uint8_t>(bm);
  // Operands are swapped for score and time to sort them descending: with scores 0.9 and 0.5, bk
  // <=> ak is less, so the 0.9 comes first.
  const int64_t ak = total_order_key(au), bk = total_order_key(bu);
  if (ak != bk) return bk <=> ak;
  if (ats != bts) return bts <=> ats;
  if (auto c = as.compare(bs); c != 0) return c <=> 0;
  return ao <=> bo;
}

// Heap order: the parent comes after its children, so the root is the worst.
bool comes_after(const RetainedCandidate& a, const RetainedCandidate& b) {
  return candidate_before(b.candidate, a.candidate);
}

void sift_down(std::vector<RetainedCandidate>& heap, size_t pos) {
  const size_t n = heap.size();
  for (;;) {
    size_t worst = pos;
    for (size_t child : {2 * pos + 1, 2 * pos + 2}) {
      if (child < n && comes_after(heap[child], heap[worst])) worst = child;
    }
    if (worst == pos) return;
    std::swap(heap[pos], heap[worst]);
    pos = worst;
  }
}

uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t floor_difference(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

bool candidate_before(const ScanCandidate& a, const ScanCandidate& b) {
  return compare_keys(a.matched, a.upper_score, a.ts, a.session, a.ordinal, b.matched, b.upper_score, b.ts,
                      b.session, b.ordinal) < 0;
}

bool candidate_after_cursor(const ScanCandidate& c, const EnvelopeCursor& cursor) {
  // Strictly greater, so the candidate the cursor was made from is not returned again on the next
  // page.
  return compare_keys(c.matched, c.upper_score, c.ts, c.session, c.ordinal, cursor.matched, cursor.upper_score,
                      cursor.ts, cursor.session, cursor.ordinal) > 0;
}

EnvelopeCursor candidate_cursor(const ScanCandidate& c) {
  return EnvelopeCursor{c.matched, c.upper_score, c.ts, c.session, c.ordinal};
}

uint64_t candidate_byte_estimate(const ScanCandidate& c) {
  return saturating_sum(saturating_sum(c.agent.size(), c.session.size()), CANDIDATE_BASE_BYTES);
}

void sift_up_candidate(std::vector<RetainedCandidate>& heap, size_t pos) {
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!comes_after(heap[pos], heap[parent])) return;
    std::swap(heap[pos], heap[parent]);
    pos = parent;
  }
}

std::optional<RetainedCandidate> pop_worst_candidate(std::vector<RetainedCandidate>& heap) {
  if (heap.empty()) return std::nullopt;
  RetainedCandidate root = std::move(heap.front());
  // Skipped for a single element, which would otherwise be moved onto itself. sift_down then sees
  // an empty heap and returns at once.
  if (heap.size() > 1) heap.front() = std::move(heap.back());
  heap.pop_back();
  sift_down(heap, 0);
  return root;
}

void note_omitted_candidate(CandidateRetention& r, const ScanCandidate& c) {
  if (!r.best_omitted) {
    r.best_omitted = candidate_cursor(c);
    return;
  }
  const EnvelopeCursor& b = *r.best_omitted;
  if (compare_keys(c.matched, c.upper_score, c.ts, c.session, c.ordinal, b.matched, b.upper_score, b.ts, b.session,
                   b.ordinal) < 0) {
    r.best_omitted = candidate_cursor(c);
  }
}

void offer_candidate(CandidateRetention& r, const std::optional<EnvelopeCursor>& after, uint64_t candidate_limit,
                     ScanCandidate c) {
  if (after && !candidate_after_cursor(c, *after)) return;
  // Taken before `c` is moved into the heap, while its strings still have their sizes.
  const uint64_t estimate = candidate_byte_estimate(c);
  // With a limit of 0 the heap stays empty, and each candidate past the cursor falls through to
  // the last branch as omitted.
  if (r.heap.size() < candidate_limit) {
    r.byte_total = saturating_sum(r.byte_total, estimate);
    r.heap.push_back({std::move(c), estimate});
    sift_up_candidate(r.heap, r.heap.size() - 1);
  } else if (!r.heap.empty() && candidate_before(c, r.heap.front().candidate)) {
    RetainedCandidate worst = *pop_worst_candidate(r.heap);
    r.byte_total = saturating_sum(floor_difference(r.byte_total, worst.byte_estimate), estimate);
    r.heap.push_back({std::move(c), estimate});
    sift_up_candidate(r.heap, r.heap.size() - 1);
    note_omitted_candidate(r, worst.candidate);
  } else {
    note_omitted_candidate(r, c);
  }
  // May evict the candidate just added. At 384 bytes plus texts each, 4096 candidates with empty
  // texts come to 1572864 of the default 16777216, so long texts or a higher limit are what reach
  // it.
  while (r.byte_total > r.byte_budget && r.heap.size() > 1) {
    RetainedCandidate worst = *pop_worst_candidate(r.heap);
    r.byte_total = floor_difference(r.byte_total, worst.byte_estimate);
    note_omitted_candidate(r, worst.candidate);
  }
}

std::vector<ScanCandidate> take_ordered_candidates(CandidateRetention& r) {
  std::vector<ScanCandidate> out;
  out.reserve(r.heap.size());
  for (RetainedCandidate& k : r.heap) out.push_back(std::move(k.candidate));
  r.heap.clear();
  r.byte_total = 0;
  // Needed because heap order only fixes the root; the other elements are not sorted.
  std::sort(out.begin(), out.end(), candidate_before);
  return out;
}

}  // namespace quorl::fallback_scan
