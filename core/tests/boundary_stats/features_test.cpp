/*
 * Checks how text is cut into word keys of at most four characters, and how keys of one or two
 * ASCII characters are rated by the word boundaries at their ends. Small helpers turn the packed
 * key sets and quality tables into sorted lists and maps, so expected values can be written by
 * hand. The last test feeds generated texts to the fast scan and to a slow reference scan, and
 * requires equal tables. Both the reference and the hand-written cases rest on
 * is_stats_token_boundary, which has its own table of cases.
 */
#include "boundary_stats/features.h"

#include "text.h"
#include "unicode_v16/graphemes.h"
#include "unicode_v16/normalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace quorl::boundary_stats {
namespace {

using Keys = std::vector<std::string>;

// Agent and session are fixed because the tests vary only text and reply. freeze() is called on an
// rvalue, so raw must not be used afterwards.
Message message(std::string text, std::string reply = "") {
  RawMessage raw;
  raw.agent = "claude";
  raw.session = "s";
  raw.text = std::move(text);
  raw.reply = std::move(reply);
  return std::move(raw).freeze();
}

// Pointers are taken in a second loop, once messages has stopped growing; a push_back in between
// could reallocate the vector and leave them dangling.
FamilyFeatures features_of(std::initializer_list<std::string> texts) {
  std::vector<Message> messages;
  for (const auto& t : texts) messages.push_back(message(t));
  std::vector<const Message*> records;
  for (const auto& m : messages) records.push_back(&m);
  return count_family_features(records);
}

// Sorted keys of a text's tokens.
std::pair<Keys, Keys> token_keys(std::string_view text) {
  // Keys come in two parts, codes and texts. Going through FamilyFeatures lets its own accessors
  // join them into one list, so that step is tested as well.
  KeySet present, aligned;
  split_stats_tokens(text, present, aligned);
  FamilyFeatures f;
  f.present_codes = present.codes();
  f.present_texts.assign(present.texts().begin(), present.texts().end());
  f.aligned_codes = aligned.codes();
  f.aligned_texts.assign(aligned.texts().begin(), aligned.texts().end());
  return {f.present_keys(), f.aligned_keys()};
}

// A cell that was seen with quality 0 stays in the map; a cell still at NOT_SEEN is left out.
std::map<std::string, int> qualities_of(std::string_view text) {
  PairQualityTable table;
  scan_pair_qualities(text, table);
  std::map<std::string, int> out;
  for (size_t c = 0; c < PAIR_QUALITY_CELLS; ++c) {
    if (table.cells[c] != NOT_SEEN) out[cell_key(c)] = table.cells[c];
  }
  return out;
}

TEST(BoundaryFeatures, AsciiKeyCodesRoundTrip) {
  for (std::string_view key : {"a", "z", "0", "9", "ab", "zz99", "x2y", "0000"}) {
    ASSERT_TRUE(is_ascii_key(key)) << key;
    EXPECT_EQ(ascii_key_text(ascii_key_code(key)), key);
    EXPECT_LT(ascii_key_code(key), ASCII_KEY_CODES);
  }
  // Refused are the empty key, five characters, upper case, punctuation and non-ASCII.
  for (std::string_view key : {"", "abcde", "A", "a-b", "\u00E9"}) EXPECT_FALSE(is_ascii_key(key)) << key;
  // Single characters take cells 0 to 35, digits first, so a is 10 and b is 11. Pairs follow as 36
  // + 36 * first + second, which puts ab at 36 + 360 + 11 = 407.
  EXPECT_EQ(cell_key(0), "0");
  EXPECT_EQ(cell_key(35), "z");
  EXPECT_EQ(cell_key(36), "00");
  EXPECT_EQ(cell_key(36 + 36 * 10 + 11), "ab");
  EXPECT_EQ(pair_cell('a', 'b'), 36 + 36 * 10 + 11u);
}

TEST(BoundaryFeatures, TokenKeys) {
  struct Case {
    std::string_view text;
    Keys present;
    Keys aligned;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"don't", {"d", "do", "don", "n", "o", "on", "t"}, {}},
           {"'tis it'", {"i", "is", "it", "s", "t", "ti", "tis"}, {"it", "tis"}},
           {"x2", {"2", "x", "x2"}, {"2", "x"}},
           {"abc123", {"1", "12", "123", "2", "23", "3", "a", "ab", "abc", "abc1", "b", "bc", "bc1", "bc12", "c",
                       "c1", "c12", "c123"},
            {"123", "abc"}},
           {"a\x01" "b", {"a", "b"}, {}},  // a control stays in the token and breaks keys, not words
           {"\uFF21\uFF22", {"a", "ab", "b"}, {"ab"}},
           {"abc\u0436\u0437\u0438",
            {"a", "ab", "abc", "abc\u0436", "b", "bc", "bc\u0436", "bc\u0436\u0437", "c", "c\u0436", "c\u0436\u0437",
             "c\u0436\u0437\u0438", "\u0436", "\u0436\u0437", "\u0436\u0437\u0438", "\u0437", "\u0437\u0438", "\u0438"},
            {"abc", "\u0436\u0437\u0438"}},
           {"Caf\u00E9", {"a", "af", "af\u00E9", "c", "ca", "caf", "caf\u00E9", "f", "f\u00E9", "\u00E9"}, {"caf\u00E9"}},
           {"", {}, {}},
           {" - ", {}, {}},
       }) {
    auto [present, aligned] = token_keys(c.text);
    EXPECT_EQ(present, c.present) << c.text;
    EXPECT_EQ(aligned, c.aligned) << c.text;
  }
}

