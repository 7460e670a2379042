/*
 * Turns a family's messages into the short keys its statistics count: present keys (one to four
 * characters found anywhere in a token), aligned keys (whole sub-words that short) and, for ASCII
 * letters and digits and their pairs, a quality from 0 to 2. Control starts in
 * `count_family_features`, which caps each text, has it cut into tokens whose features go into two
 * `KeySet`s, then scans the same text again for qualities. Keys of one to four lower-case ASCII
 * letters or digits are held as base-37 numbers, all others as strings, and the ASCII and Unicode
 * routes must agree on that form. Working sets and buffers are thread-local and reused, so each
 * use has to start by resetting them.
 */
#include "boundary_stats/features.h"

#include <algorithm>

#include "text.h"
#include "unicode_v16/graphemes.h"
#include "unicode_v16/normalize.h"
#include "unicode_v16/properties.h"

namespace quorl::boundary_stats {
namespace {

namespace uc = unicode_v16;

constexpr uint16_t SEPARATOR = uc::WHITE_SPACE | uc::PUNCT_SYMBOL;
// Lies above the last Unicode code point, 0x10FFFF, so it cannot be confused with a decoded
// character.
constexpr char32_t NONE = 0xFFFFFFFF;

bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(unsigned char c) { return is_lower(c) || is_upper(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }
unsigned char lower(unsigned char c) { return is_upper(c) ? c + 32 : c; }
// A code point that is an ASCII letter or digit.
bool is_ascii_alnum(char32_t c) { return c < 128 && is_alnum(static_cast<unsigned char>(c)); }

// Digits map to 1..10 and letters to 11..36. Zero stays unused, so a code also tells its length:
// "0" is 1 and "00" is 38. The input must already be lower case.
uint32_t key_digit(unsigned char c) { return c <= '9' ? c - '0' + 1 : c - 'a' + 11; }

bool is_apostrophe(char32_t c) { return c == U'\'' || c == 0x2019 || c == 0x02BC; }

// Marks, variation selectors, skin tones and the joiner leave the last base
// code point as it was.
bool keeps_last_base(char32_t c) {
  return c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || uc::char_property_bits(c, uc::MARK);
}

bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The code point that ends at byte `pos` (> 0) and where it starts.
char32_t char_before(std::string_view s, size_t pos, size_t* start) {
  size_t i = pos - 1;
  // Back over at most three continuation bytes to the lead byte.
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  if (start) *start = i;
  size_t j = i;
  const char32_t c = next_char(s, j);
  // Decoding forward from the supposed lead byte must end exactly at `pos`; otherwise the bytes
  // before `pos` are not one well-formed code point and the replacement character stands for them.
  return j == pos ? c : REPLACEMENT_CHAR;
}

// The graphemes of `text`, into `out`.
void graphemes_into(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  uc::for_each_grapheme(text, [&](std::string_view g) { out.push_back(g); });
}

// ---- token features

void ascii_token_features(std::string_view token, KeySet& present, KeySet& aligned) {
  const auto* b = reinterpret_cast<const unsigned char*>(token.data());
  const size_t n = token.size();
  // Present: every substring of one to four letters or digits inside each
  // part between apostrophes.
  size_t part_start = 0;
  // `<=` lets a token that ends in an apostrophe, or an empty one, finish with an empty part.
  // "don't" gives d, do, don, o, on, n and t, but nothing that spans the apostrophe.
  while (part_start <= n) {
    size_t part_end = part_start;
    while (part_end < n && b[part_end] != '\'') ++part_end;
    for (size_t i = part_start; i < part_end; ++i) {
      uint32_t code = 0;
      uint32_t weight = 1;
      for (size_t len = 1; len <= 4 && i + len <= part_end && is_alnum(b[i + len - 1]); ++len) {
        // The first character has the lowest weight, so a longer substring only adds one term to
        // the code of the shorter one: "a" is 11 and "a1" is 11 + 2 * 37 = 85.
        code += key_digit(lower(b[i + len - 1])) * weight;
        weight *= 37;
        present.insert_code(code);
      }
    }
    part_start = part_end + 1;
  }
  // Aligned: whole sub-words of at most four letters or digits.
  const auto emit = [&](size_t a, size_t e) {
    if (e - a > 4) return;
    uint32_t code = 0;
    uint32_t weight = 1;
    for (size_t k = a; k < e; ++k) {
      if (!is_alnum(b[k])) return;
      code += key_digit(lower(b[k])) * weight;
      weight *= 37;
    }
    aligned.insert_code(code);
  };
  size_t start = 0;
  for (size_t i = 1; i < n; ++i) {
    const unsigned char p = b[i - 1], c = b[i];
    // The first case cuts before the last capital of a run when a lower-case letter follows:
    // "HTTPServer" splits into "HTTP" and "Server", of which only "http" is short enough to be
    // kept.
    const bool cut = (is_upper(p) && is_upper(c) && i + 1 < n && is_lower(b[i + 1])) || (is_lower(p) && is_upper(c)) ||
                     (is_letter(p) && is_digit(c)) || (is_digit(p) && is_letter(c));
    if (!cut) continue;
    emit(start, i);
    start = i;
  }
  if (n > 0) emit(start, n);
}

// Does for tokens with non-ASCII bytes what `ascii_token_features` does for the rest, counting
// graphemes instead of bytes. Keys go in through `KeySet::insert`, so one that folds to plain
// ASCII, such as a full-width A, lands on the same code as the ASCII letter.
void unicode_token_features(std::string_view token, KeySet& present, KeySet& aligned) {
  thread_local std::vector<std::string_view> graphemes;
  thread_local std::vector<GraphemeClass> classes;
  thread_local std::vector<std::string_view> key_graphemes;
  thread_local std::string key;
  // `graphemes` holds views into `token`, while `key_graphemes` holds views into `key`. `key` must
  // therefore not change while `key_graphemes` is still being read.
  graphemes_into(token, graphemes);
  classes.clear();
  for (std::string_view g : graphemes) classes.push_back(grapheme_class(g));
  const size_t count = graphemes.size();

  // Present: every one to four graphemes of the folded key of each run of
  // graphemes that are not separators.
  std::string concat;
  for (size_t a = 0; a < count;) {
    if (classes[a].kind == 2) {
      ++a;
      continue;
    }
    size_t e = a;
    while (e < count && classes[e].kind != 2) ++e;
    key = folded_key(std::span(graphemes).subspan(a, e - a));
    // Folding can change the number of graphemes (the ligature "ﬁ" becomes "f" and "i"), so the
    // folded text is split anew and the limit of four applies to the result.
    graphemes_into(key, key_graphemes);
    for (size_t s = 0; s < key_graphemes.size(); ++s) {
      concat.clear();
      for (size_t len = 1; len <= 4 && s + len <= key_graphemes.size(); ++len) {
        concat += key_graphemes[s + len - 1];
        present.insert(concat);
      }
    }
    a = e;
  }

  // Aligned: sub-words cut at case changes, letter-digit changes and script
  // changes between graphemes that are not separators.
  const auto emit = [&](size_t a, size_t e) {
    for (size_t k = a; k < e; ++k) {
      if (classes[k].kind == 2) return;
    }
    key = folded_key(std::span(graphemes).subspan(a, e - a));
    graphemes_into(key, key_graphemes);
    // Folding may leave nothing, for example when a sub-word consists of ignorable characters; an
    // empty key is not recorded.
    if (!key_graphemes.empty() && key_graphemes.size() <= 4) aligned.insert(key);
  };
  size_t start = 0;
  for (size_t i = 1; i < count; ++i) {
    const GraphemeClass& p = classes[i - 1];
    const GraphemeClass& c = classes[i];
    // There is no cut next to a separator grapheme. The sub-word runs on across it, and `emit`
    // then drops the whole of it.
    if (p.kind == 2 || c.kind == 2) continue;
    const GraphemeClass* n = i + 1 < count ? &classes[i + 1] : nullptr;
    // Script 0 on either side never causes a cut. Both graphemes must be alphabetic and carry
    // different non-zero scripts, as where Latin letters meet Cyrillic ones.
    const bool cut = (p.lowercase && c.uppercase) ||
                     (p.uppercase && c.uppercase && n && n->kind != 2 && n->lowercase) ||
                     (p.kind == 1 && c.digit) || (p.digit && c.kind == 1) ||
                     (p.kind == 1 && c.kind == 1 && p.script != 0 && c.script != 0 && p.script != c.script);
    if (!cut) continue;
    emit(start, i);
    start = i;
  }
  if (count > 0) emit(start, count);
}

// ---- boundaries

// The ASCII rules from "p or c is not a letter or digit" on; `after` is the
// code point after c (NONE at the end). Non-ASCII code points are never
// letters or digits.
bool ascii_boundary_tail(char32_t p, char32_t c, char32_t after) {
  if (!is_ascii_alnum(p) || !is_ascii_alnum(c)) return true;
  const auto pb = static_cast<unsigned char>(p), cb = static_cast<unsigned char>(c);
  if (is_lower(pb) && is_upper(cb)) return true;
  // Between two capitals the boundary depends on what follows: "PSe" has one before S, "ABC" has
  // none before B, and neither has "AB" at the end of the text. A following non-ASCII code point
  // counts like a lower-case letter here.
  if (is_upper(pb) && is_upper(cb)) return after != NONE && (after >= 128 || is_lower(static_cast<unsigned char>(after)));
  return is_digit(pb) != is_digit(cb);
}

}  // namespace

// ---- keys

bool is_ascii_key(std::string_view key) {
  if (key.empty() || key.size() > 4) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_digit(u) || is_lower(u);
  });
}

