#include "json/reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "json/writer.h"

namespace quorl::json {

namespace {

using Node = detail::TapeEntry;

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view LONE_LEADING = "lone leading surrogate in hex escape";
constexpr std::string_view LONE_TRAILING = "lone trailing surrogate in hex escape";

// Where parsing stopped: `at` is the offset one past the last byte examined.
struct Fail {
  std::string_view message;
  uint64_t at = 0;
};

struct ByteTables {
  bool space[256] = {};
  // Bytes that end a run of plain string text: '"', '\', controls, non-ASCII.
  bool string_special[256] = {};
  int8_t hex[256] = {};
  // What may follow a backslash other than 'u': one table lookup instead of
  // a branch on each letter, as escapes in tool output come in every kind.
  bool simple_escape[256] = {};
  // The byte each of those stands for.
  char unescaped[256] = {};
};

constexpr ByteTables make_tables() {
  ByteTables t;
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t.space[c] = true;
  for (unsigned char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t.simple_escape[c] = true;
  for (auto [c, value] : {std::pair<unsigned char, char>{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'},
                          {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}})
    t.unescaped[c] = value;
  for (int c = 0; c < 256; ++c) {
    t.string_special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    t.hex[c] = c >= '0' && c <= '9'   ? int8_t(c - '0')
               : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? int8_t(c - 'A' + 10)
                                      : int8_t(-1);
  }
  return t;
}

constexpr ByteTables TABLES = make_tables();

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline const char* skip_space(const char* p, const char* end) {
  while (p < end && TABLES.space[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// First byte at or after `s` that is '"', '\', a control or non-ASCII, or `end`.
inline const char* skip_plain(const char* s, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - s >= 32) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    // Signed compare: below 0x20 catches the controls and every byte >= 0x80.
    __m128i ma = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, backslash)),
                              _mm_cmplt_epi8(a, space));
    __m128i mb = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                              _mm_cmplt_epi8(b, space));
    uint32_t bits = uint32_t(_mm_movemask_epi8(ma)) | uint32_t(_mm_movemask_epi8(mb)) << 16;
    if (bits) return s + std::countr_zero(bits);
    s += 32;
  }
  if (end - s >= 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i ma = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, backslash)),
                              _mm_cmplt_epi8(a, space));
    uint32_t bits = uint32_t(_mm_movemask_epi8(ma));
    if (bits) return s + std::countr_zero(bits);
    s += 16;
  }
#else
  // Eight bytes at a time: flag bytes equal to '"' or '\', below 0x20, or with
  // the high bit set. The lowest flag is exact (borrows only run upwards).
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGH = 0x8080808080808080ull;
  while (end - s >= 8) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    if constexpr (std::endian::native == std::endian::little) {
      uint64_t q = w ^ (ONES * '"');
      uint64_t b = w ^ (ONES * '\\');
      uint64_t m = ((q - ONES) & ~q) | ((b - ONES) & ~b) | ((w - ONES * 0x20) & ~w) | w;
      m &= HIGH;
      if (m) return s + std::countr_zero(m) / 8;
      s += 8;
    } else {
      break;
    }
  }
#endif
  while (s < end && !TABLES.string_special[static_cast<unsigned char>(*s)]) ++s;
  return s;
}

#if defined(__SSE2__)
// One bit for each of the 64 bytes at `s` that is '"', '\', a control or
// non-ASCII.
inline uint64_t special_bits(const char* s) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
    // Signed compare: below 0x20 catches the controls and every byte >= 0x80.
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                   _mm_cmplt_epi8(x, space));
    bits |= uint64_t{uint32_t(_mm_movemask_epi8(m))} << (16 * i);
  }
  return bits;
}

// The special bytes of the 64 at `s` in text known to be valid UTF-8, where
// non-ASCII bytes are plain.
struct AsciiMasks {
  uint64_t quote = 0, backslash = 0, control = 0;
  // '"', 'n', 't' or 'r': what follows a backslash in most escapes.
  uint64_t common_escape = 0;
};

inline AsciiMasks ascii_masks(const char* s) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  AsciiMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
    const unsigned shift = 16u * unsigned(i);
    const __m128i q = _mm_cmpeq_epi8(x, quote);
    m.quote |= uint64_t{uint32_t(_mm_movemask_epi8(q))} << shift;
    const __m128i letter = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('t'))),
                                        _mm_cmpeq_epi8(x, _mm_set1_epi8('r')));
    m.common_escape |= uint64_t{uint32_t(_mm_movemask_epi8(_mm_or_si128(q, letter)))} << shift;
    m.backslash |= uint64_t{uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)))} << shift;
    // Below 0x20 as a signed byte, less the bytes whose high bit is set.
    m.control |= uint64_t{uint32_t(_mm_movemask_epi8(_mm_andnot_si128(x, _mm_cmplt_epi8(x, space))))} << shift;
  }
  return m;
}
#endif

std::atomic<bool> wide_allowed{true};

#if defined(__x86_64__)
// Whether long strings may be scanned and measured 64 bytes per instruction.
bool wide_windows() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has && wide_allowed.load(std::memory_order_relaxed);
}

