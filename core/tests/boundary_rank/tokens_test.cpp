/*
 * Covers the way from a query string to weighted tokens. split_query cuts the query into pieces,
 * each piece is segmented into clusters and folded into a key, and prepare_query_tokens gives it a
 * base weight that statistics stored under that key may shift. Pieces without a key character
 * never arrive, while repeated pieces stay separate tokens. Weights are counted in clusters of the
 * original spelling, not in characters of the key, which several of the cases depend on.
 */
#include "boundary_rank/tokens.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace quorl::boundary_rank {
namespace {

// Flattens the keys into plain strings for comparison. Each non-ASCII code point turns into one
// question mark, so different keys can look alike here.
std::vector<std::string> keys_of(const std::vector<WeightedQueryToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    std::string k;
    for (char32_t c : t.key_chars) {
      // The tests only use keys whose code points they spell in UTF-8 below.
      if (c < 0x80) {
        k.push_back(static_cast<char>(c));
      } else {
        k += "?";
      }
    }
    out.push_back(k);
  }
  return out;
}

TEST(QueryTokens, SplitsOnWhiteSpaceUnderscoreAndHyphenOnly) {
  using V = std::vector<std::string_view>;
  // Other punctuation stays within its piece, as the apostrophe, dot and slash show further down.
  // White space goes beyond ASCII and includes U+3000 and U+00A0.
  EXPECT_EQ(split_query("foo_bar-baz qux"), (V{"foo", "bar", "baz", "qux"}));
  EXPECT_EQ(split_query("  _-_ \u3000 "), V{});
  EXPECT_EQ(split_query(""), V{});
  EXPECT_EQ(split_query("don't a.b/c 42\u00A0x"), (V{"don't", "a.b/c", "42", "x"}));
  EXPECT_TRUE(prepare_query_tokens("  __ -- ", {}).empty());
  EXPECT_EQ(keys_of(prepare_query_tokens("foo_bar-baz qux", {})), (std::vector<std::string>{"foo", "bar", "baz", "qux"}));
}

TEST(QueryTokens, BaseWeights) {
  struct Case {
    std::string_view query;
    double weight;
  };
  // The weight falls with the number of alphanumeric clusters: 0.9 for one or two, 0.75 for three,
  // 0.4 for four and 0.05 for the longer cases. Digits have lower values of their own. The
  // ligature U+FB03 is one cluster and gets 0.9, although its key ffi equals that of the
  // three-letter word with 0.75.
  for (auto [query, weight] : std::initializer_list<Case>{
           {"Id", 0.9},
           {"id", 0.9},
           {"42", 0.6},
           {"123", 0.3},
           {"2024", 0.3},
           {"abc", 0.75},
           {"abcd", 0.4},
           {"abcdefghij", 0.05},
           {"\u4E00\u4E8C", 0},                 // Han
           {"\uD55C\uAD6D\uC5B4", 0},           // Hangul
           {"\u0E20\u0E32\u0E29\u0E32", 0},     // Thai
           {"\u4E00\u4E8Cabc", 0.05},           // mixed with Latin: by the table, L = 5
           {"\u24B6", 0},                       // no alphanumeric cluster
           {"e\u0301", 0.9},                    // one cluster
           {"\u00E9t\u00E9", 0.75},
           {"\uFB03", 0.9},                     // one cluster, key ffi
           {"ffi", 0.75},
           {"...", 0},
       }) {
    auto tokens = prepare_query_tokens(query, {});
    // Each query here is a single piece, and a weight of 0 does not remove the token.
    ASSERT_EQ(tokens.size(), 1u) << query;
    EXPECT_DOUBLE_EQ(tokens[0].weight, weight) << query;
  }
}

TEST(QueryTokens, KeysAreFoldedPerClusterAndAsciiKeysKept) {
  auto tokens = prepare_query_tokens("\u24B6 Stra\u00DFe \uFF26OO caf\u00E9 CAFE\u0301", {});
  ASSERT_EQ(tokens.size(), 5u);
  // ascii_key is set when the folded key is pure ASCII, whatever the original spelling: the
  // circled letter gives a and the full-width F gives foo. A key with é in it has none.
  EXPECT_EQ(tokens[0].ascii_key, "a");
  EXPECT_EQ(tokens[1].ascii_key, "strasse");
  EXPECT_EQ(tokens[2].ascii_key, "foo");
  EXPECT_EQ(tokens[3].ascii_key, std::nullopt);
  EXPECT_EQ(tokens[3].key_chars, U"caf\u00E9");
  EXPECT_EQ(tokens[4].key_chars, U"caf\u00E9");  // NFKC composes within the cluster
  // U+0130 folds to two code points, an i and a combining dot, so a key can be longer than its
  // token.
  EXPECT_EQ(normalize_token_key("\u0130X"), "i\u0307x");
  EXPECT_EQ(normalize_token_key(""), "");
}

