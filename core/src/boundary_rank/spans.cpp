/*
 * Scores how well query tokens sit on word boundaries in a text, and repairs texts cut by
 * ellipses. score_token_spans checks the span count, then takes the byte path when the text and
 * the keys are ASCII, and otherwise the path over a ClusterMap. Both paths rate the caller's span
 * or search for the best occurrence of each key, then hand qualities and spans to
 * combine_token_factors. The maps and the key buffer are thread_local, so calls on one thread
 * reuse them and threads share nothing. decut_text stands apart and calls none of the scorers.
 */
#include "boundary_rank/spans.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "text.h"
#include "unicode_v16/properties.h"

namespace quorl::boundary_rank {
namespace {

namespace uc = unicode_v16;

constexpr char32_t ELLIPSIS = 0x2026;
constexpr double FACTOR_FLOOR = 0.12;

// Setting bit 0x20 folds capitals onto small letters. The neighbours '@' and '[' become '`' and
// '{', which lie just outside 'a' to 'z', and bytes from 0x80 up stay above 'z'.
bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }


// The whole cluster must equal one of the three forms, so an apostrophe that carries a combining
// mark does not count.
bool is_apostrophe_cluster(std::string_view cluster) {
  return cluster == "'" || cluster == "\u02BC" || cluster == "\u2019";
}


// The byte rules over an ASCII text and its lowercased copy.
std::expected<ScoredText, BoundaryError> score_ascii(const std::vector<WeightedQueryToken>& tokens,
                                                     std::string_view text, std::string_view lowered,
                                                     const std::vector<TokenSpan>* spans, bool validate) {
  const uint64_t n = text.size();
  std::vector<double> qualities(tokens.size(), 0);
  std::vector<TokenSpan> found(tokens.size());
  bool matched = true;
  for (size_t k = 0; k < tokens.size(); ++k) {
    // The dereference relies on score_token_spans having checked that every token has an ASCII
    // key.
    const std::string& key = *tokens[k].ascii_key;
    if (spans) {
      const TokenSpan& span = (*spans)[k];
      if (!span) {
        // A missing span is no error: the token keeps quality 0 and still takes part in the mean.
        matched = false;
        continue;
      }
      // The bounds test must come before substr, which throws when the start lies past the end of
      // the text.
      if (!span_in_bounds(*span, n)) return std::unexpected(BoundaryError{SPAN_OUTSIDE_TEXT});
      const auto [start, end] = *span;
      if (validate && lowered.substr(start, end - start).find(key) == std::string_view::npos) {
        return std::unexpected(BoundaryError{SPAN_NOT_TOKEN});
      }
      qualities[k] = span_quality(is_word_boundary_at(text, start), is_word_boundary_at(text, end));
      found[k] = span;
      continue;
    }
    // Starting below 0 lets an occurrence of quality 0 still be recorded as a span.
    double best = -1;
    if (!key.empty()) {
      size_t pos = 0;
      // Nothing beats a span on two boundaries, so the search stops at one.
      while (best < 1 && pos <= n) {
        const size_t g = lowered.find(key, pos);
        if (g == std::string::npos) break;
        // Lowercasing ASCII keeps byte positions, so a hit in `lowered` is rated in `text`, whose
        // capitals the case rules need. In "fooBar" the key "bar" is hit at 3, a small letter
        // before a capital, and ends at the text's end, so it rates 1.
        const double q = span_quality(is_word_boundary_at(text, g), is_word_boundary_at(text, g + key.size()));
        // The strict comparison keeps the leftmost of equally good occurrences.
        if (q > best) {
          best = q;
          found[k] = std::pair<int64_t, int64_t>(g, g + key.size());
        }
        // Stepping by one byte finds overlapping hits too: in "baaa" the key "aa" rates 0 at 1 and
        // 0.5 at 2, so the second wins.
        pos = g + 1;
      }
    }
    if (found[k]) {
      qualities[k] = best;
    } else {
      matched = false;
    }
  }
  return combine_token_factors(tokens, std::move(qualities), std::move(found), matched);
}

}  // namespace

std::string_view match_class_text(MatchClass c) {
  switch (c) {
    case MatchClass::aligned: return "aligned";
    case MatchClass::interior: return "interior";
    case MatchClass::partial: break;
  }
  return "partial";
}

bool is_word_boundary_at(std::string_view text, size_t p) {
  const size_t n = text.size();
  if (p == 0 || p >= n) return true;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char prev = at(p - 1);
  const unsigned char cur = at(p);
  // An apostrophe between two letters belongs to the word, so neither of its sides is a boundary:
  // "don't" has none at 3 or at 4. This must precede the alphanumeric test, which would report
  // both.
  if (cur == '\'' && p + 1 < n && is_letter(prev)) {
    if (is_letter(at(p + 1))) return false;
  } else if (prev == '\'' && p >= 2 && is_letter(at(p - 2)) && is_letter(cur)) {
    return false;
  }
  if (!is_alnum(prev) || !is_alnum(cur)) return true;
  if (is_lower(prev) && is_upper(cur)) return true;
  // In a run of capitals the last one starts a new word if a small letter follows: "HTTPServer"
  // breaks at 4, before "Se", but not at 3.
  if (is_upper(prev) && is_upper(cur)) return p + 1 < n && is_lower(at(p + 1));
  return is_digit(prev) != is_digit(cur);
}