// Expects a key that passes `is_ascii_key`. The largest code, for "zzzz", is 37^4 - 1 = 1874160,
// well within 32 bits.
uint32_t ascii_key_code(std::string_view key) {
  uint32_t code = 0;
  uint32_t weight = 1;
  for (char c : key) {
    code += key_digit(static_cast<unsigned char>(c)) * weight;
    weight *= 37;
  }
  return code;
}

// Undoes `ascii_key_code` by taking digits from the low end, which is the front of the key: 85
// gives 85 % 37 = 11, "a", then 85 / 37 = 2, "1". Code 0 gives an empty text.
std::string ascii_key_text(uint32_t code) {
  std::string out;
  while (code != 0) {
    const uint32_t d = code % 37;
    out.push_back(d <= 10 ? static_cast<char>('0' + d - 1) : static_cast<char>('a' + d - 11));
    code /= 37;
  }
  return out;
}

// Cells 0 to 35 are single characters, and the pairs follow at 36 + 36 * first + second, with
// digits as 0..9 and letters as 10..35. Cell 397 leaves 361 = 10 * 36 + 1, which is "a1".
std::string cell_key(size_t cell) {
  const auto ch = [](size_t v) { return v < 10 ? static_cast<char>('0' + v) : static_cast<char>('a' + v - 10); };
  if (cell < 36) return std::string(1, ch(cell));
  const size_t c = cell - 36;
  return std::string{ch(c / 36), ch(c % 36)};
}

