/*
 * Turns an event view into one searchable text and finds tokens and phrases in it. Rendering joins
 * head, input and output and reports where the output begins in characters, which the snippet code
 * depends on. Token counting has two routes: pure ASCII text is scanned bytewise, while other text
 * is first folded to one byte per character so that offsets stay character positions. Phrase
 * search works on characters the caller has already folded and can be resumed from the end of the
 * previous hit.
 */
#include "fallback_scan/event_text.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"
#include "unicode_v16/properties.h"

namespace quorl::fallback_scan {

namespace {

// Only letters may be folded by setting bit 0x20: applied to other bytes it would join unrelated
// ones, such as '[' and '{'.
bool is_lower_letter(uint8_t b) { return b >= 'a' && b <= 'z'; }

// A needle byte against a text byte: letters without case, the rest exactly.
bool ci_byte_eq(uint8_t hay, uint8_t needle) { return is_lower_letter(needle) ? (hay | 0x20) == needle : hay == needle; }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The trimmed view must point into s, since its distance from the start of s is what gets counted.
uint64_t leading_white_space_chars(std::string_view s, std::string_view trimmed) {
  return char_count(s.substr(0, size_t(trimmed.data() - s.data())));
}

}  // namespace

std::optional<int64_t> read_lenient_ts(json::View v) { return v.get_i64(); }
std::optional<std::string_view> read_lenient_text(json::View v) { return v.get_string(); }
std::optional<bool> read_lenient_ok(json::View v) { return v.get_bool(); }

bool has_non_ascii_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (is_white_space(next_char(s, i))) return true;
  }
  return false;
}

bool render_event_text_into(const EventView& e, RenderedEvent& out) {
  // The output is left as it was, so after false the caller must not read it: it may still hold
  // the previous event.
  if (e.kind == "control") return false;
  std::string_view kind = e.kind.value_or("");
  std::string_view raw_name = e.name.value_or("");
  std::string_view raw_input = e.input.value_or("");
  std::string_view output = e.output.value_or("");
  // Checked on the raw fields, before trimming can remove the evidence; build_event_snippet gives
  // up on such an event.
  out.has_unicode_space = has_non_ascii_white_space(kind) || has_non_ascii_white_space(raw_name) ||
                          has_non_ascii_white_space(raw_input) || has_non_ascii_white_space(output);

  std::string_view name = trim_white_space(raw_name);
  std::string_view input = trim_white_space(raw_input);
  std::string& t = out.text;
  t.clear();
  // The fixed words need at most 16 + 9 + 2 + 1 = 28 bytes, so 32 spare bytes avoid regrowth.
  t.reserve(name.size() + input.size() + output.size() + 32);
  if (kind == "subagent_result") {
    t += name.empty() ? "subagent result" : "subagent result ";
  } else if (kind == "subagent_start") {
    t += name.empty() ? "subagent" : "subagent ";
  }
  t += name;
  if (e.ok == false) t += " [failed]";
  if (!t.empty() && !input.empty()) t += ": ";
  t += input;

  out.has_output = false;
  out.output_start = 0;
  out.text_chars = 0;
  if (output.empty()) return true;

  // For the head and input "read: a" of 7 characters the output starts at 8. With both empty the
  // text is a line feed and the output, trimming removes at least that line feed, and the start
  // becomes 0.
  uint64_t output_start = char_count(t) + 1;
  t.push_back('\n');
  t += output;
  std::string_view trimmed = trim_white_space(t);
  uint64_t removed_front = leading_white_space_chars(t, trimmed);
  output_start = output_start > removed_front ? output_start - removed_front : 0;
  if (trimmed.size() != t.size()) {
    // Both numbers are taken before the erase, because trimmed points into the string being
    // changed.
    size_t front = size_t(trimmed.data() - t.data());
    size_t len = trimmed.size();
    t.erase(0, front);
    t.resize(len);
  }
  out.text_chars = char_count(t);
  out.output_start = output_start;
  // Output made only of white space is trimmed away, which leaves its start at or past the end and
  // counts as no output.
  out.has_output = output_start < out.text_chars;
  return true;
}

std::optional<RenderedEvent> render_event_text(const EventView& event) {
  RenderedEvent out;
  if (!render_event_text_into(event, out)) return std::nullopt;
  return out;
}

FoldedChar fold_char(char32_t c) {
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') return {uint8_t(c - 'A' + 'a'), true};
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return {uint8_t(c), true};
    return {UNFOLDED, false};
  }
  switch (c) {
    case 0x130:
    case 0x131: return {'i', true};
    case 0x17F: return {'s', true};
    case 0x212A: return {'k', true};
    // A non-ASCII letter is a word character with no byte of its own: it matches no token and
    // cannot be skipped as a separator either.
    default: return {UNFOLDED, unicode_v16::char_property_bits(c, unicode_v16::ALPHANUMERIC)};
  }
}