bool is_cluster_boundary(std::string_view text, std::span<const TextCluster> clusters, size_t j) {
  // Facts are computed per index on request, so the rule can look at clusters around j without a
  // table for the whole text.
  const auto facts = [&](size_t i) {
    const TextCluster& c = clusters[i];
    return ClusterFacts{c.base, uc::char_property_flags(c.base),
                        is_apostrophe_cluster(text.substr(c.byte_start, c.byte_end - c.byte_start))};
  };
  return cluster_boundary_rule(facts, clusters.size(), j);
}

std::pair<double, MatchClass> combine_factor(const std::vector<WeightedQueryToken>& tokens,
                                             std::span<const double> qualities) {
  // Without tokens there is nothing to penalise, and the root below would divide by zero.
  if (qualities.empty()) return {1.0, MatchClass::partial};
  double product = 1;
  bool all_one = true;
  bool all_zero = true;
  for (size_t i = 0; i < qualities.size(); ++i) {
    const double q = qualities[i];
    // The floor keeps one bad token from pulling the mean to nearly nothing. With weights 0.9 and
    // 0.3 and qualities 0 and 1, the terms are max(0.1, 0.12) = 0.12 and 1, so the factor is
    // sqrt(0.12), about 0.35, and the class is partial.
    product *= std::max(1 - (1 - q) * tokens[i].weight, FACTOR_FLOOR);
    // Exact comparison works because span_quality yields 0, 0.5 and 1, which a double holds
    // exactly.
    all_one = all_one && q == 1;
    all_zero = all_zero && q == 0;
  }
  double factor = std::pow(product, 1.0 / static_cast<double>(qualities.size()));
  factor = std::clamp(factor, 0.0, 1.0);
  const MatchClass cls = all_one ? MatchClass::aligned : all_zero ? MatchClass::interior : MatchClass::partial;
  return {factor, cls};
}

ScoredText combine_token_factors(const std::vector<WeightedQueryToken>& tokens, std::vector<double> qualities,
                                 std::vector<TokenSpan> spans, bool matched) {
  ScoredText out;
  // The factor has to be computed before the qualities are moved into the result.
  std::tie(out.factor, out.match_class) = combine_factor(tokens, qualities);
  out.qualities = std::move(qualities);
  out.spans = std::move(spans);
  out.matched = matched;
  return out;
}

std::expected<ScoredText, BoundaryError> score_token_spans(const std::vector<WeightedQueryToken>& tokens,
                                                           std::string_view text,
                                                           const std::vector<TokenSpan>* spans, bool validate) {
  // Both paths index the spans by token without checking again, so a count mismatch must stop
  // here.
  if (spans && spans->size() != tokens.size()) return std::unexpected(BoundaryError{SPAN_COUNT_MISMATCH});
  const bool keys_ascii = std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.ascii_key.has_value(); });
  thread_local ClusterMap map;
  map.build(text);
  // An ASCII text's folded form is its lowercased copy.
  if (keys_ascii && map.all_ascii()) return score_ascii(tokens, text, map.folded(), spans, validate);
  return score_token_spans_mapped(tokens, map, spans, validate);
}

std::expected<ScoredText, BoundaryError> score_token_spans_unicode(const std::vector<WeightedQueryToken>& tokens,
                                                                   std::string_view text,
                                                                   const std::vector<TokenSpan>* spans,
                                                                   bool validate) {
  thread_local ClusterMap map;
  map.build(text);
  return score_token_spans_mapped(tokens, map, spans, validate);
}