// Goes through the text because the two numberings differ: "a" is cell 10 but code 11.
uint32_t cell_key_code(size_t cell) { return ascii_key_code(cell_key(cell)); }

KeySet::KeySet() : bits_((ASCII_KEY_CODES + 63) / 64, 0) {}

// Returns true only for a code not yet in the set. `codes_` then receives each code once, and
// `clear` relies on it listing every set bit. The code must be below `ASCII_KEY_CODES`, since it
// indexes `bits_` directly.
bool KeySet::insert_code(uint32_t code) {
  uint64_t& word = bits_[code >> 6];
  const uint64_t bit = uint64_t{1} << (code & 63);
  if (word & bit) return false;
  word |= bit;
  codes_.push_back(code);
  return true;
}

void KeySet::insert_text(std::string_view key) {
  if (!texts_.contains(key)) texts_.emplace(key);
}

// Gives every key a single home, as a code or as a text. The comparison of aligned with present
// keys in `count_family_features` depends on this.
void KeySet::insert(std::string_view key) {
  if (is_ascii_key(key)) {
    insert_code(ascii_key_code(key));
  } else {
    insert_text(key);
  }
}

void KeySet::clear() {
  // Zeroes only the words that were touched, so clearing costs as much as the set holds and not as
  // much as the code range. Whole words may go, because every bit in them belongs to a listed
  // code.
  for (uint32_t code : codes_) bits_[code >> 6] = 0;
  codes_.clear();
  texts_.clear();
}

