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

bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }

bool is_ascii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

void lower_into(std::string& out, std::string_view text) {
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = static_cast<char>(is_upper(c) ? c + 32 : c);
  }
}

// The bounds test of a present span against a text of `length` units.
bool span_in_bounds(const std::pair<int64_t, int64_t>& span, uint64_t length) {
  return span.first >= 0 && span.second >= 0 && span.first <= span.second &&
         static_cast<uint64_t>(span.second) <= length;
}

// What the cluster rules need of one cluster, looked up once.
struct ClusterFacts {
  uint16_t flags;
  uint8_t script;
  bool apostrophe;
};

bool is_apostrophe_cluster(std::string_view cluster) {
  return cluster == "'" || cluster == "\u02BC" || cluster == "\u2019";
}

ClusterFacts facts_of(std::string_view text, const TextCluster& c) {
  return ClusterFacts{uc::char_property_flags(c.base), static_cast<uint8_t>(uc::char_class_value(c.base) & 0xFF),
                      is_apostrophe_cluster(text.substr(c.byte_start, c.byte_end - c.byte_start))};
}

template <class Facts>
bool cluster_boundary(Facts facts, size_t count, size_t j) {
  const ClusterFacts prev = facts(j - 1);
  const ClusterFacts cur = facts(j);
  const auto has = [](const ClusterFacts& f, uint16_t mask) { return (f.flags & mask) != 0; };
  if (cur.apostrophe && j + 1 < count) {
    if (has(prev, uc::ALPHABETIC) && has(facts(j + 1), uc::ALPHABETIC)) return false;
  } else if (prev.apostrophe && j >= 2) {
    if (has(facts(j - 2), uc::ALPHABETIC) && has(cur, uc::ALPHABETIC)) return false;
  }
  if (has(prev, uc::WHITE_SPACE | uc::PUNCT_SYMBOL) || has(cur, uc::WHITE_SPACE | uc::PUNCT_SYMBOL)) return true;
  if (has(prev, uc::LOWERCASE) && has(cur, uc::UPPERCASE)) return true;
  if (has(prev, uc::UPPERCASE) && has(cur, uc::UPPERCASE) && j + 1 < count && has(facts(j + 1), uc::LOWERCASE)) {
    return true;
  }
  if (!has(prev, uc::ALPHABETIC)) return has(prev, uc::DIGIT) && has(cur, uc::ALPHABETIC);
  if (has(cur, uc::DIGIT)) return true;
  return has(cur, uc::ALPHABETIC) && prev.script != 0 && cur.script != 0 && prev.script != cur.script;
}

double rate(bool start, bool end) { return (static_cast<double>(start) + static_cast<double>(end)) / 2; }