// The windows of a long string in valid UTF-8 that the quick rule of
// `string_in` settles, with AVX-512: one compare here does the work of four
// SSE2 ones and a mask merge, and this scan is most of a parse. Returns the
// start of the first window it cannot settle (or of the last, shorter
// stretch), or the byte after the closing quote with `closed` set.
__attribute__((target("avx512f,avx512bw,bmi"))) const char* settle_windows_wide(const char* s, const char* end,
                                                                                 bool& escaped, bool& closed) {
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i space = _mm512_set1_epi8(0x20);
  const __m512i n = _mm512_set1_epi8('n'), t = _mm512_set1_epi8('t'), r = _mm512_set1_epi8('r');
  while (end - s >= 64) {
    const __m512i x = _mm512_loadu_si512(s);
    const uint64_t q = _mm512_cmpeq_epi8_mask(x, quote);
    const uint64_t b = _mm512_cmpeq_epi8_mask(x, backslash);
    const uint64_t control = _mm512_cmplt_epu8_mask(x, space);
    const uint64_t common_escape =
        q | _mm512_cmpeq_epi8_mask(x, n) | _mm512_cmpeq_epi8_mask(x, t) | _mm512_cmpeq_epi8_mask(x, r);
    const uint64_t escaped_at = b << 1;
    const uint64_t closing = q & ~escaped_at;
    const uint64_t upto = closing ? closing ^ (closing - 1) : ~uint64_t{0};
    if ((b & escaped_at) || (b >> 63) || ((control | (escaped_at & ~common_escape)) & upto)) return s;
    if (b & upto) escaped = true;
    if (closing) {
      closed = true;
      return s + std::countr_zero(closing) + 1;
    }
    s += 64;
  }
  return s;
}
#endif

// First byte at or after `s` that is '"', '\' or a control, or `end`.
inline const char* skip_plain_ascii(const char* s, const char* end) {
  while (s < end) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++s;
  }
  return s;
}

