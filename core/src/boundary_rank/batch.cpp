#include "boundary_rank/batch.h"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "text.h"

namespace quorl::boundary_rank {
namespace {

bool is_ascii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool all_keys_ascii(const std::vector<WeightedQueryToken>& tokens) {
  return std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.ascii_key.has_value(); });
}

void lower_into(std::string& out, std::string_view text) {
  out.resize(text.size());
  std::transform(text.begin(), text.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  });
}

bool span_in_bounds(const std::pair<int64_t, int64_t>& span, uint64_t length) {
  return span.first >= 0 && span.second >= 0 && span.first <= span.second &&
         static_cast<uint64_t>(span.second) <= length;
}

double rate(bool start, bool end) { return (static_cast<double>(start) + static_cast<double>(end)) / 2; }

// Best quality of `key` in `lowered`, stopping at the first occurrence on two
// boundaries; `boundary(p)` tells whether byte position p is one.
template <class Boundary>
double best_occurrence(std::string_view lowered, std::string_view key, Boundary boundary) {
  if (key.empty() || key.size() > lowered.size()) return 0;
  double best = 0;
  size_t pos = 0;
  while (pos + key.size() <= lowered.size()) {
    const size_t g = lowered.find(key, pos);
    if (g == std::string_view::npos) break;
    best = std::max(best, rate(boundary(g), boundary(g + key.size())));
    if (best == 1) break;
    pos = g + 1;
  }
  return best;
}

BoundaryScore compact_of(std::expected<ScoredText, BoundaryError> r) {
  if (!r) return FailedScore{r.error().message};
  return CompactScore{r->factor, r->match_class};
}

// Compact scoring of an ASCII text whose keys are all ASCII, with the byte rules.
BoundaryScore score_compact_ascii(const std::vector<WeightedQueryToken>& tokens, std::string_view text,
                                  const std::vector<TokenSpan>* spans, bool validate) {
  if (tokens.empty()) return CompactScore{1.0, MatchClass::partial};
  thread_local std::string lowered;
  thread_local std::vector<double> qualities;
  lower_into(lowered, text);
  qualities.assign(tokens.size(), 0);
  const auto boundary = [&](size_t p) { return is_word_boundary_at(text, p); };
  for (size_t k = 0; k < tokens.size(); ++k) {
    const std::string& key = *tokens[k].ascii_key;
    if (!spans) {
      qualities[k] = best_occurrence(lowered, key, boundary);
      continue;
    }
    const TokenSpan& span = (*spans)[k];
    if (!span) continue;
    if (!span_in_bounds(*span, text.size())) return FailedScore{SPAN_OUTSIDE_TEXT};
    const auto [start, end] = *span;
    if (validate && std::string_view(lowered).substr(start, end - start).find(key) == std::string_view::npos) {
      return FailedScore{SPAN_NOT_TOKEN};
    }
    qualities[k] = rate(boundary(start), boundary(end));
  }
  auto [factor, cls] = combine_factor(tokens, qualities);
  return CompactScore{factor, cls};
}

// Compact scoring with caller spans that are not validated: only the code
// point boundaries are needed.
BoundaryScore score_compact_unvalidated(const std::vector<WeightedQueryToken>& tokens, std::string_view text,
                                        const std::vector<TokenSpan>& spans) {
  const TextTokenIndex index = build_text_token_index(text);
  std::vector<double> qualities(tokens.size(), 0);
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (!spans[k]) continue;
    if (!span_in_bounds(*spans[k], index.char_count)) return FailedScore{SPAN_OUTSIDE_TEXT};
    const auto [start, end] = *spans[k];
    qualities[k] = rate(index.char_boundaries.contains(start), index.char_boundaries.contains(end));
  }
  auto [factor, cls] = combine_factor(tokens, qualities);
  return CompactScore{factor, cls};
}