std::expected<ScoredText, BoundaryError> score_ascii(const std::vector<WeightedQueryToken>& tokens,
                                                     std::string_view text, const std::vector<TokenSpan>* spans,
                                                     bool validate) {
  std::string lowered;
  lower_into(lowered, text);
  const uint64_t n = text.size();
  std::vector<double> qualities(tokens.size(), 0);
  std::vector<TokenSpan> found(tokens.size());
  bool matched = true;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const std::string& key = *tokens[k].ascii_key;
    if (spans) {
      const TokenSpan& span = (*spans)[k];
      if (!span) {
        matched = false;
        continue;
      }
      if (!span_in_bounds(*span, n)) return std::unexpected(BoundaryError{SPAN_OUTSIDE_TEXT});
      const auto [start, end] = *span;
      if (validate && std::string_view(lowered).substr(start, end - start).find(key) == std::string_view::npos) {
        return std::unexpected(BoundaryError{SPAN_NOT_TOKEN});
      }
      qualities[k] = rate(is_word_boundary_at(text, start), is_word_boundary_at(text, end));
      found[k] = span;
      continue;
    }
    double best = -1;
    if (!key.empty()) {
      size_t pos = 0;
      while (pos <= n) {
        const size_t g = lowered.find(key, pos);
        if (g == std::string::npos) break;
        const double q = rate(is_word_boundary_at(text, g), is_word_boundary_at(text, g + key.size()));
        if (q > best) {
          best = q;
          found[k] = std::pair<int64_t, int64_t>(g, g + key.size());
        }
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
  if (cur == '\'' && p + 1 < n && is_letter(prev)) {
    if (is_letter(at(p + 1))) return false;
  } else if (prev == '\'' && p >= 2 && is_letter(at(p - 2)) && is_letter(cur)) {
    return false;
  }
  if (!is_alnum(prev) || !is_alnum(cur)) return true;
  if (is_lower(prev) && is_upper(cur)) return true;
  if (is_upper(prev) && is_upper(cur)) return p + 1 < n && is_lower(at(p + 1));
  return is_digit(prev) != is_digit(cur);
}

bool is_cluster_boundary(std::string_view text, std::span<const TextCluster> clusters, size_t j) {
  return cluster_boundary([&](size_t i) { return facts_of(text, clusters[i]); }, clusters.size(), j);
}

void mark_cluster_boundaries(std::string_view text, std::span<const TextCluster> clusters, std::vector<bool>& out) {
  thread_local std::vector<ClusterFacts> facts;
  facts.clear();
  for (const TextCluster& c : clusters) facts.push_back(facts_of(text, c));
  out.assign(clusters.size(), false);
  for (size_t j = 1; j < clusters.size(); ++j) {
    out[j] = cluster_boundary([&](size_t i) { return facts[i]; }, clusters.size(), j);
  }
}

std::pair<double, MatchClass> combine_factor(const std::vector<WeightedQueryToken>& tokens,
                                             std::span<const double> qualities) {
  if (qualities.empty()) return {1.0, MatchClass::partial};
  double product = 1;
  bool all_one = true;
  bool all_zero = true;
  for (size_t i = 0; i < qualities.size(); ++i) {
    const double q = qualities[i];
    product *= std::max(1 - (1 - q) * tokens[i].weight, FACTOR_FLOOR);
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
  std::tie(out.factor, out.match_class) = combine_factor(tokens, qualities);
  out.qualities = std::move(qualities);
  out.spans = std::move(spans);
  out.matched = matched;
  return out;
}

std::expected<ScoredText, BoundaryError> score_token_spans(const std::vector<WeightedQueryToken>& tokens,
                                                           std::string_view text,
                                                           const std::vector<TokenSpan>* spans, bool validate) {
  if (spans && spans->size() != tokens.size()) return std::unexpected(BoundaryError{SPAN_COUNT_MISMATCH});
  const bool keys_ascii = std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.ascii_key.has_value(); });
  if (!keys_ascii || !is_ascii(text)) return score_token_spans_unicode(tokens, text, spans, validate);
  return score_ascii(tokens, text, spans, validate);
}

std::expected<ScoredText, BoundaryError> score_token_spans_unicode(const std::vector<WeightedQueryToken>& tokens,
                                                                   std::string_view text,
                                                                   const std::vector<TokenSpan>* spans,
                                                                   bool validate) {
  const std::vector<TextCluster> clusters = segment_clusters(text);
  const uint64_t char_count = clusters.empty() ? 0 : clusters.back().end_char;

  // The folded text, each code point remembering the cluster it came from.
  std::u32string folded;
  std::vector<uint32_t> owner;
  folded.reserve(text.size());
  owner.reserve(text.size());
  std::vector<ClusterFacts> facts;
  facts.reserve(clusters.size());
  std::string key;
  for (size_t c = 0; c < clusters.size(); ++c) {
    const TextCluster& cl = clusters[c];
    facts.push_back(facts_of(text, cl));
    key.clear();
    append_cluster_key(key, text.substr(cl.byte_start, cl.byte_end - cl.byte_start));
    size_t i = 0;
    while (i < key.size()) {
      folded.push_back(next_char(key, i));
      owner.push_back(static_cast<uint32_t>(c));
    }
  }
  BoundarySet boundaries = new_boundary_set(char_count);
  for (size_t j = 1; j < clusters.size(); ++j) {
    if (cluster_boundary([&](size_t i) { return facts[i]; }, clusters.size(), j)) {
      boundaries.insert(clusters[j].first_char);
    }
  }

  std::vector<double> qualities(tokens.size(), 0);
  std::vector<TokenSpan> found(tokens.size());
  bool matched = true;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const std::u32string& want = tokens[k].key_chars;
    if (spans) {
      const TokenSpan& span = (*spans)[k];
      if (!span) {
        matched = false;
        continue;
      }
      if (!span_in_bounds(*span, char_count)) return std::unexpected(BoundaryError{SPAN_OUTSIDE_TEXT});
      const auto [start, end] = *span;
      if (validate) {
        const size_t from = prefix_bytes_for_chars(text, static_cast<uint64_t>(start));
        const size_t to = prefix_bytes_for_chars(text, static_cast<uint64_t>(end));
        std::string want_utf8;
        for (char32_t c : want) append_utf8(want_utf8, c);
        if (normalize_token_key(text.substr(from, to - from)).find(want_utf8) == std::string::npos) {
          return std::unexpected(BoundaryError{SPAN_NOT_TOKEN});
        }
      }
      qualities[k] = rate(boundaries.contains(start), boundaries.contains(end));
      found[k] = span;
      continue;
    }
    double best = -1;
    if (!want.empty() && want.size() <= folded.size()) {
      std::pair<uint64_t, uint64_t> last{UINT64_MAX, UINT64_MAX};
      for (size_t a = 0; a + want.size() <= folded.size(); ++a) {
        if (folded[a] != want[0] || folded.compare(a, want.size(), want) != 0) continue;
        const std::pair<uint64_t, uint64_t> candidate{clusters[owner[a]].first_char,
                                                      clusters[owner[a + want.size() - 1]].end_char};
        if (candidate == last) continue;  // each distinct span is rated once
        last = candidate;
        const double q = rate(boundaries.contains(candidate.first), boundaries.contains(candidate.second));
        if (q > best) {
          best = q;
          found[k] = std::pair<int64_t, int64_t>(candidate.first, candidate.second);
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
  const size_t m = c.size();
  for (size_t k = 0; k < m; ++k) {
    if (c[k] != ELLIPSIS) continue;
    const auto usable_next = [&] { return k + 1 < m && c[k + 1] != U' ' && c[k + 1] != ELLIPSIS; };
    if (k == 0) {
      c[k] = usable_next() ? c[k + 1] : U' ';
    } else if (c[k - 1] != U' ') {
      c[k] = c[k - 1];
    } else {
      c[k] = (k + 1 < m && usable_next()) ? c[k + 1] : U' ';
    }
  }
  std::u32string out;
  out.reserve(m + 2);
  const bool starts = text.starts_with("\u2026");
  const bool ends = text.ends_with("\u2026");
  if (no_spans && starts) out.push_back(c.front());
  out += c;
  if (no_spans && ends) out.push_back(c.back());
  std::string utf8;
  utf8.reserve(text.size() + 8);
  for (char32_t ch : out) append_utf8(utf8, ch);
  return utf8;
}

}  // namespace quorl::boundary_rank