// Length of the well-formed UTF-8 sequence at `s` (whose first byte is >= 0x80),
// 0 when it is ill-formed, -1 when the input ends inside it.
inline int utf8_sequence(const char* cs, const char* ce) {
  const auto* s = reinterpret_cast<const unsigned char*>(cs);
  const auto* end = reinterpret_cast<const unsigned char*>(ce);
  unsigned c = s[0];
  int len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    len = 2;
  } else if (c < 0xF0) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c < 0xF5) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (s + k == end) return -1;
    if (s[k] < lo || s[k] > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

class Scanner {
 public:
  // `valid_utf8`: the whole input is known to be valid UTF-8, so strings need
  // not check it again; what is accepted and every error stay the same.
  Scanner(const char* begin, const char* end, bool valid_utf8 = false)
      : begin_(begin), end_(end), valid_utf8_(valid_utf8) {
#if defined(__x86_64__)
    wide_ = valid_utf8 && wide_windows();
#endif
  }

  uint64_t off(const char* p) const { return uint64_t(p - begin_); }

  // The four hex digits at `q` of a \u escape, or -1.
  int hex4(const char* q, Fail& fail) const {
    if (end_ - q < 4) {
      fail = {EOF_STRING, off(end_)};
      return -1;
    }
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = TABLES.hex[static_cast<unsigned char>(q[i])];
      if (h < 0) {
        fail = {INVALID_ESCAPE, off(q + i) + 1};
        return -1;
      }
      v = v << 4 | h;
    }
    return v;
  }

  // Checks the escape whose backslash is at `s`; returns the byte after it.
  const char* escape(const char* s, Fail& fail) const {
    if (end_ - s < 2) {
      fail = {EOF_STRING, off(end_)};
      return nullptr;
    }
    if (TABLES.simple_escape[static_cast<unsigned char>(s[1])]) return s + 2;
    if (s[1] != 'u') {
      fail = {INVALID_ESCAPE, off(s) + 2};
      return nullptr;
    }
    int cp = hex4(s + 2, fail);
    if (cp < 0) return nullptr;
    s += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail = {LONE_TRAILING, off(s)};
      return nullptr;
    }
    if (cp < 0xD800 || cp > 0xDBFF) return s;
    // A leading surrogate must be followed by an escaped trailing one.
    if (s == end_ || (s + 1 == end_ && *s == '\\')) {
      fail = {EOF_STRING, off(end_)};
      return nullptr;
    }
    if (s[0] != '\\' || s[1] != 'u') {
      fail = {LONE_LEADING, off(s)};
      return nullptr;
    }
    int low = hex4(s + 2, fail);
    if (low < 0) return nullptr;
    if (low < 0xDC00 || low > 0xDFFF) {
      fail = {LONE_LEADING, off(s + 6)};
      return nullptr;
    }
    return s + 6;
  }

  // The special byte at `at` ('"', '\', a control or non-ASCII) and what it
  // starts: the byte after that, or nullptr with `fail` set. Sets `closed` at
  // the closing quote and `escaped` at an escape.
  const char* special(const char* at, bool& escaped, bool& closed, Fail& fail) const {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c == '"') {
      closed = true;
      return at + 1;
    }
    if (c == '\\') {
      escaped = true;
      return escape(at, fail);
    }
    if (c < 0x20) {
      fail = {"control character (\\u0000-\\u001F) found while parsing a string", off(at) + 1};
      return nullptr;
    }
    const int len = utf8_sequence(at, end_);
    if (len <= 0) {
      fail = len < 0 ? Fail{EOF_STRING, off(end_)} : Fail{"invalid UTF-8 in string", off(at) + 1};
      return nullptr;
    }
    return at + len;
  }

  // Scans the string whose opening quote is at `p`; returns the byte after the
  // closing quote. Sets `escaped` when the text holds an escape.
  const char* string(const char* p, bool& escaped, Fail& fail) const {
    return valid_utf8_ ? string_in<true>(p, escaped, fail) : string_in<false>(p, escaped, fail);
  }

  template <bool ValidUtf8>
  const char* string_in(const char* p, bool& escaped, Fail& fail) const {
    const char* s = p + 1;
    bool closed = false;
#if defined(__SSE2__)
    // Long texts (tool output, say) go 64 bytes at a time: the special bytes
    // of a window are taken from one bit mask, so an escape every few dozen
    // bytes does not restart the scan.
    while (end_ - s >= 64) {
      uint64_t bits;
      if constexpr (ValidUtf8) {
#if defined(__x86_64__)
        if (wide_) {
          s = settle_windows_wide(s, end_, escaped, closed);
          if (closed) return s;
          if (end_ - s < 64) break;
        }
#endif
        // Most windows of a long text hold only short escapes such as \n:
        // when no backslash is escaped itself or ends the window, each one
        // escapes the byte after it, and the first quote not escaped closes
        // the string. Anything else (a \u escape, a control, a run of
        // backslashes) takes the byte by byte path below.
        const AsciiMasks m = ascii_masks(s);
        const uint64_t b = m.backslash;
        const uint64_t escaped_at = b << 1;
        const uint64_t closing = m.quote & ~escaped_at;
        const uint64_t upto = closing ? closing ^ (closing - 1) : ~uint64_t{0};
        if (!(b & escaped_at) && !(b >> 63) && !((m.control | (escaped_at & ~m.common_escape)) & upto)) {
          if (b & upto) escaped = true;
          if (closing) return s + std::countr_zero(closing) + 1;
          s += 64;
          continue;
        }
        bits = m.quote | b | m.control;
      } else {
        bits = special_bits(s);
      }
      const char* next = s + 64;
      while (bits) {
        const char* after = special(s + std::countr_zero(bits), escaped, closed, fail);
        if (!after || closed) return after;
        if (after >= s + 64) {
          next = after;
          break;
        }
        bits &= ~uint64_t{0} << (after - s);
      }
      s = next;
    }
#endif
    for (;;) {
      s = ValidUtf8 ? skip_plain_ascii(s, end_) : skip_plain(s, end_);
      if (s == end_) {
        fail = {EOF_STRING, off(end_)};
        return nullptr;
      }
      s = special(s, escaped, closed, fail);
      if (!s || closed) return s;
    }
  }

  // When from_chars reports a range error: whether the literal [p, e) is too
  // large (rather than too small) for a double, from the decimal exponent of
  // its first significant digit.
  static bool overflows(const char* p, const char* e) {
    if (*p == '-') ++p;
    const char* q = p;
    while (q < e && is_digit(*q)) ++q;
    const char* int_end = q;
    int64_t e10;
    const char* lead = p;
    while (lead < int_end && *lead == '0') ++lead;
    if (lead < int_end) {
      e10 = int_end - lead - 1;
    } else {
      e10 = -1;
      if (q < e && *q == '.') {
        ++q;
        while (q < e && *q == '0') ++q, --e10;
      }
    }
    while (q < e && (*q | 0x20) != 'e') ++q;
    if (q < e) {
      ++q;
      bool neg = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      int64_t x = 0;
      for (; q < e; ++q) x = std::min<int64_t>(x * 10 + (*q - '0'), int64_t{1} << 40);
      e10 += neg ? -x : x;
    }
    return e10 > 0;
  }

  // Parses the number at `p` (a '-' or a digit) into `n`; returns the byte after it.
  const char* number(const char* p, Node& n, Fail& fail) const {
    const char* s = p;
    bool neg = *s == '-';
    if (neg && ++s == end_) {
      fail = {EOF_VALUE, off(end_)};
      return nullptr;
    }
    const char* digits = s;
    uint64_t m = 0;
    if (*s == '0') {
      ++s;
      if (s < end_ && is_digit(*s)) {
        fail = {INVALID_NUMBER, off(s) + 1};
        return nullptr;
      }
    } else if (is_digit(*s)) {
      // Wraps past 20 digits; only used when the count says it is exact.
      while (s < end_ && is_digit(*s)) m = m * 10 + uint64_t(*s++ - '0');
    } else {
      fail = {INVALID_NUMBER, off(s) + 1};
      return nullptr;
    }
    const char* int_end = s;
    bool integer = true;
    if (s < end_ && *s == '.') {
      integer = false;
      if (++s == end_) {
        fail = {EOF_VALUE, off(end_)};
        return nullptr;
      }
      if (!is_digit(*s)) {
        fail = {INVALID_NUMBER, off(s) + 1};
        return nullptr;
      }
      while (s < end_ && is_digit(*s)) ++s;
    }
    if (s < end_ && (*s | 0x20) == 'e') {
      integer = false;
      ++s;
      if (s < end_ && (*s == '+' || *s == '-')) ++s;
      if (s == end_) {
        fail = {EOF_VALUE, off(end_)};
        return nullptr;
      }
      if (!is_digit(*s)) {
        fail = {INVALID_NUMBER, off(s) + 1};
        return nullptr;
      }
      while (s < end_ && is_digit(*s)) ++s;
    }
    n.end = off(s);
    if (integer) {
      size_t count = size_t(int_end - digits);
      bool exact = count <= 19;
      if (count == 20) {
        // Recount with overflow checks.
        uint64_t v = 0;
        exact = true;
        for (const char* q = digits; q < int_end && exact; ++q) {
          exact = !__builtin_mul_overflow(v, 10, &v) && !__builtin_add_overflow(v, uint64_t(*q - '0'), &v);
        }
        m = v;
      }
      if (exact && !neg) {
        n.kind = Kind::u64;
        n.payload = m;
        return s;
      }
      if (exact && m <= uint64_t{1} << 63) {
        n.kind = Kind::i64;
        n.payload = uint64_t{0} - m;
        return s;
      }
    }
    double d = 0;
    auto r = std::from_chars(p, s, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(p, s)) {
        fail = {"number out of range", off(s)};
        return nullptr;
      }
      d = neg ? -0.0 : 0.0;
    }
    n.kind = Kind::f64;
    n.payload = std::bit_cast<uint64_t>(d);
    return s;
  }

  // A literal that does not match `word` at `p`: where the match broke.
  Fail bad_literal(const char* p, std::string_view word) const {
    for (size_t k = 1; k < word.size(); ++k) {
      if (p + k == end_) return {EOF_VALUE, off(end_)};
      if (p[k] != word[k]) return {"expected ident", off(p + k) + 1};
    }
    return {"expected ident", off(p) + 1};  // not reached
  }

 private:
  const char* begin_;
  const char* end_;
  bool valid_utf8_;
  bool wide_ = false;
};