std::vector<std::string> FamilyFeatures::present_keys() const {
  std::vector<std::string> out(present_texts.begin(), present_texts.end());
  for (uint32_t c : present_codes) out.push_back(ascii_key_text(c));
  // Code order is not text order, since the first character weighs least: "b" is 12 and "aa" is
  // 418, yet "aa" sorts first.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> FamilyFeatures::aligned_keys() const {
  std::vector<std::string> out(aligned_texts.begin(), aligned_texts.end());
  for (uint32_t c : aligned_codes) out.push_back(ascii_key_text(c));
  std::sort(out.begin(), out.end());
  return out;
}

// ---- texts

std::string_view cap_text_chars(std::string_view text) {
  // A text of at most that many bytes cannot hold more code points.
  if (text.size() <= MAX_TEXT_CHARS) return text;
  return text.substr(0, prefix_bytes_for_chars(text, MAX_TEXT_CHARS));
}

// Walks the text once, with `token_start` at npos while outside a token, and hands each stretch
// between separators to `token_features`. An apostrophe stays inside only between alphabetic
// characters, so "don't" is one token while "'tis" begins at its t.
void split_stats_tokens(std::string_view text, KeySet& present, KeySet& aligned) {
  size_t token_start = std::string_view::npos;
  bool last_base_alphabetic = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const size_t start = i;
    const auto b0 = static_cast<unsigned char>(text[i]);
    const char32_t c = b0 < 0x80 ? (++i, char32_t{b0}) : next_char(text, i);
    const uint16_t flags = uc::char_property_flags(c);
    bool separator = (flags & SEPARATOR) != 0;
    if (separator && is_apostrophe(c) && last_base_alphabetic) {
      // Inside a word an apostrophe stays with it (don't, l'homme).
      bool next_alphabetic = false;
      if (i < n) {
        size_t j = i;
        next_alphabetic = uc::char_property_bits(next_char(text, j), uc::ALPHABETIC);
      }
      if (next_alphabetic) separator = false;
    }
    if (separator) {
      if (token_start != std::string_view::npos) token_features(text.substr(token_start, start - token_start), present, aligned);
      token_start = std::string_view::npos;
    } else if (token_start == std::string_view::npos) {
      token_start = start;
    }
    // Has to come after the apostrophe test, which needs the state of the character before. A
    // combining mark is passed over, so a letter written as base plus accent still counts as
    // alphabetic when an apostrophe follows.
    if (!keeps_last_base(c)) last_base_alphabetic = (flags & uc::ALPHABETIC) != 0;
  }
  // A token that runs up to the end of the text has no separator to close it.
  if (token_start != std::string_view::npos) token_features(text.substr(token_start), present, aligned);
}

void token_features(std::string_view token, KeySet& present, KeySet& aligned) {
  if (has_non_ascii(token)) {
    unicode_token_features(token, present, aligned);
  } else {
    ascii_token_features(token, present, aligned);
  }
}

