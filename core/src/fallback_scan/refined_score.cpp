/*
 * Scores a match from a snippet of the event instead of its whole text. refine_event_score has the
 * snippet built, finds the tokens in it again, and multiplies a match factor, a boundary factor,
 * recency and the tool weights into a range of four-decimal scores. When the snippet cannot be
 * built or scored the result is empty, and the matcher then uses its conservative bounds. Offsets
 * into the rendered text and into the snippet are both in characters, but they belong to different
 * texts and must not be mixed.
 */
#include "fallback_scan/refined_score.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "boundary_rank/spans.h"
#include "text.h"

namespace quorl::fallback_scan {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::string_view MIDDLE_DOT_JOIN = " \u00b7 ";
constexpr uint64_t SNIPPET_CONTEXT = 80;
constexpr double HALF_WAY_TOLERANCE = 1e-6;
constexpr double MS_PER_DAY = 86400000;

// Byte offset of every character of a text, and its length at the end.
std::vector<size_t> char_offsets(std::string_view text) {
  std::vector<size_t> offs;
  offs.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    offs.push_back(i);
    next_char(text, i);
  }
  offs.push_back(text.size());
  return offs;
}

std::string_view chars_between(std::string_view text, const std::vector<size_t>& offs, uint64_t a, uint64_t b) {
  return text.substr(offs[a], offs[b] - offs[a]);
}

// Besides ASCII only the middle dot and the ellipsis pass, the two signs snippet building adds
// itself. One accented letter therefore rejects the snippet and with it the refined score.
bool in_snippet_alphabet(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_char(s, i);
    if (c >= 0x80 && c != 0xB7 && c != 0x2026) return false;
  }
  return true;
}

