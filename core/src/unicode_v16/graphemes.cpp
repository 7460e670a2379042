#include "unicode_v16/graphemes.h"

#include "text.h"
#include "unicode_v16/char_info.h"

namespace quorl::unicode_v16 {
namespace {

using GB = GraphemeBreak;

bool is_control_like(GB g) { return g == GB::control || g == GB::cr || g == GB::lf; }

}  // namespace

size_t grapheme_end(std::string_view text, size_t start) {
  size_t i = start;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Two ASCII characters other than CR always break between them (GB999 or
  // GB4/GB5): the common case needs no table lookup.
  if (p[i] < 0x80 && p[i] != '\r' && (i + 1 == text.size() || p[i + 1] < 0x80)) return i + 1;

  CharInfo prev = char_info(next_char(text, i));
  GB pg = prev.grapheme_break();
  // Regional indicators seen in a row (GB12, GB13).
  unsigned ri_run = pg == GB::regional_indicator ? 1 : 0;
  // GB11: 1 after \p{ExtPict} Extend*, 2 after \p{ExtPict} Extend* ZWJ.
  int emoji = prev.extended_pictographic() ? 1 : 0;
  // GB9c: 1 after a consonant and [Extend Linker]*, 2 once a linker was among them.
  int conjunct = prev.conjunct_break() == ConjunctBreak::consonant ? 1 : 0;

  while (i < text.size()) {
    size_t next = i;
    const CharInfo cur = char_info(next_char(text, next));
    const GB cg = cur.grapheme_break();
    bool join;
    if (pg == GB::cr && cg == GB::lf) {
      join = true;  // GB3
    } else if (is_control_like(pg) || is_control_like(cg)) {
      join = false;  // GB4, GB5
    } else if (pg == GB::l && (cg == GB::l || cg == GB::v || cg == GB::lv || cg == GB::lvt)) {
      join = true;  // GB6
    } else if ((pg == GB::lv || pg == GB::v) && (cg == GB::v || cg == GB::t)) {
      join = true;  // GB7
    } else if ((pg == GB::lvt || pg == GB::t) && cg == GB::t) {
      join = true;  // GB8
    } else if (cg == GB::extend || cg == GB::zwj || cg == GB::spacing_mark || pg == GB::prepend) {
      join = true;  // GB9, GB9a, GB9b
    } else if (cur.conjunct_break() == ConjunctBreak::consonant && conjunct == 2) {
      join = true;  // GB9c
    } else if (pg == GB::zwj && emoji == 2 && cur.extended_pictographic()) {
      join = true;  // GB11
    } else if (pg == GB::regional_indicator && cg == GB::regional_indicator) {
      join = ri_run % 2 == 1;  // GB12, GB13
    } else {
      join = false;  // GB999
    }
    if (!join) return i;

    ri_run = cg == GB::regional_indicator ? ri_run + 1 : 0;
    if (cur.extended_pictographic()) {
      emoji = 1;
    } else if (emoji == 1 && cg == GB::extend) {
      emoji = 1;
    } else if (emoji == 1 && cg == GB::zwj) {
      emoji = 2;
    } else {
      emoji = 0;
    }
    switch (cur.conjunct_break()) {
      case ConjunctBreak::consonant: conjunct = 1; break;
      case ConjunctBreak::linker: conjunct = conjunct != 0 ? 2 : 0; break;
      case ConjunctBreak::extend: break;
      case ConjunctBreak::none: conjunct = 0; break;
    }
    pg = cg;
    i = next;
  }
  return i;
}

}  // namespace quorl::unicode_v16
