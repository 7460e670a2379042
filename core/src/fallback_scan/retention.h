#pragma once
// Candidate retention: while rows stream past, keep the best `candidate_limit`
// matches after the request's cursor under a byte budget, and remember the
// best match that had to be left out.
//
// Candidate order (the heap, the cursor test, `best_omitted` and the reply's
// candidate list all use it): phrase before all_terms; larger upper_score
// first by the IEEE 754 total order (so 0.0 before -0.0, and a NaN by its
// bits); larger ts first; session ascending bytewise; smaller ordinal first.
// Ordinals are unique within a scan, so no two candidates tie.

#include <cstdint>
#include <optional>
#include <vector>

#include "fallback_scan/reply.h"
#include "fallback_scan/request.h"

namespace quorl::fallback_scan {

// The summed byte estimate of the kept candidates is held under this.
inline constexpr uint64_t CANDIDATE_BYTE_BUDGET = 16 * 1024 * 1024;
// The per-candidate share of the estimate besides its two texts.
inline constexpr uint64_t CANDIDATE_BASE_BYTES = 384;

struct RetainedCandidate {
  ScanCandidate candidate;
  uint64_t byte_estimate = 0;  // agent bytes + session bytes + 384, saturating
};

struct CandidateRetention {
  // Binary heap whose root is the worst kept candidate.
  std::vector<RetainedCandidate> heap;
  uint64_t byte_total = 0;
  uint64_t byte_budget = CANDIDATE_BYTE_BUDGET;
  std::optional<EnvelopeCursor> best_omitted;
};

// True when `a` comes before `b` in candidate order.
bool candidate_before(const ScanCandidate& a, const ScanCandidate& b);
// True when the candidate comes strictly after the cursor in candidate order.
bool candidate_after_cursor(const ScanCandidate& c, const EnvelopeCursor& cursor);
EnvelopeCursor candidate_cursor(const ScanCandidate& c);
uint64_t candidate_byte_estimate(const ScanCandidate& c);

// Offers one matching event. A candidate not strictly after `after` is
// dropped (neither kept nor omitted); otherwise it is kept while the heap has
// room, else it replaces a worse root or is noted as omitted. Then the worst
// kept candidates are evicted while the byte total exceeds the budget, the
// last one always staying.
void offer_candidate(CandidateRetention& r, const std::optional<EnvelopeCursor>& after, uint64_t candidate_limit,
                     ScanCandidate c);

// Moves the element at `pos` up while it comes after its parent.
void sift_up_candidate(std::vector<RetainedCandidate>& heap, size_t pos);
// Removes and returns the root (the worst kept), nothing when empty.
std::optional<RetainedCandidate> pop_worst_candidate(std::vector<RetainedCandidate>& heap);
// `best_omitted` becomes the candidate's cursor when it comes first.
void note_omitted_candidate(CandidateRetention& r, const ScanCandidate& c);

// The kept candidates in candidate order; the heap is left empty.
std::vector<ScanCandidate> take_ordered_candidates(CandidateRetention& r);

}  // namespace quorl::fallback_scan