TEST(BoundaryFeatures, SubWordsOfIdentifiers) {
  auto [present, aligned] = token_keys("parseHTTPResponse");
  EXPECT_EQ(aligned, (Keys{"http"}));  // parse and response are longer than four
  // binary_search needs the sorted order that the accessors return.
  EXPECT_TRUE(std::ranges::binary_search(present, std::string("pars")));
  EXPECT_TRUE(std::ranges::binary_search(present, std::string("ehtt")));  // present keys ignore sub-words

  auto [p2, a2] = token_keys("can't stop");
  EXPECT_TRUE(std::ranges::binary_search(p2, std::string("can")));
  EXPECT_TRUE(std::ranges::binary_search(p2, std::string("stop")));
  EXPECT_FALSE(std::ranges::binary_search(p2, std::string("nt")));  // the apostrophe cuts present keys
  EXPECT_EQ(a2, (Keys{"stop"}));                                    // can't is five bytes long
}

// A quality is the number of ends of the key that lie on a boundary, 0 to 2. In aXb the boundaries
// are 0, 1 and 3, so ax (0 to 2) gets 1 and xb (1 to 3) gets 2.
TEST(BoundaryFeatures, PairQualities) {
  using Q = std::map<std::string, int>;
  EXPECT_EQ(qualities_of("aXb"), (Q{{"a", 2}, {"x", 1}, {"b", 1}, {"ax", 1}, {"xb", 2}}));
  // The free-standing ab scores 2 and replaces the 0 found inside cabd.
  EXPECT_EQ(qualities_of("cabd ab")["ab"], 2);
  EXPECT_EQ(qualities_of("cabd")["ab"], 0);
  EXPECT_EQ(qualities_of("don't"), (Q{{"d", 1}, {"o", 0}, {"n", 0}, {"t", 1}, {"do", 1}, {"on", 0}}));  // the apostrophe is inside the word
  // Letters that appear only through folding score 2 each, even side by side.
  EXPECT_EQ(qualities_of("\uFF21\uFF22"), (Q{{"a", 2}, {"b", 2}, {"ab", 2}}));
  // Non-ASCII rules: a non-ASCII neighbour makes a boundary.
  EXPECT_EQ(qualities_of("\u00E9ab\u00E9")["ab"], 2);
  // The change from x to A opens a boundary before the pair and the accented letter closes it.
  EXPECT_EQ(qualities_of("xAB\u00E9")["ab"], 2);
  // A folded letter joins the ASCII letter after it; U+0131 counts as i.
  EXPECT_EQ(qualities_of("\u0131x")["ix"], 2);
  EXPECT_EQ(qualities_of("\uFF41b")["ab"], 2);
  // A letter that folds to non-ASCII separates its neighbours, so no pair reaches across it.
  EXPECT_FALSE(qualities_of("a\u00E9b").contains("ab"));
}