char* put_utf8(char* o, uint32_t c) {
  if (c < 0x80) {
    *o++ = char(c);
  } else if (c < 0x800) {
    *o++ = char(0xC0 | c >> 6);
    *o++ = char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *o++ = char(0xE0 | c >> 12);
    *o++ = char(0x80 | (c >> 6 & 0x3F));
    *o++ = char(0x80 | (c & 0x3F));
  } else {
    *o++ = char(0xF0 | c >> 18);
    *o++ = char(0x80 | (c >> 12 & 0x3F));
    *o++ = char(0x80 | (c >> 6 & 0x3F));
    *o++ = char(0x80 | (c & 0x3F));
  }
  return o;
}

uint32_t hex4_unchecked(const char* q) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 4 | uint32_t(TABLES.hex[static_cast<unsigned char>(q[i])]);
  return v;
}

// Decodes the escapes of an already validated string text into `out`, which
// has room for `raw.size()` bytes (decoding never grows a text); returns the
// decoded length.
size_t unescape(std::string_view raw, char* out) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  char* o = out;
  while (p < end) {
    const char* bs;
#if defined(__SSE2__)
    // Copy 16 bytes at a time up to the next backslash. The store may run past
    // the decoded text but stays within `out`: o - out <= p - raw.data().
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      uint32_t bits = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)));
      if (bits) {
        unsigned k = unsigned(std::countr_zero(bits));
        p += k;
        o += k;
        break;
      }
      p += 16;
      o += 16;
    }
    if (p < end && *p == '\\') {
      bs = p;
    } else {
      bs = static_cast<const char*>(std::memchr(p, '\\', size_t(end - p)));
      if (!bs) bs = end;
    }
#else
    bs = static_cast<const char*>(std::memchr(p, '\\', size_t(end - p)));
    if (!bs) bs = end;
