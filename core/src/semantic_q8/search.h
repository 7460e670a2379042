#pragma once
// Similarity search over int8 rows: the cosine-q8 score of every row, the
// best k rows, and the best rows of the best k groups, over one artifact
// (with its group map) or a segment set.
//
// The query (dim finite f32) is quantised like a row; a row scores
// (row_inv x f32(dot)) x q_inv in single precision, dot the exact integer
// product. Candidate order: higher score first under IEEE totalOrder, then
// the smaller row. An eligibility bitmap (bit r % 8 of byte r / 8, exactly
// ceil(n / 8) bytes, no bit at or above n) limits the top-k searches; in a
// set, shadowed rows and rows outside every segment are never candidates and
// score the lowest finite f32 in the full score vector.
//
// The operations read the rows in place, keep no state between calls and
// give identical results on every vector path.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "semantic_q8/artifact.h"
#include "semantic_q8/group_map.h"
#include "semantic_q8/segment_set.h"

namespace quorl::semantic_q8 {

struct Q8Candidate {
  uint64_t row = 0;
  float score = 0.0f;

  bool operator==(const Q8Candidate&) const = default;
};

// The score of rows that a set does not serve.
inline constexpr float Q8_UNSERVED_SCORE = -3.4028235e38f;

using Eligibility = std::optional<std::span<const uint8_t>>;

// "q8 eligibility length overflow" (n above 2^64 - 8), "q8 eligibility
// length mismatch", "q8 eligibility contains out-of-range rows".
Status check_q8_eligibility(const Eligibility& bitmap, uint64_t n);

// Errors of every operation: "q8 query vector is invalid" (wrong length or a
// non-finite value); of the top-k ones also "q8 candidate count is zero" and
// the eligibility errors; of the grouped ones "q8 group map does not match
// the matrix", "q8 candidate count exceeds u32", "q8 group id is out of
// range" (single artifact) and "q8 group candidate capacity overflow".
Result<std::vector<float>> q8_scores(const Q8Artifact& artifact, std::span<const float> query);
Result<std::vector<float>> q8_scores_set(const Q8SegmentSet& set, std::span<const float> query);
Result<std::vector<Q8Candidate>> q8_top_k(const Q8Artifact& artifact, std::span<const float> query, uint64_t k,
                                          const Eligibility& eligible);
Result<std::vector<Q8Candidate>> q8_top_k_set(const Q8SegmentSet& set, std::span<const float> query, uint64_t k,
                                              const Eligibility& eligible);
Result<std::vector<Q8Candidate>> q8_grouped_top_k(const Q8Artifact& artifact, const Q8GroupMap& groups,
                                                  std::span<const float> query, uint64_t k, uint64_t per_group,
                                                  const Eligibility& eligible);
Result<std::vector<Q8Candidate>> q8_grouped_top_k_set(const Q8SegmentSet& set, std::span<const float> query,
                                                      uint64_t k, uint64_t per_group, const Eligibility& eligible);

// Whether candidate a ranks before candidate b.
bool ranks_before(const Q8Candidate& a, const Q8Candidate& b);

}  // namespace quorl::semantic_q8