BoundaryScore score_compact(const std::vector<WeightedQueryToken>& tokens, std::string_view text,
                            const std::vector<TokenSpan>* spans, bool validate) {
  if (spans && spans->size() != tokens.size()) return FailedScore{SPAN_COUNT_MISMATCH};
  const bool keys_ascii = all_keys_ascii(tokens);
  if (keys_ascii && is_ascii(text)) return score_compact_ascii(tokens, text, spans, validate);
  if (spans && validate) return compact_of(score_token_spans_unicode(tokens, text, spans, true));
  if (spans) return score_compact_unvalidated(tokens, text, *spans);
  if (tokens.empty() || !keys_ascii) return compact_of(score_token_spans_unicode(tokens, text, nullptr, false));
  const TextTokenIndex index = build_text_token_index(text);
  // A key byte that folding can produce from a non-ASCII cluster needs the
  // folded text; otherwise matches lie on ASCII bytes of the text itself.
  bool folding_matters = index.has_empty_fold;
  for (const auto& t : tokens) {
    for (char b : *t.ascii_key) folding_matters = folding_matters || index.folded_ascii_bytes[static_cast<unsigned char>(b)];
  }
  if (folding_matters) return compact_of(score_token_spans_unicode(tokens, text, nullptr, false));
  return score_item_with_index(tokens, text, index);
}

}  // namespace

BoundaryScore score_boundary_item(const std::vector<WeightedQueryToken>& tokens, const BatchItem& item, bool compact,
                                  bool decut) {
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

TextTokenIndex build_text_token_index(std::string_view text) {
  thread_local std::vector<TextCluster> clusters;
  thread_local std::vector<bool> boundary_before;
  thread_local std::string key;
  segment_clusters_into(text, clusters);
  TextTokenIndex index;
  index.char_count = clusters.empty() ? 0 : clusters.back().end_char;
  index.char_boundaries = new_boundary_set(index.char_count);
  index.byte_boundaries = new_boundary_set(text.size());
  for (const TextCluster& c : clusters) {
    const std::string_view cluster = text.substr(c.byte_start, c.byte_end - c.byte_start);
    if (is_ascii(cluster)) continue;
    const auto note_ascii = [&](std::string_view bytes) {
      for (char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        if (u < 0x80) index.folded_ascii_bytes[(u >= 'A' && u <= 'Z') ? u + 32 : u] = true;
      }
    };
    note_ascii(cluster);
    key.clear();
    append_cluster_key(key, cluster);
    note_ascii(key);
    if (key.empty()) index.has_empty_fold = true;
  }
  mark_cluster_boundaries(text, clusters, boundary_before);
  for (size_t j = 1; j < clusters.size(); ++j) {
    if (!boundary_before[j]) continue;
    index.char_boundaries.insert(clusters[j].first_char);
    index.byte_boundaries.insert(clusters[j].byte_start);
  }
  return index;
}

CompactScore score_item_with_index(const std::vector<WeightedQueryToken>& tokens, std::string_view text,
                                   const TextTokenIndex& index) {
  thread_local std::string lowered;
  thread_local std::vector<double> qualities;
  lower_into(lowered, text);
  qualities.assign(tokens.size(), 0);
  for (size_t k = 0; k < tokens.size(); ++k) {
    qualities[k] = best_occurrence(lowered, *tokens[k].ascii_key,
                                   [&](size_t p) { return index.byte_boundaries.contains(p); });
  }
  auto [factor, cls] = combine_factor(tokens, qualities);
  return CompactScore{factor, cls};
}

std::expected<BatchResponse, BoundaryError> score_boundary_batch(BatchRequest request) {
  if (request.protocol != BOUNDARY_RANK_PROTOCOL) return std::unexpected(BoundaryError{UNSUPPORTED_PROTOCOL});
  const std::vector<WeightedQueryToken> tokens = prepare_query_tokens(request.query, request.stats);
  BatchResponse response;
  response.results.resize(request.items.size());
  const auto score_one = [&](size_t i) {
    response.results[i] = score_boundary_item(tokens, request.items[i], request.compact, request.decut);
  };
  if (request.compact && request.items.size() > SEQUENTIAL_BATCH_LIMIT) {
    tbb::parallel_for(size_t{0}, request.items.size(), score_one);
  } else {
    for (size_t i = 0; i < request.items.size(); ++i) score_one(i);
  }
  return response;
}

}  // namespace quorl::boundary_rank