#endif
    std::memcpy(o, p, size_t(bs - p));
    o += bs - p;
    if (bs == end) break;
    char c = bs[1];
    p = bs + 2;
    if (c != 'u') {
      *o++ = TABLES.unescaped[static_cast<unsigned char>(c)];
      continue;
    }
    uint32_t cp = hex4_unchecked(p);
    p += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = hex4_unchecked(p + 2);
      p += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    o = put_utf8(o, cp);
  }
  return size_t(o - out);
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  std::string out;
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return "expected `" + std::string(names[0]) + "`";
  if (names.size() == 2) return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string backticked(std::string_view prefix, std::string_view name) {
  std::string s(prefix);
  s += " `";
  s += name;
  s += '`';
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ParseError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error ParseError::to_error() const { return Error(ErrorKind::invalid_data, to_string()); }

// Decoded string texts: blocks kept across documents and handed out again.
struct Parser::Arena {
  static constexpr size_t BLOCK = 64 * 1024;
  std::vector<std::pair<std::unique_ptr<char[]>, size_t>> blocks;
  size_t current = 0;
  size_t used = 0;

  char* alloc(size_t n) {
    while (current < blocks.size()) {
      if (blocks[current].second - used >= n) {
        char* r = blocks[current].first.get() + used;
        used += n;
        return r;
      }
      ++current;
      used = 0;
    }
    size_t size = std::max(n, BLOCK);
    blocks.emplace_back(std::make_unique_for_overwrite<char[]>(size), size);
    current = blocks.size() - 1;
    used = n;
    return blocks.back().first.get();
  }
  void reset() {
    current = 0;
    used = 0;
  }
};

Parser::Parser() : arena_(std::make_unique<Arena>()) {}
Parser::~Parser() = default;

namespace {

// Line and column of the byte just before `offset` in `input`.
std::pair<uint64_t, uint64_t> place_in(std::string_view input, uint64_t offset) {
  offset = std::min<uint64_t>(offset, input.size());
  const char* p = input.data();
  const char* end = p + offset;
  uint64_t line = 1;
  const char* line_start = p;
  // memchr wants storage even for no bytes; an empty input may have none.
  while (const void* nl = p == end ? nullptr : std::memchr(p, '\n', size_t(end - p))) {
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = p;
  }
  return {line, uint64_t(end - line_start)};
}

}  // namespace

void detail::allow_wide_strings(bool allow) { wide_allowed.store(allow, std::memory_order_relaxed); }

std::pair<uint64_t, uint64_t> Parser::position(uint64_t offset) const { return place_in(input_, offset); }

ParseResult<View> Parser::parse(std::string_view input, Input known) {
  return parse_at(input, 0, MAX_DEPTH, true, known);
}

ParseResult<View> Parser::parse_prefix(std::string_view input, size_t offset, int max_depth, Input known) {
  return parse_at(input, std::min(offset, input.size()), std::clamp(max_depth, 0, MAX_DEPTH), false, known);
}

ParseResult<View> Parser::parse_at(std::string_view input, size_t offset, int max_depth, bool whole,
                                   Input known) {
  input_ = input;
  nodes_.clear();
  decoded_.clear();
  stack_.clear();
  arena_->reset();
  // Every node starts at its own byte, so node indices fit in 32 bits.
  if (input.size() >= std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(ParseError{"document too large", 0, 0});
  }

  const char* const begin = input.data();
  const char* const end = begin + input.size();
  const Scanner scan(begin, end, known == Input::valid_utf8);
  const char* p = begin + offset;
  Fail fail;
  bool escaped = false;

  auto push = [&](Kind kind, const char* at) -> Node& {
    return nodes_.emplace_back(
        Node{scan.off(at), scan.off(at) + 1, 0, uint32_t(nodes_.size() + 1), kind, 0});
  };

value:
  p = skip_space(p, end);
  if (p == end) {
    fail = {EOF_VALUE, scan.off(end)};
    goto failed;
  }
  switch (*p) {
    case '{':
    case '[': {
      const bool object = *p == '{';
      if (stack_.size() >= size_t(max_depth)) {
        fail = {"recursion limit exceeded", scan.off(p) + 1};
        goto failed;
      }
      stack_.push_back(uint32_t(nodes_.size()));
      push(object ? Kind::object : Kind::array, p);
      p = skip_space(p + 1, end);
      if (p == end) {
        fail = {object ? EOF_OBJECT : EOF_LIST, scan.off(end)};
        goto failed;
      }
      if (*p == (object ? '}' : ']')) {
        ++p;
        goto close;
      }
      if (object) goto key;
      goto value;
    }
    case '"': {
      Node& n = push(Kind::string, p);
      escaped = false;
      const char* q = scan.string(p, escaped, fail);
      if (!q) goto failed;
      n.end = scan.off(q);
      n.flags = escaped ? detail::ESCAPED : 0;
      p = q;
      goto after;
    }
    case 't':
    case 'f':
    case 'n': {
      const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
      if (size_t(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
        fail = scan.bad_literal(p, word);
        goto failed;
      }
      Node& n = push(*p == 'n' ? Kind::null : Kind::boolean, p);
      n.payload = *p == 't';
      p += word.size();
      n.end = scan.off(p);
      goto after;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      Node& n = push(Kind::u64, p);
      const char* q = scan.number(p, n, fail);
      if (!q) goto failed;
      p = q;
      goto after;
    }
    default:
      fail = {"expected value", scan.off(p) + 1};
      goto failed;
  }

key:  // at the first byte of a member, after white space
  if (*p != '"') {
    fail = {"key must be a string", scan.off(p) + 1};
    goto failed;
  }
  {
    Node& n = push(Kind::string, p);
    escaped = false;
    const char* q = scan.string(p, escaped, fail);
    if (!q) goto failed;
    n.end = scan.off(q);
    n.flags = escaped ? detail::ESCAPED : 0;
    p = skip_space(q, end);
  }
  if (p == end) {
    fail = {EOF_OBJECT, scan.off(end)};
    goto failed;
  }
  if (*p != ':') {
    fail = {"expected `:`", scan.off(p) + 1};
    goto failed;
  }
  ++p;
  goto value;

close:  // just past the closing bracket of the innermost open container
  {
    Node& c = nodes_[stack_.back()];
    stack_.pop_back();
    c.end = scan.off(p);
    c.next = uint32_t(nodes_.size());
  }

after:  // just past a complete value
  if (stack_.empty()) goto done;
  {
    Node& parent = nodes_[stack_.back()];
    ++parent.payload;
    const bool object = parent.kind == Kind::object;
    p = skip_space(p, end);
    if (p == end) {
      fail = {object ? EOF_OBJECT : EOF_LIST, scan.off(end)};
      goto failed;
    }
    if (*p == ',') {
      p = skip_space(p + 1, end);
      if (p == end) {
        fail = {EOF_VALUE, scan.off(end)};
        goto failed;
      }
      if (*p == (object ? '}' : ']')) {
        fail = {"trailing comma", scan.off(p) + 1};
        goto failed;
      }
      if (object) goto key;
      goto value;
    }
    if (*p == (object ? '}' : ']')) {
      ++p;
      goto close;
    }
    fail = {object ? "expected `,` or `}`" : "expected `,` or `]`", scan.off(p) + 1};
    goto failed;
  }

done:
  if (!whole) return View(this, 0);
  p = skip_space(p, end);
  if (p != end) {
    fail = {"trailing characters", scan.off(p) + 1};
    goto failed;
  }
  return View(this, 0);

failed:
  auto [line, column] = position(fail.at);
  return std::unexpected(ParseError{std::string(fail.message), line, column});
}

std::string_view Parser::decoded(uint32_t index) const {
  Node& n = nodes_[index];
  if (n.payload) return decoded_[n.payload - 1];
  std::string_view raw = input_.substr(n.start + 1, n.end - n.start - 2);
  char* out = arena_->alloc(raw.size());
  size_t len = unescape(raw, out);
  decoded_.emplace_back(out, len);
  n.payload = decoded_.size();
  return decoded_.back();
}

// ---------------------------------------------------------------------------

namespace {

// The UTF-8 length of the scalar value a \u escape at `p` (a backslash)
// stands for, and the raw length of the escape (12 for a surrogate pair).
// The escape has been validated.
std::pair<uint64_t, size_t> unicode_escape_size(const char* p) {
  const uint32_t cp = hex4_unchecked(p + 2);
  if (cp >= 0xD800 && cp <= 0xDBFF) return {4, 12};
  return {cp < 0x80 ? 1u : cp < 0x800 ? 2u : 3u, 6};
}

#if defined(__SSE2__)
// Bit i of each mask stands for byte i of the 64 bytes at `s`.
struct Masks64 {
  uint64_t quote = 0, backslash = 0;
  uint64_t special = 0;       // a control or a non-ASCII byte
  uint64_t high = 0;          // a non-ASCII byte
  uint64_t continuation = 0;  // a byte 10xxxxxx
};

inline Masks64 masks64(const char* s) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i top2 = _mm_set1_epi8(char(0xC0));
  const __m128i continuation = _mm_set1_epi8(char(0x80));
  Masks64 m;
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    const unsigned shift = 16u * unsigned(k);
    m.quote |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)))) << shift;
    m.backslash |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)))) << shift;
    // Signed compare: below 0x20 catches the controls and every byte >= 0x80.
    m.special |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmplt_epi8(x, space)))) << shift;
    m.high |= uint64_t(uint32_t(_mm_movemask_epi8(x))) << shift;
    m.continuation |=
        uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(x, top2), continuation)))) << shift;
  }
  return m;
}
#endif

}  // namespace

