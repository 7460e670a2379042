#include "unicode_v16/properties.h"

#include <array>
#include <cstddef>

#include "text.h"

namespace quorl::unicode_v16 {
namespace {

struct PropertyRange {
  char32_t lo, hi;
  uint16_t flags;
};

struct ClassRange {
  char32_t lo, hi;
  uint32_t cls;
};

struct CaseFold {
  char32_t cp;
  std::string_view folded;
};

constexpr PropertyRange PROPERTY_TABLE[] = {
#include "unicode_v16/property_table.inc"
};

constexpr ClassRange SCRIPT_CLASS_TABLE[] = {
#include "unicode_v16/script_class_table.inc"
};

constexpr CaseFold CASE_FOLD_TABLE[] = {
#include "unicode_v16/case_fold_table.inc"
};

static_assert(std::size(PROPERTY_TABLE) == PROPERTY_TABLE_SIZE);
static_assert(std::size(SCRIPT_CLASS_TABLE) == SCRIPT_CLASS_TABLE_SIZE);
static_assert(std::size(CASE_FOLD_TABLE) == CASE_FOLD_TABLE_SIZE);

// Index of the last entry whose key is at most `c` (0 when none is): a fixed
// number of halving probes, each a conditional move, so the search costs the
// same for every code point and never mispredicts.
template <class T, size_t N, class Key>
size_t last_at_most(const T (&table)[N], char32_t c, Key key) {
  size_t base = 0;
  size_t n = N;
  while (n > 1) {
    const size_t half = n / 2;
    base = key(table[base + half]) <= c ? base + half : base;
    n -= half;
  }
  return base;
}

// The flags of ASCII, looked up on every byte of every text.
constexpr auto ASCII_FLAGS = [] {
  std::array<uint16_t, 128> out{};
  for (const auto& r : PROPERTY_TABLE) {
    for (char32_t c = r.lo; c <= r.hi && c < 128; ++c) out[c] = r.flags;
  }
  return out;
}();

}  // namespace

uint16_t char_property_flags(char32_t c) {
  if (c < 128) return ASCII_FLAGS[c];
  const PropertyRange& r = PROPERTY_TABLE[last_at_most(PROPERTY_TABLE, c, [](const PropertyRange& e) { return e.lo; })];
  return (r.lo <= c && c <= r.hi) ? r.flags : 0;
}

uint32_t char_class_value(char32_t c) {
  const ClassRange& r = SCRIPT_CLASS_TABLE[last_at_most(SCRIPT_CLASS_TABLE, c, [](const ClassRange& e) { return e.lo; })];
  return (r.lo <= c && c <= r.hi) ? r.cls : 0;
}

std::string_view case_fold_of(char32_t c) {
  const CaseFold& e = CASE_FOLD_TABLE[last_at_most(CASE_FOLD_TABLE, c, [](const CaseFold& f) { return f.cp; })];
  return e.cp == c ? e.folded : std::string_view();
}

void append_casefold_full(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t c = next_char(text, i);
    std::string_view folded = case_fold_of(c);
    if (!folded.empty()) {
      out.append(folded);
    } else if (c == REPLACEMENT_CHAR) {
      append_utf8(out, c);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

std::string casefold_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_casefold_full(out, text);
  return out;
}

}  // namespace quorl::unicode_v16
