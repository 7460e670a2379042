#pragma once
// Scoring of a whole boundary-rank request: the query's tokens are prepared
// once and every item is scored in full (qualities and spans) or compactly
// (factor and class only). Compact scoring takes fast paths that give the
// same factor and class with less work, and compact requests of more than 511
// items are scored on the worker pool.

#include <array>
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

// What the compact index path needs of a non-ASCII text.
struct TextTokenIndex {
  BoundarySet char_boundaries;  // code point positions
  BoundarySet byte_boundaries;  // the same positions as byte offsets
  // Every ASCII byte (lowercased) found in a non-ASCII cluster or its key.
  std::array<bool, 128> folded_ascii_bytes{};
  uint64_t char_count = 0;
  bool has_empty_fold = false;  // some non-ASCII cluster has an empty key
};

std::expected<BatchResponse, BoundaryError> score_boundary_batch(BatchRequest request);

BoundaryScore score_boundary_item(const std::vector<WeightedQueryToken>& tokens, const BatchItem& item, bool compact,
                                  bool decut);

TextTokenIndex build_text_token_index(std::string_view text);

// Factor and class from the byte index; every token has an ASCII key.
CompactScore score_item_with_index(const std::vector<WeightedQueryToken>& tokens, std::string_view text,
                                   const TextTokenIndex& index);

}  // namespace quorl::boundary_rank