ParseResult<StringScan> scan_string(std::string_view input, size_t offset) {
  const char* const begin = input.data();
  const char* const end = begin + input.size();
  const Scanner scan(begin, end);
  Fail fail;
  StringScan out;
  // One special byte at `p` and what it starts (the closing quote, which sets
  // `closed`, an escape or a non-ASCII character), checked as a parse checks
  // it and measured; `p` moves past it. False, with `fail` set, when it is
  // wrong.
  auto unit = [&](const char*& p, bool& closed) -> bool {
    bool escaped = false;
    const char* after = scan.special(p, escaped, closed, fail);
    if (!after) return false;
    if (!closed) {
      ++out.chars;
      if (!escaped) {
        out.decoded_bytes += uint64_t(after - p);
      } else if (p[1] == 'u') {
        out.unicode_escapes = true;
        out.decoded_bytes += unicode_escape_size(p).first;
      } else {
        ++out.decoded_bytes;
      }
    }
    p = after;
    return true;
  };

  if (offset >= input.size() || input[offset] != '"') {
    fail = {offset >= input.size() ? EOF_VALUE : "expected value", std::min<uint64_t>(offset + 1, input.size())};
  } else {
    const char* s = begin + offset + 1;
    bool closed = false;
#if defined(__SSE2__)
    // 64 bytes at a time: every unit the masks flag is handled in order
    // without loading the window again; plain bytes between them count as
    // they are. A unit that runs past the window starts the next one.
    while (end - s >= 64 && !closed) {
      const Masks64 m = masks64(s);
      // Most windows of a long text hold only short escapes such as \n and
      // whole UTF-8 sequences: checked and counted from the masks, each
      // escape and sequence looked at once. A window with a closing quote, a
      // control, a run of backslashes, a \u escape, or an escape or sequence
      // cut by its end takes the unit by unit path.
      const uint64_t b = m.backslash;
      if (!(m.special & ~m.high) && !(b & (b << 1)) && !(b >> 63)) {
        const uint64_t escaped = b << 1;
        uint64_t escapes = 0, continuations = 0, covered = 0;
        bool simple = !(m.quote & ~escaped);
        for (uint64_t t = escaped; t && simple; t &= t - 1) {
          simple = TABLES.simple_escape[static_cast<unsigned char>(s[std::countr_zero(t)])];
          ++escapes;
        }
        for (uint64_t t = m.high & ~m.continuation; t && simple; t &= t - 1) {
          const unsigned i = unsigned(std::countr_zero(t));
          const int len = utf8_sequence(s + i, end);
          simple = len > 0 && i + unsigned(len) <= 64;
          if (simple) {
            covered |= ((uint64_t{1} << len) - 1) << i;
            continuations += uint64_t(len - 1);
          }
        }
        if (simple && covered == m.high) {
          out.chars += 64 - escapes - continuations;
          out.decoded_bytes += 64 - escapes;
          s += 64;
          continue;
        }
      }
      uint64_t units = m.quote | m.backslash | m.special;
      size_t done = 0;
      const char* next = s + 64;
      while (units) {
        const size_t i = size_t(std::countr_zero(units));
        out.chars += i - done;
        out.decoded_bytes += i - done;
        const char* p = s + i;
        if (!unit(p, closed)) goto failed;
        if (closed) {
          out.end = scan.off(p);
          return out;
        }
        done = size_t(p - s);
        if (done >= 64) {
          next = p;
          break;
        }
        units &= ~((uint64_t{1} << done) - 1);
      }
      if (done < 64) {
        out.chars += 64 - done;
        out.decoded_bytes += 64 - done;
      }
      s = next;
    }
#endif
    for (;;) {
      const char* p = skip_plain(s, end);
      out.decoded_bytes += uint64_t(p - s);
      out.chars += uint64_t(p - s);
      if (p == end) {
        fail = {EOF_STRING, scan.off(end)};
        break;
      }
      if (!unit(p, closed)) break;
      if (closed) {
        out.end = scan.off(p);
        return out;
      }
      s = p;
    }
  }
failed:
  auto [line, column] = place_in(input, fail.at);
  return std::unexpected(ParseError{std::string(fail.message), line, column});
}

