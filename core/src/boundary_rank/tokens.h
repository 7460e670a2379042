#pragma once
// Query tokens of boundary ranking: a query is split into pieces, each piece
// gets a key (per cluster NFKC, then full case folding) and a weight that says
// how much a word boundary around it tells. Also the cluster segmentation and
// the key of a text that the scorers use on item texts; the statistics build
// forms its keys the same way, so statistics and queries meet on one key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorl::boundary_rank {

// One user-perceived cluster of a text: a base code point with its marks,
// variation selectors and skin tones, an L V (T) run of conjoining jamo, or a
// pair joined by U+200D.
struct TextCluster {
  uint64_t first_char = 0;  // code point index of its first code point
  uint64_t end_char = 0;    // code point index just past it
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;
  char32_t base = 0;  // first code point that is not an extender or U+200D (else the first)

  bool operator==(const TextCluster&) const = default;
};

struct WeightedQueryToken {
  std::u32string key_chars;               // never empty
  std::optional<std::string> ascii_key;   // the key's bytes when all of it is ASCII
  double weight = 0;                      // 0 to 1

  bool operator==(const WeightedQueryToken&) const = default;
};

// Corpus statistics of one token key: families holding it (n) and holding it
// as a whole sub-word (s).
struct StatValue {
  int64_t n = 0;
  int64_t s = 0;

  bool operator==(const StatValue&) const = default;
};

using StatsMap = std::unordered_map<std::string, StatValue>;

// The query's non-empty pieces between separators (White_Space, '_', '-').
std::vector<std::string_view> split_query(std::string_view query);

// The cluster that starts at byte `start` (a code point boundary below the
// text's size), which is code point number `first_char` of the text.
TextCluster cluster_at(std::string_view text, size_t start, uint64_t first_char);

// True when a cluster that starts with code point `c` ends right after it,
// `rest` being the text that follows `c`.
bool cluster_ends_after(char32_t c, std::string_view rest);

// The clusters of `text`, covering it in order; empty for an empty text.
std::vector<TextCluster> segment_clusters(std::string_view text);
// The same into a caller's vector (cleared first), for loops that reuse it.
void segment_clusters_into(std::string_view text, std::vector<TextCluster>& out);

// The clusters of `token` that hold an ALPHANUMERIC code point, in order.
std::vector<TextCluster> alphanumeric_clusters(std::string_view token, const std::vector<TextCluster>& clusters);

// The key of a text: each cluster NFKC-normalised, then fully case-folded,
// concatenated.
std::string normalize_token_key(std::string_view text);

// The weighted tokens of a query, in query order, duplicates included.
std::vector<WeightedQueryToken> prepare_query_tokens(std::string_view query, const StatsMap& stats);

}  // namespace quorl::boundary_rank
