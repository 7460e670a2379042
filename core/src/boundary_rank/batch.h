#pragma once
// Scoring of a whole boundary-rank request: the query's tokens are prepared
// once and every item is scored in full (qualities and spans) or compactly
// (factor and class only). Compact scoring stops each token's search at the
// first occurrence on two boundaries and skips spans and qualities, and
// compact requests of more than 511 items are scored on the worker pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "boundary_rank/spans.h"
#include "boundary_rank/tokens.h"

namespace quorl::boundary_rank {

inline constexpr uint32_t BOUNDARY_RANK_PROTOCOL = 2;
// Compact batches larger than this are scored in parallel.
inline constexpr size_t SEQUENTIAL_BATCH_LIMIT = 511;

struct BatchItem {
  std::string text;
  std::optional<std::vector<TokenSpan>> spans;  // one per query token, when given
  bool validate_spans = true;

  bool operator==(const BatchItem&) const = default;
};

struct BatchRequest {
  uint32_t protocol = 0;
  std::string query;
  StatsMap stats;
  bool compact = false;
  bool decut = false;
  std::vector<BatchItem> items;

  bool operator==(const BatchRequest&) const = default;
};

struct CompactScore {
  double factor = 1;
  MatchClass match_class = MatchClass::partial;
  bool operator==(const CompactScore&) const = default;
};

struct FailedScore {
  std::string_view message;  // one of the fixed span messages
  bool operator==(const FailedScore&) const = default;
};

// Full, compact or failed.
using BoundaryScore = std::variant<ScoredText, CompactScore, FailedScore>;

struct BatchResponse {
  uint32_t protocol = BOUNDARY_RANK_PROTOCOL;
  std::vector<BoundaryScore> results;  // one per item, in item order
};

std::expected<BatchResponse, BoundaryError> score_boundary_batch(BatchRequest request);

BoundaryScore score_boundary_item(const std::vector<WeightedQueryToken>& tokens, const BatchItem& item, bool compact,
                                  bool decut);

}  // namespace quorl::boundary_rank