// Positions are byte offsets. U+2019 takes three bytes, so 3 and 6 are the places just before and
// just after it. In HTTPServer the last capital before a small letter starts the new word, hence a
// boundary at 4 and none at 3.
TEST(BoundaryFeatures, StatsBoundaries) {
  struct Case {
    std::string_view text;
    size_t pos;
    bool boundary;
  };
  for (auto [text, pos, boundary] : std::initializer_list<Case>{
           {"don't", 3, false},
           {"don't", 4, false},
           {"aXb", 1, true},
           {"aXb", 2, false},
           {"HTTPServer", 4, true},
           {"HTTPServer", 3, false},
           {"x2", 1, true},
           {"don\u2019t \u00E9", 3, false},
           {"don\u2019t \u00E9", 6, false},
           {"AB\u00E9", 1, true},  // two capitals before a non-ASCII character
           {"ab\u00E9", 2, true},
       }) {
    // The cast matters: where char is signed, bytes from 0x80 up are negative and would pass as
    // ASCII.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(is_stats_token_boundary(text, pos, ascii), boundary) << text << " at " << pos;
  }
}

TEST(BoundaryFeatures, FamilyFeatures) {
  // Records without any token give empty lists, not entries with empty keys.
  FamilyFeatures empty = features_of({"", ""});
  EXPECT_TRUE(empty.present_keys().empty());
  EXPECT_TRUE(empty.aligned_keys().empty());
  EXPECT_TRUE(empty.pair_qualities.empty());

  // Texts and replies both count; pair qualities come out in cell order.
  std::vector<Message> messages = {message("ab", "cd")};
  std::vector<const Message*> records = {&messages[0]};
  FamilyFeatures f = count_family_features(records);
  EXPECT_EQ(f.aligned_keys(), (Keys{"ab", "cd"}));
  ASSERT_FALSE(f.pair_qualities.empty());
  EXPECT_TRUE(std::is_sorted(f.pair_qualities.begin(), f.pair_qualities.end()));
}

TEST(BoundaryFeatures, TextsAreCappedAtWholeCodePoints) {
  std::string text;
  // Each character takes two bytes, so the expected size below shows that the cap counts code
  // points and does not cut one in half.
  for (int i = 0; i < 70000; ++i) text += "\u00E9";
  const std::string_view capped = cap_text_chars(text);
  EXPECT_EQ(capped.size(), 2 * MAX_TEXT_CHARS);
  EXPECT_EQ(cap_text_chars("short"), "short");

  // A key found only after the cap does not count.
  std::string padded(64000 - 1, ' ');
  // After 63,999 spaces q is character 64,000 and still counts, while zz begins at 64,002 and is
  // cut off.
  padded += "q zz";
  FamilyFeatures f = features_of({padded});
  EXPECT_EQ(f.present_keys(), (Keys{"q"}));
}

}  // namespace
}  // namespace quorl::boundary_stats

