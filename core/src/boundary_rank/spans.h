#pragma once
// Boundary scoring of one text against prepared query tokens: for every token
// the best occurrence of its key (or the span the caller gives), rated by
// whether its two ends are word boundaries; the ratings, weighed by the token
// weights, give the text's factor (0.12 to 1) and match class. Two rule sets
// find word boundaries: one on the bytes of an ASCII text, one between the
// clusters of any other text. All functions are pure and thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary_rank/cluster_map.h"
#include "boundary_rank/tokens.h"

namespace quorl::boundary_rank {

// A span [start, end) of code point offsets, or none. Caller spans may hold
// anything; found spans are never negative.
using TokenSpan = std::optional<std::pair<int64_t, int64_t>>;

enum class MatchClass : uint8_t { aligned, interior, partial };
std::string_view match_class_text(MatchClass c);

// The result of one scored text.
struct ScoredText {
  double factor = 1;
  std::vector<double> qualities;  // one per token, 0, 0.5 or 1
  MatchClass match_class = MatchClass::partial;
  bool matched = true;            // every token has a span
  std::vector<TokenSpan> spans;   // one per token

  bool operator==(const ScoredText&) const = default;
};

// A failure with one fixed message.
struct BoundaryError {
  std::string_view message;
  bool operator==(const BoundaryError&) const = default;
};

inline constexpr std::string_view UNSUPPORTED_PROTOCOL = "unsupported boundary-rank protocol";
inline constexpr std::string_view SPAN_COUNT_MISMATCH = "one span is required per query token";
inline constexpr std::string_view SPAN_OUTSIDE_TEXT = "boundary span outside text";
inline constexpr std::string_view SPAN_NOT_TOKEN = "span does not identify its query token";

// Word-boundary positions of a text (code points, or bytes for ASCII).
class BoundarySet {
 public:
  explicit BoundarySet(uint64_t length = 0) : bits_(length + 1, false) {
    bits_[0] = true;
    bits_[length] = true;
  }
  void insert(uint64_t p) { bits_[p] = true; }
  bool contains(uint64_t p) const { return p < bits_.size() && bits_[p]; }

 private:
  std::vector<bool> bits_;
};

// The bounds test of a present span against a text of `length` units: both
// bounds non-negative, start at most end, end at most the length.
inline bool span_in_bounds(const std::pair<int64_t, int64_t>& span, uint64_t length) {
  return span.first >= 0 && span.second >= 0 && span.first <= span.second &&
         static_cast<uint64_t>(span.second) <= length;
}

// The quality of a span from whether its ends are boundaries: 0, 0.5 or 1.
inline double span_quality(bool start, bool end) {
  return (static_cast<double>(start) + static_cast<double>(end)) / 2;
}

// {0, length}.
inline BoundarySet new_boundary_set(uint64_t length) { return BoundarySet(length); }

// Scores `text`: the caller's spans (one per token) when given, else the best
// occurrence of each token. The ASCII rules apply when the text and every key
// are ASCII, else the cluster rules.
std::expected<ScoredText, BoundaryError> score_token_spans(const std::vector<WeightedQueryToken>& tokens,
                                                           std::string_view text,
                                                           const std::vector<TokenSpan>* spans, bool validate);
// The cluster-rule path; the caller has checked the span count.
std::expected<ScoredText, BoundaryError> score_token_spans_unicode(const std::vector<WeightedQueryToken>& tokens,
                                                                   std::string_view text,
                                                                   const std::vector<TokenSpan>* spans,
                                                                   bool validate);

// The same over the text's cluster map, built by the caller.
std::expected<ScoredText, BoundaryError> score_token_spans_mapped(const std::vector<WeightedQueryToken>& tokens,
                                                                  const ClusterMap& map,
                                                                  const std::vector<TokenSpan>* spans, bool validate);

// Factor (geometric mean of max(1 - (1 - q) w, 0.12)) and class from the
// qualities.
ScoredText combine_token_factors(const std::vector<WeightedQueryToken>& tokens, std::vector<double> qualities,
                                 std::vector<TokenSpan> spans, bool matched);
// The factor and class alone, for the compact paths.
std::pair<double, MatchClass> combine_factor(const std::vector<WeightedQueryToken>& tokens,
                                             std::span<const double> qualities);

// ASCII rule set: whether byte position `p` (0 to size) is a word boundary.
bool is_word_boundary_at(std::string_view text, size_t p);

// Cluster rule set: whether a word boundary lies between clusters j - 1 and
// j (1 <= j < clusters.size()).
bool is_cluster_boundary(std::string_view text, std::span<const TextCluster> clusters, size_t j);

// Snippet ellipses (U+2026) replaced by a neighbour so that a cut word runs
// on; without spans the replaced first and last characters are also doubled
// when the text starts or ends with one.
std::string decut_text(std::string_view text, bool no_spans);
// True when `text` holds U+2026.
bool has_ellipsis(std::string_view text);

}  // namespace quorl::boundary_rank
