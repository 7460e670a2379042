/*
 * Turns UTF-8 text into NFKC through a buffer that pairs each code point with its combining class.
 * decompose_into fills the buffer, canonical_order sorts the marks by the stored classes, and
 * compose then merges pairs in place. That order matters, because compose judges whether a mark is
 * blocked by the class just before it, which works only on sorted marks. The public functions
 * first ask is_nfkc_quick, and a text that passes never enters the buffer.
 */
#include "unicode_v16/normalize.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "text.h"
#include "unicode_v16/char_info.h"
#include "unicode_v16/properties.h"

namespace quorl::unicode_v16 {
namespace {

// Names the slice of DECOMPOSITION_POOL that replaces cp. The entries must be sorted by cp for the
// binary search in decompose_into.
struct Decomposition {
  char32_t cp;
  uint16_t offset;
  uint8_t length;
};

struct Composition {
  char32_t first, second, composite;
};

#include "unicode_v16/decomposition_table.inc"

constexpr Composition COMPOSITIONS[] = {
#include "unicode_v16/composition_table.inc"
};

// Hangul syllables are decomposed and composed by arithmetic (Unicode 3.12).
constexpr char32_t S_BASE = 0xAC00, L_BASE = 0x1100, V_BASE = 0x1161, T_BASE = 0x11A7;
// T_COUNT includes the case of no trailing consonant, so only 27 real ones follow T_BASE.
constexpr char32_t L_COUNT = 19, V_COUNT = 21, T_COUNT = 28;
constexpr char32_t N_COUNT = V_COUNT * T_COUNT, S_COUNT = L_COUNT * N_COUNT;

struct Mark {
  char32_t cp;
  uint8_t ccc;
};

void decompose_into(std::vector<Mark>& buf, char32_t c) {
  // Unsigned subtraction wraps for c below S_BASE, so one comparison tests both ends. U+AC01 gives
  // s = 1 and becomes U+1100, U+1161, U+11A8.
  if (c - S_BASE < S_COUNT) {
    const char32_t s = c - S_BASE;
    buf.push_back({L_BASE + s / N_COUNT, 0});
    buf.push_back({V_BASE + (s % N_COUNT) / T_COUNT, 0});
    if (s % T_COUNT != 0) buf.push_back({T_BASE + s % T_COUNT, 0});
    return;
  }
  const CharInfo info = char_info(c);
  if (info.has_decomposition()) {
    auto it = std::lower_bound(std::begin(DECOMPOSITIONS), std::end(DECOMPOSITIONS), c,
                               [](const Decomposition& d, char32_t v) { return d.cp < v; });
    if (it != std::end(DECOMPOSITIONS) && it->cp == c) {
      // The stored decompositions are complete: their code points need no
      // further decomposition.
      for (size_t k = 0; k < it->length; ++k) {
        const char32_t d = DECOMPOSITION_POOL[it->offset + k];
        buf.push_back({d, char_info(d).combining_class()});
      }
      return;
    }
  }
  buf.push_back({c, info.combining_class()});
}

// Stable sort of every run of non-starters by combining class.
void canonical_order(std::vector<Mark>& buf) {
  size_t i = 0;
  while (i < buf.size()) {
    if (buf[i].ccc == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < buf.size() && buf[j].ccc != 0) ++j;
    if (j - i > 1) {
      // Marks of equal class must keep their order, since swapping them would give a text that is
      // not canonically equivalent.
      std::stable_sort(buf.begin() + static_cast<std::ptrdiff_t>(i), buf.begin() + static_cast<std::ptrdiff_t>(j),
                       [](const Mark& a, const Mark& b) { return a.ccc < b.ccc; });
    }
    i = j;
  }
}

// The primary composite of a pair, or 0.
char32_t compose_pair(char32_t a, char32_t b) {
  if (a - L_BASE < L_COUNT && b - V_BASE < V_COUNT) {
    // U+1112 and U+1161 give 0xAC00 + 18 * 21 * 28 = U+D558.
    return S_BASE + ((a - L_BASE) * V_COUNT + (b - V_BASE)) * T_COUNT;
  }
  // Takes only a syllable without a trailing consonant; the extra -1 makes b == T_BASE wrap and
  // fail.
  if (a - S_BASE < S_COUNT && (a - S_BASE) % T_COUNT == 0 && b - T_BASE - 1 < T_COUNT - 1) {
    return a + (b - T_BASE);
  }
  auto it = std::lower_bound(std::begin(COMPOSITIONS), std::end(COMPOSITIONS), std::pair{a, b},
                             [](const Composition& c, const std::pair<char32_t, char32_t>& v) {
                               return c.first != v.first ? c.first < v.first : c.second < v.second;
                             });
  if (it != std::end(COMPOSITIONS) && it->first == a && it->second == b) return it->composite;
  return 0;
}

// Canonical composition in place (UAX #15, the sample algorithm): a mark
// composes with the last starter unless a character between them is a
// starter or has a class at least as high.
void compose(std::vector<Mark>& buf) {
  if (buf.empty()) return;
  size_t starter = 0;
  bool have_starter = buf[0].ccc == 0;
  // 256 stands for "blocked": the text starts with a non-starter.
  unsigned last_class = have_starter ? 0 : 256;
  // Kept entries are written at out, which never passes i, so unread ones are not overwritten.
  size_t out = 1;
  for (size_t i = 1; i < buf.size(); ++i) {
    const Mark m = buf[i];
    // A last_class of 0 means the starter is directly in front, so even another starter may join
    // it, as a Hangul vowel does.
    if (have_starter && (last_class < m.ccc || last_class == 0)) {
      if (const char32_t composite = compose_pair(buf[starter].cp, m.cp)) {
        buf[starter].cp = composite;
        // last_class stays as it was, because an absorbed mark no longer stands between the
        // starter and what follows.
        continue;
      }
    }
    if (m.ccc == 0) {
      starter = out;
      have_starter = true;
    }
    last_class = m.ccc;
    buf[out++] = m;
  }
  buf.resize(out);
}

}  // namespace

bool is_nfkc_quick(std::string_view text) {
  uint8_t last = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      last = 0;
      continue;
    }
    const size_t start = i;
    const char32_t c = next_char(text, i);
    // Ill-formed input is rewritten, so it is not normalised as it stands.
    if (c == REPLACEMENT_CHAR && text.substr(start, i - start) != "\xEF\xBF\xBD") return false;
    const CharInfo info = char_info(c);
    const uint8_t ccc = info.combining_class();
    if ((ccc != 0 && last > ccc) || info.nfkc_quick_check() != QuickCheck::yes) return false;
    last = ccc;
  }
  return true;
}

void append_nfkc(std::string& out, std::string_view text) {
  if (is_nfkc_quick(text)) {
    out.append(text);
    return;
  }
  // Keeps its capacity between calls on a thread, hence the clear before each use.
  thread_local std::vector<Mark> buf;
  buf.clear();
  size_t i = 0;
  while (i < text.size()) decompose_into(buf, next_char(text, i));
  canonical_order(buf);
  compose(buf);
  for (const Mark& m : buf) append_utf8(out, m.cp);
}

void append_nfkc_casefold(std::string& out, std::string_view text) {
  if (is_nfkc_quick(text)) {
    append_casefold_full(out, text);
    return;
  }
  append_casefold_full(out, nfkc(text));
}

std::string nfkc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_nfkc(out, text);
  return out;
}

}  // namespace quorl::unicode_v16