namespace quorl::boundary_stats {
namespace {

// The quality scan as its rules read, grapheme by grapheme and position by
// position, without the shortcuts of the real one.
PairQualityTable reference_qualities(std::string_view text) {
  PairQualityTable table;
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Setting bit 0x20 maps A-Z onto a-z, so one range covers both cases. Bytes from 0x80 up stay
  // above z, so no part of a multi-byte character passes.
  const auto alnum = [](unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  const auto low = [](unsigned char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!alnum(c)) continue;
    // i + 1 may equal text.size(), so the predicate must accept the end of the text as a position.
    const int b0 = is_stats_token_boundary(text, i, ascii), b1 = is_stats_token_boundary(text, i + 1, ascii);
    table.store(single_cell(low(c)), static_cast<uint8_t>(b0 + b1));
    if (i + 1 < text.size() && alnum(static_cast<unsigned char>(text[i + 1]))) {
      // Only the outer ends count; a boundary between the two characters does not change the
      // rating. The check above keeps i + 2 within the text.
      table.store(pair_cell(low(c), low(static_cast<unsigned char>(text[i + 1]))),
                  static_cast<uint8_t>(b0 + is_stats_token_boundary(text, i + 2, ascii)));
    }
  }
  // Pure ASCII text has no folded graphemes and none that fold to nothing, so the second pass
  // would store nothing.
  if (ascii) return table;
  // from and last describe the character just before the current grapheme; while from is 0, no
  // pair can start there.
  int from = 0;  // 0 nothing, 1 ASCII grapheme, 2 folded grapheme
  unsigned char last = 0;
  bool empty_before = false;
  for (size_t i = 0; i < text.size();) {
    const size_t end = unicode_v16::grapheme_end(text, i);
    const std::string_view g = text.substr(i, end - i);
    i = end;
    if (std::all_of(g.begin(), g.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // An ASCII grapheme can be longer than one byte, as CR LF is, so its first and last bytes
      // are looked at separately.
      const auto first = static_cast<unsigned char>(g.front());
      // ASCII letters that touch were rated by the byte pass. What is left are pairs after a
      // folded letter or across graphemes that fold to nothing: a, U+00AD, b rates ab at 2.
      if (alnum(first) && from != 0 && (from == 2 || empty_before)) table.store(pair_cell(last, low(first)), 2);
      const auto back = static_cast<unsigned char>(g.back());
      from = alnum(back) ? 1 : 0;
      last = low(back);
      empty_before = false;
      continue;
    }
    std::string fold;
    unicode_v16::append_nfkc_casefold(fold, g);
    if (fold.empty()) {
      // from and last are kept, so the next letter can still pair with the one before the gap.
      empty_before = true;
      continue;
    }
    // One grapheme may fold to several characters, and each of them can pair with the one before
    // it.
    for (size_t k = 0; k < fold.size();) {
      char32_t u = next_char(fold, k);
      if (u == 0x0131) u = U'i';
      if (u < 128 && alnum(static_cast<unsigned char>(u))) {
        table.store(single_cell(low(static_cast<unsigned char>(u))), 2);
        if (from != 0) table.store(pair_cell(last, low(static_cast<unsigned char>(u))), 2);
        last = low(static_cast<unsigned char>(u));
        from = 2;
      } else {
        from = 0;
      }
    }
    empty_before = false;
  }
  return table;
}

TEST(BoundaryFeatures, QualityScanAgreesWithItsRules) {
  // Some pieces change their neighbours when joined: U+0301 after q makes one non-ASCII grapheme,
  // which then goes through folding.
  const std::vector<std::string_view> pieces = {
      "ab", "Cd", "x2", " ", "\r\n", "'", "don't", "\u00E9", "e\u0301", "\uFF21", "\u0131", "\u2019", "HTTP",
      "\u0436", "\u200D", "\u0301", "9", "\n", "Z", "\U0001F44D", "\u00AD", "q", "\u212A"};
  // The fixed seed gives the same texts in each run, so a mismatch can be reproduced.
  uint64_t state = 12345;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t parts = 1 + round % 12;
    for (size_t p = 0; p < parts; ++p) {
      // Unsigned arithmetic wraps modulo 2^64 as this generator needs. The shift picks high bits,
      // because its low bits repeat after short periods.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      text += pieces[(state >> 33) % pieces.size()];
    }
    PairQualityTable got;
    scan_pair_qualities(text, got);
    EXPECT_EQ(got.cells, reference_qualities(text).cells) << text;
  }
}

}  // namespace
}  // namespace quorl::boundary_stats
