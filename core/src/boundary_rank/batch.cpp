/*
 * Scores the items of a request against one prepared token list. score_boundary_batch checks the
 * protocol, prepares the tokens and lets score_boundary_item fill each item's result slot. An item
 * is decut if asked, then scored in full or compactly. Compact scoring builds a cluster map and
 * takes the byte path when text and keys are ASCII, a boundary-only path for unvalidated spans,
 * and the mapped path otherwise. The map and quality buffers are thread_local, so workers reuse
 * storage without sharing it.
 */
#include "boundary_rank/batch.h"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "text.h"

namespace quorl::boundary_rank {
namespace {

// Guards the dereference of ascii_key in score_compact_ascii.
bool all_keys_ascii(const std::vector<WeightedQueryToken>& tokens) {
  return std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.ascii_key.has_value(); });
}



// Best quality of `key` in `lowered`, stopping at the first occurrence on two
// boundaries; `boundary(p)` tells whether byte position p is one.
template <class Boundary>
double best_occurrence(std::string_view lowered, std::string_view key, Boundary boundary) {
  // An empty key would be found at every position, so it scores 0 like a key that cannot fit.
  if (key.empty() || key.size() > lowered.size()) return 0;
  double best = 0;
  size_t pos = 0;
  while (pos + key.size() <= lowered.size()) {
    const size_t g = lowered.find(key, pos);
    if (g == std::string_view::npos) break;
    best = std::max(best, span_quality(boundary(g), boundary(g + key.size())));
    if (best == 1) break;
    // Moving on by one byte keeps overlapping occurrences: "aa" in "aaa" is tried at 0 and at 1.
    pos = g + 1;
  }
  return best;
}

BoundaryScore compact_of(std::expected<ScoredText, BoundaryError> r) {
  if (!r) return FailedScore{r.error().message};
  return CompactScore{r->factor, r->match_class};
}

// Compact scoring of an ASCII text whose keys are all ASCII, with the byte
// rules, over the text and its lowercased copy.
BoundaryScore score_compact_ascii(const std::vector<WeightedQueryToken>& tokens, std::string_view text,
                                  std::string_view lowered, const std::vector<TokenSpan>* spans, bool validate) {
  if (tokens.empty()) return CompactScore{1.0, MatchClass::partial};
  thread_local std::vector<double> qualities;
  // Clears what the previous item on this thread left; a token without a span keeps this 0.
  qualities.assign(tokens.size(), 0);
  // Boundaries are read from the original text because lowercasing would erase its case changes;
  // both copies have the same offsets.
  const auto boundary = [&](size_t p) { return is_word_boundary_at(text, p); };
  for (size_t k = 0; k < tokens.size(); ++k) {
    const std::string& key = *tokens[k].ascii_key;
    if (!spans) {
      qualities[k] = best_occurrence(lowered, key, boundary);
      continue;
    }
    const TokenSpan& span = (*spans)[k];
    if (!span) continue;
    // Must precede the substr below, which throws when start lies past the end.
    if (!span_in_bounds(*span, text.size())) return FailedScore{SPAN_OUTSIDE_TEXT};
    const auto [start, end] = *span;
    // The key only has to occur inside the span: 0 to 6 of "foobar" passes for "bar".
    if (validate && lowered.substr(start, end - start).find(key) == std::string_view::npos) {
      return FailedScore{SPAN_NOT_TOKEN};
    }
    qualities[k] = span_quality(boundary(start), boundary(end));
  }
  auto [factor, cls] = combine_factor(tokens, qualities);
  return CompactScore{factor, cls};
}

// Compact scoring with caller spans that are not validated: only the code
// point boundaries are needed.
BoundaryScore score_compact_unvalidated(const std::vector<WeightedQueryToken>& tokens, const ClusterMap& map,
                                        const std::vector<TokenSpan>& spans) {
  thread_local std::vector<double> qualities;
  qualities.assign(tokens.size(), 0);
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (!spans[k]) continue;
    // Spans count code points, so the limit is the character count and not the byte size.
    if (!span_in_bounds(*spans[k], map.char_count())) return FailedScore{SPAN_OUTSIDE_TEXT};
    const auto [start, end] = *spans[k];
    qualities[k] = span_quality(map.is_char_boundary(start), map.is_char_boundary(end));
  }
  auto [factor, cls] = combine_factor(tokens, qualities);
  return CompactScore{factor, cls};
}

BoundaryScore score_compact(const std::vector<WeightedQueryToken>& tokens, std::string_view text,
                            const std::vector<TokenSpan>* spans, bool validate) {
  // The paths below index the spans by token number, so the counts must agree first.
  if (spans && spans->size() != tokens.size()) return FailedScore{SPAN_COUNT_MISMATCH};
  thread_local ClusterMap map;
  // The map keeps a view of this item's text, so it is rebuilt on each call before any lookup.
  map.build(text);
  if (all_keys_ascii(tokens) && map.all_ascii()) return score_compact_ascii(tokens, text, map.folded(), spans, validate);
  if (spans && !validate) return score_compact_unvalidated(tokens, map, *spans);
  // The folded text: its search costs no more than one over the bytes.
  return compact_of(score_token_spans_mapped(tokens, map, spans, validate));
}

}  // namespace

BoundaryScore score_boundary_item(const std::vector<WeightedQueryToken>& tokens, const BatchItem& item, bool compact,
                                  bool decut) {
  // Declared outside the branch because `text` may view it until scoring ends.
  std::string decut_copy;
  std::string_view text = item.text;
  if (decut && has_ellipsis(text)) {
    decut_copy = decut_text(text, !item.spans.has_value());
    text = decut_copy;
  }
  const std::vector<TokenSpan>* spans = item.spans ? &*item.spans : nullptr;
  if (compact) return score_compact(tokens, text, spans, item.validate_spans);
  auto scored = score_token_spans(tokens, text, spans, item.validate_spans);
  if (!scored) return FailedScore{scored.error().message};
  return std::move(*scored);
}

std::expected<BatchResponse, BoundaryError> score_boundary_batch(BatchRequest request) {
  if (request.protocol != BOUNDARY_RANK_PROTOCOL) return std::unexpected(BoundaryError{UNSUPPORTED_PROTOCOL});
  const std::vector<WeightedQueryToken> tokens = prepare_query_tokens(request.query, request.stats);
  BatchResponse response;
  // Sized before scoring so that parallel calls write separate elements and item order is kept
  // without a lock.
  response.results.resize(request.items.size());
  const auto score_one = [&](size_t i) {
    response.results[i] = score_boundary_item(tokens, request.items[i], request.compact, request.decut);
  };
  // Full requests stay in the sequential loop whatever their size.
  if (request.compact && request.items.size() > SEQUENTIAL_BATCH_LIMIT) {
    tbb::parallel_for(size_t{0}, request.items.size(), score_one);
  } else {
    for (size_t i = 0; i < request.items.size(); ++i) score_one(i);
  }
  return response;
}

}  // namespace quorl::boundary_rank