std::expected<ScoredText, BoundaryError> score_token_spans_mapped(const std::vector<WeightedQueryToken>& tokens,
                                                                  const ClusterMap& map,
                                                                  const std::vector<TokenSpan>* spans, bool validate) {
  const std::string_view folded = map.folded();
  std::vector<double> qualities(tokens.size(), 0);
  std::vector<TokenSpan> found(tokens.size());
  bool matched = true;
  thread_local std::string key;
  for (size_t k = 0; k < tokens.size(); ++k) {
    key.clear();
    // The key is rebuilt as UTF-8 from its code points because ascii_key is empty for a key that
    // is not pure ASCII.
    for (char32_t c : tokens[k].key_chars) append_utf8(key, c);
    if (spans) {
      const TokenSpan& span = (*spans)[k];
      if (!span) {
        matched = false;
        continue;
      }
      // Offsets count code points here, not bytes, so the limit is the character count.
      if (!span_in_bounds(*span, map.char_count())) return std::unexpected(BoundaryError{SPAN_OUTSIDE_TEXT});
      const auto [start, end] = *span;
      if (validate) {
        const std::string_view text = map.text();
        const size_t from = prefix_bytes_for_chars(text, static_cast<uint64_t>(start));
        const size_t to = from + prefix_bytes_for_chars(text.substr(from), static_cast<uint64_t>(end - start));
        // The slice is folded by itself rather than looked up in the map's folded text, since a
        // caller's span may start or end inside a cluster.
        if (normalize_token_key(text.substr(from, to - from)).find(key) == std::string::npos) {
          return std::unexpected(BoundaryError{SPAN_NOT_TOKEN});
        }
      }
      qualities[k] = span_quality(map.is_char_boundary(start), map.is_char_boundary(end));
      found[k] = span;
      continue;
    }
    // Every occurrence in the folded text, mapped out to whole clusters. The
    // key is well-formed UTF-8, so byte matches start and end on code points.
    // Nothing beats a span on two boundaries, so the search stops at one.
    double best = -1;
    if (!key.empty()) {
      // No real cluster pair equals this start value, so the first occurrence is always rated.
      std::pair<size_t, size_t> last{SIZE_MAX, SIZE_MAX};
      size_t pos = 0;
      size_t hint = ClusterMap::NO_HINT;
      while (best < 1 && pos + key.size() <= folded.size()) {
        const size_t a = folded.find(key, pos);
        if (a == std::string_view::npos) break;
        // The position moves on before the duplicate test below, whose `continue` would otherwise
        // find the same match forever.
        pos = a + 1;
        const ClusterMap::Place first = map.cluster_at_folded(a, hint);
        // The last byte of the match is looked up, not the one after it, which could already
        // belong to the next cluster.
        const ClusterMap::Place last_cluster = map.cluster_at_folded(a + key.size() - 1, first.run);
        hint = first.run;
        // Clusters [first, last] make the span; each distinct one is rated once.
        const std::pair<size_t, size_t> clusters{first.cluster, last_cluster.cluster};
        if (clusters == last) continue;
        last = clusters;
        // The boundary after the last cluster is the one before its successor, hence the + 1.
        const double q = span_quality(map.boundary_before(first.cluster, first.run),
                              map.boundary_before(last_cluster.cluster + 1, last_cluster.run));
        if (q > best) {
          best = q;
          found[k] = std::pair<int64_t, int64_t>(map.first_char(first.cluster, first.run),
                                                 map.end_char(last_cluster.cluster, last_cluster.run));
        }
      }
    }
    if (found[k]) {
      qualities[k] = best;
    } else {
      matched = false;
    }
  }
  return combine_token_factors(tokens, std::move(qualities), std::move(found), matched);
}

bool has_ellipsis(std::string_view text) { return text.find("\u2026") != std::string_view::npos; }

std::string decut_text(std::string_view text, bool no_spans) {
  if (!has_ellipsis(text)) return std::string(text);
  std::u32string c;
  c.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) c.push_back(next_char(text, i));
  // Each ellipsis is replaced by exactly one code point, so code point offsets into the text stay
  // valid through this loop.
  const size_t m = c.size();
  for (size_t k = 0; k < m; ++k) {
    if (c[k] != ELLIPSIS) continue;
    const auto usable_next = [&] { return k + 1 < m && c[k + 1] != U' ' && c[k + 1] != ELLIPSIS; };
    if (k == 0) {
      c[k] = usable_next() ? c[k + 1] : U' ';
    } else if (c[k - 1] != U' ') {
      // The left neighbour may itself be a replaced ellipsis, so a letter runs through a whole
      // series: two ellipses between "ab" and "cd" give "abbbcd".
      c[k] = c[k - 1];
    } else {
      // After a space the next character is taken instead. With two ellipses before "ab", the
      // first becomes a space, as its neighbour is an ellipsis, and the second becomes 'a', giving
      // " aab".
      c[k] = (k + 1 < m && usable_next()) ? c[k + 1] : U' ';
    }
  }
  std::u32string out;
  out.reserve(m + 2);
  const bool starts = text.starts_with("\u2026");
  const bool ends = text.ends_with("\u2026");
  // Doubling the first character shifts later offsets, so it is done only when no spans refer to
  // the text. An ellipsis before "word" gives "wword" from the loop and "wwword" here.
  if (no_spans && starts) out.push_back(c.front());
  out += c;
  if (no_spans && ends) out.push_back(c.back());
  std::string utf8;
  utf8.reserve(text.size() + 8);
  for (char32_t ch : out) append_utf8(utf8, ch);
  return utf8;
}

}  // namespace quorl::boundary_rank
