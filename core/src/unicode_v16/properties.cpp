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

constexpr CaseFold LOWER_CASE_TABLE[] = {
#include "unicode_v16/lower_case_table.inc"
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
static_assert(std::size(LOWER_CASE_TABLE) == LOWER_CASE_TABLE_SIZE);

// Index of the last entry whose key is at most `c` (0 when none is), among
// entries [base, base + n): halving probes, each a conditional move, so the
// search never mispredicts.
template <class T, class Key>
constexpr size_t last_at_most(const T* table, size_t base, size_t n, char32_t c, Key key) {
  while (n > 1) {
    const size_t half = n / 2;
    base = key(table[base + half]) <= c ? base + half : base;
    n -= half;
  }
  return base;
}

// Per 256 code points, the entry that holds (or precedes) the first of them:
// a lookup then searches only the few entries that meet its block.
constexpr size_t BLOCK_SHIFT = 8;
constexpr size_t BLOCKS = (0x10FFFF >> BLOCK_SHIFT) + 1;

template <class T, size_t N, class Key>
constexpr std::array<uint16_t, BLOCKS + 1> block_index(const T (&table)[N], Key key) {
  static_assert(N <= 0xFFFF);
  std::array<uint16_t, BLOCKS + 1> out{};
  for (size_t b = 0; b < BLOCKS; ++b) {
    out[b] = static_cast<uint16_t>(last_at_most(table, 0, N, static_cast<char32_t>(b << BLOCK_SHIFT), key));
  }
  out[BLOCKS] = static_cast<uint16_t>(N - 1);
  return out;
}

template <class T, size_t N, class Key>
size_t find_entry(const T (&table)[N], const std::array<uint16_t, BLOCKS + 1>& index, char32_t c, Key key) {
  if (c > 0x10FFFF) return N - 1;
  const size_t b = c >> BLOCK_SHIFT;
  return last_at_most(table, index[b], size_t{index[b + 1]} - index[b] + 1, c, key);
}

constexpr auto PROPERTY_KEY = [](const PropertyRange& e) { return e.lo; };
constexpr auto CLASS_KEY = [](const ClassRange& e) { return e.lo; };
constexpr auto FOLD_KEY = [](const CaseFold& e) { return e.cp; };

constexpr auto PROPERTY_INDEX = block_index(PROPERTY_TABLE, PROPERTY_KEY);
constexpr auto CLASS_INDEX = block_index(SCRIPT_CLASS_TABLE, CLASS_KEY);
constexpr auto FOLD_INDEX = block_index(CASE_FOLD_TABLE, FOLD_KEY);
constexpr auto LOWER_INDEX = block_index(LOWER_CASE_TABLE, FOLD_KEY);

// The flags of ASCII, looked up on every byte of every text.
constexpr auto ASCII_FLAGS = [] {
  std::array<uint16_t, 128> out{};
  for (const auto& r : PROPERTY_TABLE) {
    for (char32_t c = r.lo; c <= r.hi && c < 128; ++c) out[c] = r.flags;
  }
  return out;
}();

}  // namespace

namespace detail {

constinit const std::array<uint16_t, 128> ASCII_PROPERTY_FLAGS = ASCII_FLAGS;

uint16_t table_property_flags(char32_t c) {
  const PropertyRange& r = PROPERTY_TABLE[find_entry(PROPERTY_TABLE, PROPERTY_INDEX, c, PROPERTY_KEY)];
  return (r.lo <= c && c <= r.hi) ? r.flags : 0;
}

uint32_t table_class_value(char32_t c) {
  const ClassRange& r = SCRIPT_CLASS_TABLE[find_entry(SCRIPT_CLASS_TABLE, CLASS_INDEX, c, CLASS_KEY)];
  return (r.lo <= c && c <= r.hi) ? r.cls : 0;
}

}  // namespace detail

std::string_view case_fold_of(char32_t c) {
  const CaseFold& e = CASE_FOLD_TABLE[find_entry(CASE_FOLD_TABLE, FOLD_INDEX, c, FOLD_KEY)];
  return e.cp == c ? e.folded : std::string_view();
}

namespace {

// `text` with every code point replaced by what `map_of` gives (itself when
// that is empty); ASCII letters are mapped inline, as every table agrees.
template <class Map>
void append_mapped(std::string& out, std::string_view text, Map map_of) {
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
    std::string_view mapped = map_of(c);
    if (!mapped.empty()) {
      out.append(mapped);
    } else if (c == REPLACEMENT_CHAR) {
      append_utf8(out, c);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

}  // namespace

void append_casefold_full(std::string& out, std::string_view text) { append_mapped(out, text, case_fold_of); }

std::string casefold_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_casefold_full(out, text);
  return out;
}

std::string_view lower_case_of(char32_t c) {
  const CaseFold& e = LOWER_CASE_TABLE[find_entry(LOWER_CASE_TABLE, LOWER_INDEX, c, FOLD_KEY)];
  return e.cp == c ? e.folded : std::string_view();
}

std::string lower_case_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_mapped(out, text, lower_case_of);
  return out;
}

}  // namespace quorl::unicode_v16