// IEEE 754 total order, for factors that might be NaN or -0.
bool total_less(double a, double b) {
  auto key = [](double d) {
    auto bits = std::bit_cast<int64_t>(d);
    // A negative value has its lower 63 bits flipped, so larger magnitudes sort lower; -0 becomes
    // -1 and +0 stays 0, which puts -0 first.
    return bits ^ int64_t(uint64_t(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

struct Occurrences {
  std::vector<PhraseOccurrence> list;
  uint64_t shortest = 0;
};

Occurrences phrase_occurrences(std::string_view snippet, std::span<const std::string> tokens) {
  Occurrences r;
  std::vector<FoldedChar> folded;
  fold_text_into(snippet, folded);
  uint64_t from = 0;
  while (auto occ = find_phrase_occurrence(folded, tokens, from)) {
    uint64_t len = occ->end - occ->start;
    if (r.list.empty() || len < r.shortest) r.shortest = len;
    from = occ->end;
    r.list.push_back(std::move(*occ));
  }
  return r;
}

double phrase_factor(const Occurrences& occ, uint64_t query_length) {
  uint64_t n = occ.list.size();
  if (query_length == 0 || occ.shortest == 0 || n == 0) return 0;
  double count = double(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
  // Two occurrences, the shortest 14 characters long, with a query length of 7 give 0.75 * 0.5 =
  // 0.375.
  return (1 - std::pow(0.5, count)) * std::min(double(query_length) / double(occ.shortest), 1.0);
}

// The snippet around a phrase occurrence [s, e) of the rendered text.
std::optional<std::string> phrase_snippet(const RenderedEvent& ev, const std::vector<size_t>& offs, uint64_t s,
                                          uint64_t e) {
  const std::string_view text = ev.text;
  const uint64_t n = offs.size() - 1;
  if (!ev.has_output) {
    std::string raw;
    if (s > SNIPPET_CONTEXT) raw += ELLIPSIS;
    // A match at 100 to 107 in 500 characters takes 20 to 187, with an ellipsis on both sides.
    raw += chars_between(text, offs, s > SNIPPET_CONTEXT ? s - SNIPPET_CONTEXT : 0, std::min(e + SNIPPET_CONTEXT, n));
    if (e + SNIPPET_CONTEXT < n) raw += ELLIPSIS;
    return collapse_whitespace(raw);
  }

  const uint64_t out_start = ev.output_start, out_end = std::min<uint64_t>(ev.text_chars, n);
  if (out_start > out_end) return std::nullopt;
  std::string source;
  uint64_t ms, me;
  bool cut;
  // A match that starts before the output is put in front, followed by the whole collapsed output,
  // so its range in source is simply 0 to e - s.
  if (s < out_start) {
    auto output = collapse_whitespace(chars_between(text, offs, out_start, out_end));
    if (!output) return std::nullopt;
    source = chars_between(text, offs, s, e);
    if (!output->empty()) {
      source += MIDDLE_DOT_JOIN;
      source += *output;
    }
    ms = 0;
    me = e - s;
    cut = s != 0;
  } else {
    // Inside the output, head and input are left out and the match is shifted to count from the
    // output's start; cut records that something was dropped ahead of it.
    source = chars_between(text, offs, out_start, out_end);
    ms = s - out_start;
    me = e - out_start;
    cut = out_start != 0;
  }
  if (has_non_ascii_white_space(source)) return std::nullopt;

  // Collapse white space runs while mapping each source position to its
  // position in the collapsed text.
  std::string norm;
  norm.reserve(source.size());
  // For a source of a, two spaces and b, norm is "a b" and map is 0, 1, 2, 2, 3: the second space
  // maps to the b, and the last entry lets a match end at the end of the source.
  std::vector<uint64_t> map;
  map.reserve(source.size() + 1);
  std::vector<size_t> norm_offs;
  norm_offs.reserve(source.size() + 1);
  uint64_t j = 0;
  size_t i = 0;
  while (i < source.size()) {
    size_t at = i;
    char32_t c = next_char(source, i);
    if (!is_white_space(c)) {
      map.push_back(j);
      norm_offs.push_back(norm.size());
      norm.append(source, at, i - at);
      ++j;
      continue;
    }
    map.push_back(j);
    size_t run_end = i;
    uint64_t run_chars = 1;
    while (run_end < source.size()) {
      size_t k = run_end;
      if (!is_white_space(next_char(source, k))) break;
      run_end = k;
      ++run_chars;
    }
    if (j > 0 && run_end < source.size()) {
      norm_offs.push_back(norm.size());
      norm.push_back(' ');
      ++j;
    }
    for (uint64_t k = 1; k < run_chars; ++k) map.push_back(j);
    i = run_end;
  }
  map.push_back(j);
  norm_offs.push_back(norm.size());
  if (ms > me || me >= map.size()) return std::nullopt;

  const uint64_t m = j, ns = map[ms], ne = map[me];
  uint64_t ws = ns > SNIPPET_CONTEXT ? ns - SNIPPET_CONTEXT : 0;
  uint64_t we = std::min(ne + SNIPPET_CONTEXT, m);
  const uint64_t target = (ne > ns ? ne - ns : 0) + 2 * SNIPPET_CONTEXT;
  // Near an edge the window is cut short and the other side gets the rest. With a match at 10 to
  // 17 in 500 characters it is first 0 to 97; the target is 167, so the end moves by 70 to 167.
  if (we - ws < target) {
    uint64_t shortfall = target - (we - ws);
    uint64_t grow = std::min(shortfall, m - we);
    we += grow;
    shortfall -= grow;
    ws -= std::min(shortfall, ws);
  }
  std::string snippet;
  if (cut || ws > 0) snippet += ELLIPSIS;
  snippet.append(norm, norm_offs[ws], norm_offs[we] - norm_offs[ws]);
  if (we < m) snippet += ELLIPSIS;
  return snippet;
}

// The snippet of an all-terms match: one piece per merged window around the
// first occurrence of each token.
std::optional<std::string> all_terms_snippet(const RenderedEvent& ev, const std::vector<size_t>& offs,
                                             std::span<const std::string> tokens) {
  const uint64_t n = offs.size() - 1;
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  windows.reserve(tokens.size());
  for (const std::string& t : tokens) {
    TokenOccurrences occ = count_token_occurrences(t, ev.text, true);
    if (!occ.found) return std::nullopt;
    windows.emplace_back(occ.first_start > SNIPPET_CONTEXT ? occ.first_start - SNIPPET_CONTEXT : 0,
                         std::min(occ.first_end + SNIPPET_CONTEXT, n));
  }
  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (auto w : windows) {
    // Windows that merely touch are joined too. Tokens at 100-104 and 200-203 give 20-184 and
    // 120-283, merged to 20-283.
    if (!merged.empty() && w.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, w.second);
    } else {
      merged.push_back(w);
    }
  }
  std::string snippet;
  for (auto [a, b] : merged) {
    std::string raw;
    // The ellipses are attached before collapsing, so white space next to a cut stays as one space
    // instead of being trimmed.
    if (a > 0) raw += ELLIPSIS;
    raw += chars_between(ev.text, offs, a, b);
    if (b < n) raw += ELLIPSIS;
    auto piece = collapse_whitespace(raw);
    if (!piece) return std::nullopt;
    if (!snippet.empty()) snippet.push_back(' ');
    snippet += *piece;
  }
  return snippet;
}

}  // namespace

std::optional<std::string> collapse_whitespace(std::string_view text) {
  if (has_non_ascii_white_space(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for_each_ascii_word(text, [&](std::string_view w) {
    // Vertical tab is White_Space too; split at it as well.
    size_t start = 0;
    // k runs one past the end so that the last piece is flushed. An a and a b around a vertical
    // tab become "a b", and neighbouring tabs add no empty piece.
    for (size_t k = 0; k <= w.size(); ++k) {
      if (k < w.size() && w[k] != '\v') continue;
      if (k > start) {
        if (!out.empty()) out.push_back(' ');
        out.append(w, start, k - start);
      }
      start = k + 1;
    }
    return true;
  });
  return out;
}

std::optional<std::string_view> char_range(std::string_view text, uint64_t a, uint64_t b) {
  if (b < a) return std::nullopt;
  size_t start = prefix_bytes_for_chars(text, a);
  // Counting again tells a full prefix from one cut short by the end of the text; a range that
  // runs past it yields nothing.
  if (char_count(text.substr(0, start)) < a) return std::nullopt;
  std::string_view rest = text.substr(start);
  size_t len = prefix_bytes_for_chars(rest, b - a);
  if (char_count(rest.substr(0, len)) < b - a) return std::nullopt;
  return rest.substr(0, len);
}

double recency_factor(double now_ms, int64_t time, double half_life_days) {
  // An event from the future counts as age 0 and factor 1. With a half-life of 7 days an age of 14
  // days gives 0.25.
  double age = std::max(now_ms - double(time), 0.0);
  return std::pow(2.0, (age / -MS_PER_DAY) / half_life_days);
}

// x is in units of 0.0001. 1234.3 gives 0.1234 twice and 1234.7 gives 0.1235 twice; only within
// the tolerance of 1234.5 do both neighbours stay as a range.
std::pair<double, double> round_refined_score(double x) {
  double fl = std::floor(x);
  double lower = std::clamp(fl / 10000, 0.0, 1.0);
  double upper = std::clamp(std::ceil(x) / 10000, 0.0, 1.0);
  if (lower != upper) {
    double d = x - fl;
    if (std::fabs(d - 0.5) > HALF_WAY_TOLERANCE) {
      if (d < 0.5) {
        upper = lower;
      } else {
        lower = upper;
      }
    }
  }
  return {lower, upper};
}

std::optional<std::string> build_event_snippet(const RefineQuery& q, const RenderedEvent& ev, bool all_terms) {
  if (ev.has_unicode_space) return std::nullopt;
  const std::vector<size_t> offs = char_offsets(ev.text);
  std::optional<std::string> snippet;
  if (!all_terms) {
    auto first = find_phrase_occurrence(fold_text(ev.text), q.phrase_tokens, 0);
    if (!first) return std::nullopt;
    snippet = phrase_snippet(ev, offs, first->start, first->end);
  } else {
    snippet = all_terms_snippet(ev, offs, q.all_terms_tokens);
  }
  if (!snippet || !in_snippet_alphabet(*snippet)) return std::nullopt;
  return snippet;
}

std::optional<std::pair<double, double>> refine_event_score(const RefineQuery& q, const RenderedEvent& ev,
                                                            int64_t time, bool all_terms) {
  if (q.prepared == nullptr) return std::nullopt;
  const std::optional<std::string> snippet = build_event_snippet(q, ev, all_terms);
  if (!snippet) return std::nullopt;

  // Searched again because positions in the rendered text do not hold in the snippet, and
  // occurrences cut off by it earn nothing.
  const Occurrences occ = phrase_occurrences(*snippet, q.phrase_tokens);
  const double phrase = phrase_factor(occ, q.query_length);
  double match_factor, boundary_factor;
  if (!all_terms) {
    if (occ.list.empty()) return std::nullopt;
    const std::string decut = boundary_rank::decut_text(*snippet, false);
    std::optional<double> best;
    uint64_t best_len = 0;
    std::vector<boundary_rank::TokenSpan> spans;
    for (const PhraseOccurrence& o : occ.list) {
      spans.clear();
      for (auto [a, b] : o.spans) spans.emplace_back(std::pair<int64_t, int64_t>(int64_t(a), int64_t(b)));
      auto scored = boundary_rank::score_token_spans(*q.prepared, decut, &spans, false);
      if (!scored) continue;
      uint64_t len = o.end - o.start;
      // The highest factor wins, then the shorter occurrence, then the later one.
      if (!best || (!total_less(scored->factor, *best) && (total_less(*best, scored->factor) || len <= best_len))) {
        best = scored->factor;
        best_len = len;
      }
    }
    if (!best) return std::nullopt;
    match_factor = phrase;
    boundary_factor = *best;
  } else {
    uint64_t found = 0, s = std::numeric_limits<uint64_t>::max(), e = 0;
    for (const std::string& t : q.all_terms_tokens) {
      TokenOccurrences o = count_token_occurrences(t, *snippet, true);
      if (!o.found) continue;
      ++found;
      s = std::min(s, o.first_start);
      e = std::max(e, o.first_end);
    }
    double term = q.all_terms_tokens.empty() ? 0 : double(found) / double(q.all_terms_tokens.size());
    // Two of two terms found, with a query length of 7 over a spread of 70, give 0.1 * 0.5 + 0.5 =
    // 0.55, so distance costs at most half.
    if (found >= 2) {
      uint64_t spread = e > s ? e - s : 0;
      if (auto between = char_range(*snippet, s, std::max(s, e))) {
        // Each ellipsis in between counts as 80 more characters, so pieces separated by a cut do
        // not look close together.
        for (size_t at = between->find(ELLIPSIS); at != std::string_view::npos;
             at = between->find(ELLIPSIS, at + ELLIPSIS.size())) {
          spread = spread > std::numeric_limits<uint64_t>::max() - 80 ? std::numeric_limits<uint64_t>::max()
                                                                       : spread + 80;
        }
      }
      term *= std::min(double(q.query_length) / double(std::max<uint64_t>(spread, 1)), 1.0) * 0.5 + 0.5;
    }
    const std::string decut = boundary_rank::decut_text(*snippet, true);
    auto scored = boundary_rank::score_token_spans(*q.prepared, decut, nullptr, true);
    if (!scored) return std::nullopt;
    boundary_factor = scored->factor;
    match_factor = term > phrase ? term : phrase;
  }

  const ScoreContract& c = q.contract;
  const double recency = recency_factor(q.now_ms, time, c.half_life_days);
  // Floating-point products depend on their grouping, so regrouping these factors could move a
  // score across a four-decimal step.
  const double x = c.source_tool * ((c.who_tool * (recency * match_factor)) * boundary_factor) * 10000;
  return round_refined_score(x);
}

}  // namespace quorl::fallback_scan
