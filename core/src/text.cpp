#include "text.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "unicode_v16/tables.h"
#include "utf8_validate.h"

namespace quorl {

char32_t next_char(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char b0 = p[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Well-formed sequences per Unicode table 3-7; anything else is replaced,
  // consuming the longest prefix that could have started a valid sequence.
  int len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return REPLACEMENT_CHAR;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= n) {
      i = j;
      return REPLACEMENT_CHAR;
    }
    unsigned char b = p[j];
    if (b < lo || b > hi) {
      i = j;
      return REPLACEMENT_CHAR;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  // Short texts (names, paths, keys) are done before a vector kernel would
  // have loaded its tables; up to three of its 64-byte blocks, the copy that
  // pads its last block costs more than the scalar loop saves (a path of a
  // hundred bytes takes half as long scalar).
  if (s.size() < 192) return is_valid_utf8_with(Utf8Kernel::scalar, s);
  return is_valid_utf8_with(fastest_utf8_kernel(), s);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    char32_t c = next_char(bytes, i);
    if (c == REPLACEMENT_CHAR)
      append_utf8(out, c);
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

namespace {

// Bytes that are not continuation bytes (10xxxxxx): the characters of valid
// UTF-8. Tool outputs of many kilobytes are counted this way, 16 bytes a step.
uint64_t count_leading_bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  uint64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Signed, continuation bytes are -128..-65: all others compare greater.
  const __m128i last_continuation = _mm_set1_epi8(static_cast<char>(0xBF));
  const __m128i zero = _mm_setzero_si128();
  while (n - i >= 16) {
    // Each lane counts up to 255 before the lanes are summed.
    __m128i lanes = zero;
    for (int k = 0; k < 255 && n - i >= 16; ++k, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpgt_epi8(x, last_continuation));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += (p[i] & 0xC0) != 0x80;
  return count;
}

}  // namespace

uint64_t char_count(std::string_view s) {
  // Ill-formed input is rare and counted by the slow path.
  if (is_valid_utf8(s)) return count_leading_bytes(s);
  uint64_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

size_t prefix_bytes_for_chars(std::string_view s, uint64_t n) {
  size_t i = 0;
  for (uint64_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return i;
}

std::string_view utf8_head(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool is_white_space(char32_t c) { return unicode_v16::is_white_space(c); }

std::string_view trim_start_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end_white_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last scalar value.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    char32_t c = next_char(s, j);
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_end_white_space(trim_start_white_space(s)); }

namespace {
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && eq_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace quorl
