#pragma once
// Per-code-point data behind NFKC normalisation and extended grapheme
// clusters (Unicode 16.0), read through one generated two-stage table.

#include <cstdint>

namespace quorl::unicode_v16 {

// Grapheme_Cluster_Break values, in the generator's order.
enum class GraphemeBreak : uint8_t {
  other,
  cr,
  lf,
  control,
  extend,
  zwj,
  regional_indicator,
  prepend,
  spacing_mark,
  l,
  v,
  t,
  lv,
  lvt,
};

// Indic_Conjunct_Break values.
enum class ConjunctBreak : uint8_t { none, linker, consonant, extend };

// NFKC_Quick_Check values.
enum class QuickCheck : uint8_t { yes, maybe, no };

struct CharInfo {
  uint32_t bits;

  uint8_t combining_class() const { return static_cast<uint8_t>(bits & 0xFF); }
  GraphemeBreak grapheme_break() const { return static_cast<GraphemeBreak>((bits >> 8) & 0xF); }
  bool extended_pictographic() const { return (bits >> 12) & 1; }
  ConjunctBreak conjunct_break() const { return static_cast<ConjunctBreak>((bits >> 13) & 3); }
  QuickCheck nfkc_quick_check() const { return static_cast<QuickCheck>((bits >> 15) & 3); }
  bool has_decomposition() const { return (bits >> 17) & 1; }
};

CharInfo char_info(char32_t c);

}  // namespace quorl::unicode_v16