void decode_string_head(std::string_view literal, uint64_t max_chars, std::string& out) {
  const char* p = literal.data() + 1;
  const char* const end = literal.data() + literal.size() - 1;
  uint64_t n = 0;
  while (n < max_chars && p < end) {
    // A run without escapes is copied whole, or up to the last character
    // that fits.
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', size_t(end - p)));
    if (!bs) bs = end;
    while (p < bs && n < max_chars) {
      // As many bytes as characters are still wanted, then the rest of a
      // character cut there; fewer characters when some were multi-byte.
      size_t k = std::min<uint64_t>(size_t(bs - p), max_chars - n);
      size_t continuations = 0;
      for (size_t i = 0; i < k; ++i) continuations += (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
      while (p + k < bs && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) ++k, ++continuations;
      out.append(p, k);
      n += k - continuations;
      p += k;
    }
    if (p == bs && p < end && n < max_chars) {
      const std::string_view escape(p, p[1] == 'u' ? unicode_escape_size(p).second : 2);
      char buf[4];
      out.append(buf, unescape(escape, buf));
      p += escape.size();
      ++n;
    }
  }
}

namespace {

#if defined(__x86_64__)
// The windows of a string text that `measure_string` settles at once, with
// AVX-512, added to `bytes` and `continuations`: returns the start of the
// first window it cannot settle, or of the last, shorter stretch.
__attribute__((target("avx512f,avx512bw,popcnt"))) const char* measure_windows_wide(const char* p, const char* end,
                                                                                     uint64_t& bytes,
                                                                                     uint64_t& continuations) {
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i u = _mm512_set1_epi8('u');
  // 10xxxxxx, as signed bytes, are those below 11000000.
  const __m512i lead = _mm512_set1_epi8(char(0xC0));
  while (end - p >= 64) {
    const __m512i x = _mm512_loadu_si512(p);
    const uint64_t b = _mm512_cmpeq_epi8_mask(x, backslash);
    const uint64_t us = _mm512_cmpeq_epi8_mask(x, u);
    if ((b & (b << 1)) || (b >> 63) || (us & (b << 1))) return p;
    bytes += 64 - uint64_t(__builtin_popcountll(b));
    continuations += uint64_t(__builtin_popcountll(_mm512_cmplt_epi8_mask(x, lead)));
    p += 64;
  }
  return p;
}
#endif

// Set bits of `x`, without relying on a POPCNT instruction.
inline uint64_t bit_count(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (x * 0x0101010101010101ull) >> 56;
}

// The decoded size of a validated string text `raw` (without its quotes):
// every escape but \u stands for one ASCII byte, every other byte is copied,
// and characters are the bytes that are not 10xxxxxx.
View::StringSize measure_string(std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  uint64_t bytes = 0, continuations = 0;
  // The bytes up to `stop` one at a time; an escape may end beyond it.
  auto slowly = [&](const char* stop) {
    while (p < stop) {
      if (*p != '\\') {
        ++bytes;
        continuations += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
        ++p;
      } else if (p[1] == 'u') {
        const auto [decoded, length] = unicode_escape_size(p);
        bytes += decoded;
        continuations += decoded - 1;
        p += length;
      } else {
        ++bytes;
        p += 2;
      }
    }
  };
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i u = _mm_set1_epi8('u');
  const __m128i top2 = _mm_set1_epi8(char(0xC0));
  const __m128i continuation = _mm_set1_epi8(char(0x80));
#if defined(__x86_64__)
  const bool wide = wide_windows();
#endif
  while (end - p >= 64) {
#if defined(__x86_64__)
    if (wide) {
      p = measure_windows_wide(p, end, bytes, continuations);
      if (end - p < 64) break;
    }
#endif
    uint64_t b = 0, us = 0, c = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const unsigned shift = 16u * unsigned(i);
      b |= uint64_t{uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)))} << shift;
      us |= uint64_t{uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, u)))} << shift;
      c |= uint64_t{uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(x, top2), continuation)))} << shift;
    }
    // With no backslash escaped itself, none ending the window and no \u,
    // each backslash is an escape of two bytes that decodes to one.
    if (!(b & (b << 1)) && !(b >> 63) && !(us & (b << 1))) {
      bytes += 64 - bit_count(b);
      continuations += bit_count(c);
      p += 64;
    } else {
      slowly(p + 64);
    }
  }
#endif
  slowly(end);
  return {bytes, bytes - continuations};
}

}  // namespace

std::string_view View::raw() const {
  const Node& n = node();
  return doc_->input_.substr(n.start, n.end - n.start);
}

std::optional<bool> View::get_bool() const {
  if (kind() != Kind::boolean) return std::nullopt;
  return node().payload != 0;
}

std::optional<uint64_t> View::get_u64() const {
  const Node& n = node();
  if (n.kind == Kind::u64) return n.payload;
  if (n.kind == Kind::i64 && n.payload == 0) return 0;  // -0
  return std::nullopt;
}

std::optional<int64_t> View::get_i64() const {
  const Node& n = node();
  if (n.kind == Kind::i64) return static_cast<int64_t>(n.payload);
  if (n.kind == Kind::u64 && n.payload <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(n.payload);
  }
  return std::nullopt;
}

std::optional<double> View::get_f64() const {
  const Node& n = node();
  switch (n.kind) {
    case Kind::u64: return double(n.payload);
    case Kind::i64: return double(static_cast<int64_t>(n.payload));
    case Kind::f64: return std::bit_cast<double>(n.payload);
    default: return std::nullopt;
  }
}

std::optional<std::string_view> View::get_string() const {
  const Node& n = node();
  if (n.kind != Kind::string) return std::nullopt;
  if (n.flags & detail::ESCAPED) return doc_->decoded(index_);
  return doc_->input_.substr(n.start + 1, n.end - n.start - 2);
}

std::optional<View::StringSize> View::string_size() const {
  const Node& n = node();
  if (n.kind != Kind::string) return std::nullopt;
  return measure_string(doc_->input_.substr(n.start + 1, n.end - n.start - 2));
}

uint64_t View::size() const {
  const Node& n = node();
  return n.kind == Kind::array || n.kind == Kind::object ? n.payload : 0;
}

ArrayRange View::elements() const {
  const Node& n = node();
  if (n.kind != Kind::array) return ArrayRange(doc_, 0, 0);
  return ArrayRange(doc_, index_ + 1, n.next);
}

ObjectRange View::members() const {
  const Node& n = node();
  if (n.kind != Kind::object) return ObjectRange(doc_, 0, 0);
  return ObjectRange(doc_, index_ + 1, n.next);
}

std::optional<View> View::find(std::string_view key) const {
  const Node& n = node();
  if (n.kind != Kind::object) return std::nullopt;
  const auto& nodes = doc_->nodes_;
  const char* input = doc_->input_.data();
  std::optional<View> found;
  for (uint32_t i = index_ + 1; i < n.next; i = nodes[i + 1].next) {
    const Node& k = nodes[i];
    bool match;
    if (k.flags & detail::ESCAPED) {
      match = doc_->decoded(i) == key;
    } else {
      match = k.end - k.start - 2 == key.size() && std::memcmp(input + k.start + 1, key.data(), key.size()) == 0;
    }
    if (match) found = View(doc_, i + 1);
  }
  return found;
}

