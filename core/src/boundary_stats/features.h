#pragma once
// The boundary features of one family's texts: which short token keys occur
// at all (present), which occur as a whole sub-word (aligned), and, for keys
// of one or two ASCII letters or digits, the best count of word boundaries
// around an occurrence (pair quality 0, 1 or 2). Keys are formed as query
// keys are (ASCII lowercasing, or NFKC and full case folding per grapheme),
// so that statistics and queries meet on one key.
//
// Keys of one to four ASCII letters or digits, the bulk of every family, are
// handled as dense integer codes; all other keys as texts.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"
#include "text_hash.h"

namespace quorl::boundary_stats {

// Texts are capped at this many code points before any work.
inline constexpr uint64_t MAX_TEXT_CHARS = 64000;

// ---- ASCII keys as codes: each character 0-9 as 1-10 and a-z as 11-36, base 37.
inline constexpr uint32_t ASCII_KEY_CODES = 37 * 37 * 37 * 37;

// True for one to four bytes of 0-9 and a-z.
bool is_ascii_key(std::string_view key);
// The code of a key for which `is_ascii_key` holds.
uint32_t ascii_key_code(std::string_view key);
std::string ascii_key_text(uint32_t code);

// ---- pair qualities: 36 single keys, then 36 x 36 pair keys.
inline constexpr size_t PAIR_QUALITY_CELLS = 36 + 36 * 36;
inline constexpr uint8_t NOT_SEEN = 3;

// The best quality seen per one- and two-character key; NOT_SEEN at first.
struct PairQualityTable {
  std::array<uint8_t, PAIR_QUALITY_CELLS> cells;
  PairQualityTable() { cells.fill(NOT_SEEN); }
  // Keeps the larger of the stored quality and `q` (`q` when unseen).
  void store(size_t cell, uint8_t q) { cells[cell] = cells[cell] == NOT_SEEN ? q : std::max(cells[cell], q); }
};

// Base-36 value of a lowercase letter or digit.
inline size_t base36(unsigned char c) { return c <= '9' ? size_t(c - '0') : size_t(c - 'a' + 10); }
inline size_t single_cell(unsigned char c) { return base36(c); }
inline size_t pair_cell(unsigned char a, unsigned char b) { return 36 + 36 * base36(a) + base36(b); }
// The key of a cell ("a", "7q", ...).
std::string cell_key(size_t cell);
uint32_t cell_key_code(size_t cell);

// A set of keys: codes (with a bit map for membership, cleared as it is
// emptied) and texts.
class KeySet {
 public:
  KeySet();
  bool insert_code(uint32_t code);
  void insert_text(std::string_view key);
  // Inserts a key of any kind.
  void insert(std::string_view key);
  bool contains_code(uint32_t code) const { return bits_[code >> 6] >> (code & 63) & 1; }
  bool contains_text(std::string_view key) const { return texts_.contains(key); }

  const std::vector<uint32_t>& codes() const { return codes_; }
  using TextSet = TextHashSet;
  const TextSet& texts() const { return texts_; }
  void clear();

 private:
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> codes_;  // in insertion order
  TextSet texts_;
};

// The features of one family.
struct FamilyFeatures {
  std::vector<uint32_t> present_codes;
  std::vector<std::string> present_texts;
  std::vector<uint32_t> aligned_codes;  // all of them present too
  std::vector<std::string> aligned_texts;
  // (cell, quality) of every seen cell, in cell order.
  std::vector<std::pair<uint16_t, uint8_t>> pair_qualities;

  // All keys as texts, sorted (for inspection and tests).
  std::vector<std::string> present_keys() const;
  std::vector<std::string> aligned_keys() const;
};

// Counts the features of one family's records (each text and reply capped).
FamilyFeatures count_family_features(std::span<const Message* const> records);

std::string_view cap_text_chars(std::string_view text);

// Cuts `text` into statistics tokens and adds each token's keys.
void split_stats_tokens(std::string_view text, KeySet& present, KeySet& aligned);
// Adds the present and aligned keys of one token.
void token_features(std::string_view token, KeySet& present, KeySet& aligned);

// Whether a boundary lies at byte `pos` (a code point boundary) of `text`;
// `all_ascii` selects the rule set.
bool is_stats_token_boundary(std::string_view text, size_t pos, bool all_ascii);

// Updates `table` with the pair qualities of `text`.
void scan_pair_qualities(std::string_view text, PairQualityTable& table);

// What the sub-word rules read of one grapheme.
struct GraphemeClass {
  uint8_t kind = 2;  // 1 alphabetic, 0 other alphanumeric, 2 no alphanumeric (a separator)
  bool digit = false;
  bool lowercase = false;
  bool uppercase = false;
  uint8_t script = 0;
};
GraphemeClass grapheme_class(std::string_view grapheme);

// Each grapheme NFKC-normalised and fully case-folded by itself, concatenated.
std::string folded_key(std::span<const std::string_view> graphemes);

}  // namespace quorl::boundary_stats