// `pos` is a byte offset at the start of a code point, and `all_ascii` may be true only when the
// whole text is ASCII. Both ends of the text count as boundaries. In "iPhone15" they are 0, 1, 6
// and 8.
bool is_stats_token_boundary(std::string_view text, size_t pos, bool all_ascii) {
  const size_t n = text.size();
  if (pos == 0 || pos >= n) return true;
  // Where every byte the rules can look at is ASCII, the two rule sets agree.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const bool ascii_here = all_ascii || ((pos < 2 || bytes[pos - 2] < 0x80) && bytes[pos - 1] < 0x80 &&
                                        bytes[pos] < 0x80 && (pos + 1 >= n || bytes[pos + 1] < 0x80));
  if (ascii_here) {
    const auto at = [&](size_t k) { return bytes[k]; };
    const unsigned char p = at(pos - 1), c = at(pos);
    // These two tests cover both sides of an inner apostrophe and must precede the general rules,
    // which see a boundary beside every character that is no letter or digit. Thus "don't" has
    // none at 3 or 4.
    if (c == '\'' && pos + 1 < n && is_letter(p) && is_letter(at(pos + 1))) return false;
    if (p == '\'' && pos >= 2 && is_letter(at(pos - 2)) && is_letter(c)) return false;
    return ascii_boundary_tail(p, c, pos + 1 < n ? at(pos + 1) : NONE);
  }
  size_t p_start = 0;
  const char32_t p = char_before(text, pos, &p_start);
  size_t j = pos;
  const char32_t c = next_char(text, j);
  const char32_t after = j < n ? [&] { size_t k = j; return next_char(text, k); }() : NONE;
  const auto alphabetic = [](char32_t x) { return x != NONE && uc::char_property_bits(x, uc::ALPHABETIC); };
  if (is_apostrophe(c) && alphabetic(p) && alphabetic(after)) return false;
  if (is_apostrophe(p) && p_start > 0 && alphabetic(char_before(text, p_start, nullptr)) && alphabetic(c)) return false;
  return ascii_boundary_tail(p, c, after);
}

// Works in two passes. The first rates the ASCII letters and digits and their direct pairs by how
// many of their two ends are token boundaries; the second, for text with non-ASCII bytes, adds
// what only appears after folding.
void scan_pair_qualities(std::string_view text, PairQualityTable& table) {
  const bool all_ascii = !has_non_ascii(text);
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const auto* bytes = b;
  const size_t n = text.size();
  // Each position is asked for up to three times: remember the answers.
  thread_local std::vector<int8_t> memo;
  // One entry more than there are bytes, since the end of the text is asked for too; -1 marks a
  // position not yet worked out.
  memo.assign(n + 1, -1);
  const auto boundary = [&](size_t x) -> uint8_t {
    if (memo[x] < 0) memo[x] = is_stats_token_boundary(text, x, all_ascii) ? 1 : 0;
    return static_cast<uint8_t>(memo[x]);
  };
  for (size_t i = 0; i < n; ++i) {
    if (!is_alnum(b[i])) continue;
    const unsigned char c = lower(b[i]);
    // In "cat hat" the first "c" gets 1 + 0 = 1, and the pair "at" at offset 1 gets 0 + 1 = 1.
    // Only positions beside an ASCII byte are asked for, so each is the start of a code point or
    // the end of the text.
    table.store(single_cell(c), boundary(i) + boundary(i + 1));
    if (i + 1 < n && is_alnum(b[i + 1])) table.store(pair_cell(c, lower(b[i + 1])), boundary(i) + boundary(i + 2));
  }
  if (all_ascii) return;

  // Letters and digits that folding makes out of other graphemes join their
  // neighbours; their occurrences are not rated against real boundaries.
  enum class From : uint8_t { nothing, ascii, folded };
  unsigned char last = 0;
  // `last` has a meaning only while `from` is not `nothing`. `after_empty_fold` records that a
  // grapheme since then folded away, so that its neighbours touch in the folded text.
  From from = From::nothing;
  bool after_empty_fold = false;
  std::string fold;
  size_t i = 0;
  while (i < n) {
    if (bytes[i] < 0x80) {
      // A run of ASCII graphemes: only the first can store a pair, and only
      // the last is remembered. The run's last byte may instead begin a
      // grapheme with what follows it.
      size_t k = i;
      while (k < n && bytes[k] < 0x80) ++k;
      // If the last ASCII byte carries a combining mark, as in "e" plus an accent, it is left out
      // of the run and folded together with the mark below. The run may then be empty.
      const size_t run_end = (k < n && uc::grapheme_end(text, k - 1) > k) ? k - 1 : k;
      if (run_end > i) {
        const unsigned char first = bytes[i];
        // Two plain ASCII neighbours were already rated by the first pass. A pair is stored here
        // only if the earlier character came from folding or something between them vanished: "a",
        // soft hyphen, "b" stores "ab" with 2.
        if (is_alnum(first) && from != From::nothing && (from == From::folded || after_empty_fold)) {
          table.store(pair_cell(last, lower(first)), 2);
        }
        const unsigned char back = bytes[run_end - 1];
        if (is_alnum(back)) {
          last = lower(back);
          from = From::ascii;
        } else {
          from = From::nothing;
        }
        after_empty_fold = false;
        i = run_end;
        continue;
      }
    }
    const size_t end = uc::grapheme_end(text, i);
    const std::string_view g = text.substr(i, end - i);
    i = end;
    fold.clear();
    uc::append_nfkc_casefold(fold, g);
    if (fold.empty()) {
      after_empty_fold = true;
      continue;
    }
    size_t k = 0;
    while (k < fold.size()) {
      char32_t u = next_char(fold, k);
      if (u == 0x0131) u = U'i';  // dotless i
      if (is_ascii_alnum(u)) {
        const unsigned char a = lower(static_cast<unsigned char>(u));
        table.store(single_cell(a), 2);
        // Here an ASCII neighbour counts as well, as this character was not visible to the first
        // pass: "aﬁ" stores "af" and "fi", both with 2.
        if (from != From::nothing) table.store(pair_cell(last, a), 2);
        last = a;
        from = From::folded;
      } else {
        from = From::nothing;
      }
    }
    after_empty_fold = false;
  }
}