std::string View::describe() const {
  const Node& n = node();
  std::string out;
  switch (n.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return n.payload ? "boolean `true`" : "boolean `false`";
    case Kind::u64:
      out = "integer `";
      append_u64(out, n.payload);
      break;
    case Kind::i64:
      out = "integer `";
      append_i64(out, static_cast<int64_t>(n.payload));
      break;
    case Kind::f64:
      out = "floating point `";
      append_f64(out, std::bit_cast<double>(n.payload));
      break;
    case Kind::string:
      out = "string ";
      append_string(out, *get_string());
      return out;
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  out += '`';
  return out;
}

ParseError View::error(std::string message) const {
  const Node& n = node();
  bool container = n.kind == Kind::array || n.kind == Kind::object;
  auto [line, column] = doc_->position(container ? n.start + 1 : n.end);
  return ParseError{std::move(message), line, column};
}

ParseError View::error_at_end(std::string message) const {
  auto [line, column] = doc_->position(node().end);
  return ParseError{std::move(message), line, column};
}

ParseError View::invalid_type(std::string_view expected) const {
  return error("invalid type: " + describe() + ", expected " + std::string(expected));
}

ParseError View::invalid_value(std::string_view expected) const {
  return error("invalid value: " + describe() + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------

int RecordShape::field_index(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return int(i);
  }
  return -1;
}

namespace detail {

ParseError unknown_field(const Member& m, const RecordShape& shape) {
  std::vector<std::string_view> names;
  names.reserve(shape.fields.size());
  for (const FieldSpec& f : shape.fields) names.push_back(f.name);
  return m.key.error(backticked("unknown field", m.name()) + ", " + one_of(names, "there are no fields"));
}

ParseError duplicate_field(const Member& m) { return m.key.error(backticked("duplicate field", m.name())); }

ParseError missing_field(View record, std::string_view field) {
  return record.error_at_end(backticked("missing field", field));
}

std::string invalid_length(uint64_t length, const RecordShape& shape) {
  size_t n = shape.fields.size();
  return "invalid length " + std::to_string(length) + ", expected struct " + std::string(shape.name) + " with " +
         std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace detail

namespace {

ParseStatus decode_integer(View v, int64_t min, uint64_t max, std::string_view name, auto store) {
  switch (v.kind()) {
    case Kind::u64: {
      uint64_t u = *v.get_u64();
      if (u > max) return std::unexpected(v.invalid_value(name));
      store(u, 0);
      return {};
    }
    case Kind::i64: {
      int64_t i = *v.get_i64();
      if (i < min) return std::unexpected(v.invalid_value(name));
      store(0, i);
      return {};
    }
    default:
      return std::unexpected(v.invalid_type(name));
  }
}

template <class T>
ParseStatus decode_integer(View v, T& out, std::string_view name) {
  return decode_integer(v, int64_t(std::numeric_limits<T>::min()), uint64_t(std::numeric_limits<T>::max()), name,
                        [&](uint64_t u, int64_t i) { out = v.kind() == Kind::u64 ? T(u) : T(i); });
}

}  // namespace

ParseStatus decode(View v, bool& out) {
  auto b = v.get_bool();
  if (!b) return std::unexpected(v.invalid_type("a boolean"));
  out = *b;
  return {};
}

ParseStatus decode(View v, uint8_t& out) { return decode_integer(v, out, "u8"); }
ParseStatus decode(View v, uint16_t& out) { return decode_integer(v, out, "u16"); }
ParseStatus decode(View v, uint32_t& out) { return decode_integer(v, out, "u32"); }
ParseStatus decode(View v, uint64_t& out) { return decode_integer(v, out, "u64"); }
ParseStatus decode(View v, int32_t& out) { return decode_integer(v, out, "i32"); }
ParseStatus decode(View v, int64_t& out) { return decode_integer(v, out, "i64"); }

ParseStatus decode(View v, double& out) {
  auto d = v.get_f64();
  if (!d) return std::unexpected(v.invalid_type("f64"));
  out = *d;
  return {};
}

ParseStatus decode(View v, std::string& out) {
  auto s = v.get_string();
  if (!s) return std::unexpected(v.invalid_type("a string"));
  out.assign(*s);
  return {};
}

ParseStatus decode(View v, std::string_view& out) {
  auto s = v.get_string();
  if (!s) return std::unexpected(v.invalid_type("a string"));
  out = *s;
  return {};
}

ParseResult<Variant> read_variant(View v, std::string_view enum_name, std::span<const std::string_view> names) {
  auto lookup = [&](View name_value) -> ParseResult<size_t> {
    std::string_view name = *name_value.get_string();
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(
        name_value.error(backticked("unknown variant", name) + ", " + one_of(names, "there are no variants")));
  };
  if (v.is_string()) {
    auto i = lookup(v);
    if (!i) return std::unexpected(i.error());
    return Variant{*i, std::nullopt};
  }
  if (v.is_object()) {
    if (v.size() != 1) {
      return std::unexpected(
          v.error("invalid length " + std::to_string(v.size()) + ", expected map with a single key"));
    }
    Member m = *v.members().begin();
    auto i = lookup(m.key);
    if (!i) return std::unexpected(i.error());
    return Variant{*i, m.value};
  }
  return std::unexpected(v.invalid_type("enum " + std::string(enum_name)));
}

ParseResult<size_t> read_unit_variant(View v, std::string_view enum_name, std::span<const std::string_view> names) {
  auto variant = read_variant(v, enum_name, names);
  if (!variant) return std::unexpected(variant.error());
  if (variant->content && !variant->content->is_null()) {
    return std::unexpected(variant->content->invalid_type("unit variant"));
  }
  return variant->index;
}

}  // namespace quorl::json