TEST(QueryTokens, TheFirstPieceWithAKeyDecidesItsWeight) {
  auto ligature_first = prepare_query_tokens("\uFB03 ffi", {});
  ASSERT_EQ(ligature_first.size(), 2u);
  EXPECT_DOUBLE_EQ(ligature_first[0].weight, 0.9);
  // On its own ffi would weigh 0.75. Both pieces share the key ffi, so the second takes over the
  // weight of the first, and swapping them changes both numbers.
  EXPECT_DOUBLE_EQ(ligature_first[1].weight, 0.9);
  auto plain_first = prepare_query_tokens("ffi \uFB03", {});
  EXPECT_DOUBLE_EQ(plain_first[0].weight, 0.75);
  EXPECT_DOUBLE_EQ(plain_first[1].weight, 0.75);
  auto twice = prepare_query_tokens("a a", {});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);
}

TEST(QueryTokens, StatisticsShrinkTheWeight) {
  struct Case {
    StatsMap stats;
    double weight;
  };
  // Each entry holds n and s, and the expected values follow (32 * 0.9 + n - s) / (32 + n). For n
  // = 32 and s = 0 that is (28.8 + 32) / 64 = 0.95, and with s = 32 it is 28.8 / 64 = 0.45. An n
  // of zero or below leaves the base weight alone. The lookup uses the folded key, so the query
  // "Id" finds the entry "id".
  for (const auto& [stats, weight] : std::initializer_list<Case>{
           {{}, 0.9},
           {{{"id", {0, 0}}}, 0.9},
           {{{"id", {-3, 0}}}, 0.9},
           {{{"other", {32, 0}}}, 0.9},
           {{{"id", {32, 0}}}, 0.95},
           {{{"id", {32, 32}}}, 0.45},
           {{{"id", {10, 20}}}, (32 * 0.9 + 0) / 42.0},   // s clamped to n
           {{{"id", {10, -5}}}, (32 * 0.9 + 10) / 42.0},  // negative s counts as 0
       }) {
    auto tokens = prepare_query_tokens("Id", stats);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_DOUBLE_EQ(tokens[0].weight, weight);
  }
}

TEST(QueryTokens, ClusterSegmentation) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<uint64_t, uint64_t>> chars;  // [first_char, end_char) per cluster
    char32_t first_base;
  };
  // Marks attach to what precedes them. A joiner binds its two neighbours when it has both, and
  // stands alone at the start or end of the text. Jamo form one cluster in the order L V T, but
  // two of the same kind do not combine.
  for (const auto& [text, chars, first_base] : std::initializer_list<Case>{
           {"ab", {{0, 1}, {1, 2}}, U'a'},
           {"e\u0301x", {{0, 2}, {2, 3}}, U'e'},
           {"\u0301a", {{0, 1}, {1, 2}}, 0x0301},                    // leading mark: its own cluster start
           {"\u0301\u0302", {{0, 2}}, 0x0301},
           {"\u1100\u1161\u11A8\u1100", {{0, 3}, {3, 4}}, 0x1100},    // L V T, then L
           {"\u1100\u1100", {{0, 1}, {1, 2}}, 0x1100},                // L L
           {"\u1161\u1161", {{0, 1}, {1, 2}}, 0x1161},                // V V
           {"\uAC00\u11A8", {{0, 1}, {1, 2}}, 0xAC00},                // syllable then jamo
           {"a\u200Db", {{0, 3}}, U'a'},
           {"\u200Db", {{0, 1}, {1, 2}}, 0x200D},                     // a leading joiner takes nothing along
           {"\u0301\u200Db", {{0, 3}}, U'b'},                        // base skips the mark and the joiner
           {"a\u200D", {{0, 1}, {1, 2}}, U'a'},                       // a trailing joiner stands alone
           {"\U0001F44D\U0001F3FD!", {{0, 2}, {2, 3}}, 0x1F44D},
           {"x\uFE0F\U000E0100", {{0, 3}}, U'x'},
       }) {
    auto clusters = segment_clusters(text);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& c : clusters) got.emplace_back(c.first_char, c.end_char);
    EXPECT_EQ(got, chars) << text;
    ASSERT_FALSE(clusters.empty());
    EXPECT_EQ(clusters[0].base, first_base) << text;
    // Together with the next check this shows that the clusters reach from the first byte to the
    // last.
    EXPECT_EQ(clusters[0].byte_start, 0u);
    EXPECT_EQ(clusters.back().byte_end, text.size()) << text;
  }
  EXPECT_TRUE(segment_clusters("").empty());
  auto clusters = segment_clusters("a+\u00E91");
  // There are four clusters, and the plus sign is the one that does not count.
  EXPECT_EQ(alphanumeric_clusters("a+\u00E91", clusters).size(), 3u);
}

}  // namespace
}  // namespace quorl::boundary_rank