FoldedChar next_folded_char(std::string_view text, size_t& i) { return fold_char(next_char(text, i)); }

void fold_text_into(std::string_view text, std::vector<FoldedChar>& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(next_folded_char(text, i));
}

std::vector<FoldedChar> fold_text(std::string_view text) {
  std::vector<FoldedChar> out;
  fold_text_into(text, out);
  return out;
}

size_t find_ascii_ci(std::string_view hay, std::string_view needle, size_t from) {
  const size_t n = needle.size();
  if (n == 0) return from <= hay.size() ? from : std::string_view::npos;
  if (hay.size() < n || from > hay.size() - n) return std::string_view::npos;
  const auto* h = reinterpret_cast<const uint8_t*>(hay.data());
  const auto* nd = reinterpret_cast<const uint8_t*>(needle.data());
  const size_t last = hay.size() - n;
  auto rest_eq = [&](size_t pos) {
    for (size_t k = 1; k < n; ++k) {
      if (!ci_byte_eq(h[pos + k], nd[k])) return false;
    }
    return true;
  };
  size_t i = from;
#if defined(__SSE2__)
  // Candidates are positions whose first and last bytes both match, tested
  // sixteen at a time; only those are compared in full.
  const __m128i fold0 = _mm_set1_epi8(is_lower_letter(nd[0]) ? 0x20 : 0);
  const __m128i want0 = _mm_set1_epi8(char(nd[0]));
  const __m128i fold1 = _mm_set1_epi8(is_lower_letter(nd[n - 1]) ? 0x20 : 0);
  const __m128i want1 = _mm_set1_epi8(char(nd[n - 1]));
  // The second load ends at i + n + 14, which is inside hay only while i + 15 <= last. With 40
  // bytes and a needle of 3, last is 37, so blocks start at 0 and 16 and the byte loop takes 32 to
  // 37.
  for (; i + 15 <= last; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold0), want0),
                               _mm_cmpeq_epi8(_mm_or_si128(b, fold1), want1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
    while (mask) {
      size_t pos = i + size_t(__builtin_ctz(mask));
      if (rest_eq(pos)) return pos;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; ++i) {
    if (ci_byte_eq(h[i], nd[0]) && rest_eq(i)) return i;
  }
  return std::string_view::npos;
}

TokenOccurrences count_token_occurrences(std::string_view needle, std::string_view text, bool first_only) {
  TokenOccurrences r;
  auto note = [&](uint64_t start) {
    if (r.count == 0) {
      r.found = true;
      r.first_start = start;
      r.first_end = start + needle.size();
    }
    ++r.count;
  };
  if (is_ascii(text)) {
    for (size_t p = find_ascii_ci(text, needle, 0); p != std::string_view::npos;
         p = find_ascii_ci(text, needle, p + needle.size())) {
      note(p);
      if (first_only) break;
    }
    return r;
  }
  // One folded byte per character, so positions are character positions.
  thread_local std::string folded;
  folded.clear();
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size();) folded.push_back(char(next_folded_char(text, i).byte));
  for (size_t p = folded.find(needle); p != std::string::npos; p = folded.find(needle, p + needle.size())) {
    note(p);
    if (first_only) break;
  }
  return r;
}

std::optional<PhraseOccurrence> find_phrase_occurrence(const std::vector<FoldedChar>& folded,
                                                       std::span<const std::string> tokens, uint64_t from) {
  const uint64_t n = folded.size();
  if (tokens.empty() || tokens[0].empty()) return std::nullopt;
  const auto first = static_cast<uint8_t>(tokens[0][0]);
  auto token_at = [&](const std::string& t, uint64_t q) {
    if (t.size() > n - q) return false;
    for (size_t j = 0; j < t.size(); ++j) {
      if (folded[q + j].byte != static_cast<uint8_t>(t[j])) return false;
    }
    return true;
  };
  PhraseOccurrence occ;
  // A start needs no word boundary. Tokens "foo" and "bar" match "foo/bar" with spans 0-3 and 4-7
  // and also "foobar", but not "fooxbar", where the x is a word character.
  for (uint64_t p = from; p < n; ++p) {
    if (folded[p].byte != first) continue;
    occ.spans.clear();
    uint64_t q = p;
    bool ok = true;
    for (size_t k = 0; k < tokens.size(); ++k) {
      // Separators fold to 0xFF and never match a token byte, so skipping all
      // of them before a token is the same as trying every count.
      if (k > 0) {
        while (q < n && !folded[q].word) ++q;
      }
      if (!token_at(tokens[k], q)) {
        ok = false;
        break;
      }
      occ.spans.emplace_back(q, q + tokens[k].size());
      q += tokens[k].size();
    }
    if (ok) {
      occ.start = p;
      occ.end = q;
      return occ;
    }
  }
  return std::nullopt;
}

}  // namespace quorl::fallback_scan
