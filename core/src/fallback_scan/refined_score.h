#pragma once
// The refined score of a matched event: a display snippet is cut from the
// rendered event around the match (U+2026 where text was cut, " · " between a
// matched input and its output), scored for how often and how compactly the
// query occurs in it and for its token boundaries, and combined with recency
// and the tool weights into a score rounded to four decimals. Anything the
// snippet cannot carry (non-ASCII white space, characters outside ASCII plus
// U+00B7 and U+2026, no occurrence, a boundary-scoring error) gives nothing,
// and the matcher falls back to its conservative bounds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary_rank/tokens.h"
#include "fallback_scan/event_text.h"
#include "fallback_scan/request.h"

namespace quorl::fallback_scan {

// What the scorer needs of the scan: the lowercase query tokens (the needle
// alone for a one-token query), their summed length, the query prepared for
// boundary scoring, the caller's clock and the score contract.
struct RefineQuery {
  std::span<const std::string> phrase_tokens;
  std::span<const std::string> all_terms_tokens;
  uint64_t query_length = 0;
  const std::vector<boundary_rank::WeightedQueryToken>* prepared = nullptr;
  double now_ms = 0;
  ScoreContract contract;
};

// (lower, upper) in [0, 1], equal unless the unrounded score lies within
// 1e-6 of a rounding half-way point; nothing when no snippet score exists.
std::optional<std::pair<double, double>> refine_event_score(const RefineQuery& query, const RenderedEvent& event,
                                                            int64_t time, bool all_terms);

// The snippet the refined score is computed on; nothing when the event or
// the snippet cannot carry one.
std::optional<std::string> build_event_snippet(const RefineQuery& query, const RenderedEvent& event, bool all_terms);

// The white-space separated words joined by single spaces; nothing when the
// text holds non-ASCII white space.
std::optional<std::string> collapse_whitespace(std::string_view text);

// Characters a to b - 1; nothing when b < a or the text is shorter than b.
std::optional<std::string_view> char_range(std::string_view text, uint64_t a, uint64_t b);

// The four-decimal rounding of a score: floor and ceiling of `x` (the score
// times 10000), collapsed to one of them unless `x` lies within 1e-6 of the
// half-way point; both clamped to [0, 1].
std::pair<double, double> round_refined_score(double x);

// 2^(-age in days / half life), the age never below 0.
double recency_factor(double now_ms, int64_t time, double half_life_days);

}  // namespace quorl::fallback_scan