GraphemeClass grapheme_class(std::string_view grapheme) {
  size_t i = 0;
  while (i < grapheme.size()) {
    const char32_t c = next_char(grapheme, i);
    const uint16_t f = uc::char_property_flags(c);
    // The first alphanumeric code point decides for the whole grapheme. `kind` is set to 1 or 0
    // below, so the 2 by which the token code knows a separator comes from the default value
    // returned at the end.
    if (!(f & uc::ALPHANUMERIC)) continue;
    GraphemeClass out;
    out.kind = (f & uc::ALPHABETIC) ? 1 : 0;
    out.digit = (f & uc::DIGIT) != 0;
    out.lowercase = (f & uc::LOWERCASE) != 0;
    out.uppercase = (f & uc::UPPERCASE) != 0;
    out.script = static_cast<uint8_t>(uc::char_class_value(c) & 0xFF);
    return out;
  }
  return GraphemeClass{};
}

std::string folded_key(std::span<const std::string_view> graphemes) {
  std::string out;
  for (std::string_view g : graphemes) uc::append_nfkc_casefold(out, g);
  return out;
}

FamilyFeatures count_family_features(std::span<const Message* const> records) {
  thread_local KeySet present;
  thread_local KeySet aligned;
  present.clear();
  aligned.clear();
  PairQualityTable table;
  for (const Message* m : records) {
    const std::string_view text = cap_text_chars(m->text.view());
    const std::string_view reply = cap_text_chars(m->reply.view());
    // Text and reply are handled separately, so no token and no pair can span the two.
    split_stats_tokens(text, present, aligned);
    split_stats_tokens(reply, present, aligned);
    scan_pair_qualities(text, table);
    scan_pair_qualities(reply, table);
  }
  FamilyFeatures out;
  out.present_codes = present.codes();
  out.present_texts.assign(present.texts().begin(), present.texts().end());
  for (uint32_t code : aligned.codes()) {
    // Aligned keys are gathered independently of the present ones; this filter makes them a
    // subset, so a family never counts as aligned for a key it does not count as present.
    if (present.contains_code(code)) out.aligned_codes.push_back(code);
  }
  for (const std::string& key : aligned.texts()) {
    if (present.contains_text(key)) out.aligned_texts.push_back(key);
  }
  // Going through the cells in order leaves `pair_qualities` sorted by cell, with unseen cells
  // left out.
  for (size_t cell = 0; cell < PAIR_QUALITY_CELLS; ++cell) {
    if (table.cells[cell] != NOT_SEEN) out.pair_qualities.emplace_back(static_cast<uint16_t>(cell), table.cells[cell]);
  }
  present.clear();
  aligned.clear();
  return out;
}

}  // namespace quorl::boundary_stats
