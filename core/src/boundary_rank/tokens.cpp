/*
 * Turns a query into weighted tokens and cuts texts into the clusters that keys are built from.
 * prepare_query_tokens splits the query, folds each piece with normalize_token_key, takes a weight
 * from piece_weight and adjusts it by the statistics found under the folded key. cluster_at holds
 * the joining rules; segment_clusters_into applies it from one cluster's end to the next, with a
 * shortcut for ASCII. Nothing here keeps state between calls.
 */
#include "boundary_rank/tokens.h"

#include <algorithm>
#include <set>

#include "text.h"
#include "unicode_v16/char_info.h"
#include "unicode_v16/normalize.h"
#include "unicode_v16/properties.h"

namespace quorl::boundary_rank {
namespace {

namespace uc = unicode_v16;

constexpr char32_t ZWJ = 0x200D;

// Emoji modifiers (U+1F3FB to U+1F3FF) are symbols, not marks, so the mark lookup alone would miss
// them.
bool is_extender(char32_t c) {
  if (c < 0x300) return false;  // no mark, selector or modifier lies below U+0300
  return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         uc::char_info(c).is_mark();
}

enum class Jamo : uint8_t { none, leading, vowel, trailing };

// Only conjoining jamo are classed. A precomposed Hangul syllable gives none, so a trailing jamo
// after it does not join and starts a cluster of its own.
Jamo jamo_of(char32_t c) {
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0xA960 && c <= 0xA97C)) return Jamo::leading;
  if ((c >= 0x1160 && c <= 0x11A7) || (c >= 0xD7B0 && c <= 0xD7C6)) return Jamo::vowel;
  if ((c >= 0x11A8 && c <= 0x11FF) || (c >= 0xD7CB && c <= 0xD7FB)) return Jamo::trailing;
  return Jamo::none;
}

// Hangul state of a cluster: which part of an L V T run it ends with.
enum class HangulState : uint8_t { none, l, v, t, lv, lvt };

// Gives the state for a cluster's first code point. The states lv and lvt arise only as cluster_at
// adds jamo, and a cluster that starts with a vowel or trailing jamo takes in no further jamo.
HangulState state_of(Jamo j) {
  switch (j) {
    case Jamo::leading: return HangulState::l;
    case Jamo::vowel: return HangulState::v;
    case Jamo::trailing: return HangulState::t;
    case Jamo::none: break;
  }
  return HangulState::none;
}

// Other punctuation does not separate and stays within its piece.
bool is_separator(char32_t c) { return c == '_' || c == '-' || uc::char_property_bits(c, uc::WHITE_SPACE); }

// Weight by alphanumeric cluster count and case, before statistics.
double base_weight(size_t alnum_clusters, bool cased) {
  // Short pieces weigh more, as they turn up by chance inside longer words more easily. Three
  // alphanumeric clusters weigh 0.75 if cased and 0.3 if not; five or more weigh 0.05 either way.
  switch (alnum_clusters) {
    case 0: return 0;
    case 1:
    case 2: return cased ? 0.9 : 0.6;
    case 3: return cased ? 0.75 : 0.3;
    case 4: return cased ? 0.4 : 0.3;
    default: return 0.05;
  }
}

bool is_spaceless_script(uint32_t cls) {
  switch (cls) {
    case uc::SCRIPT_THAI:
    case uc::SCRIPT_LAO:
    case uc::SCRIPT_MYANMAR:
    case uc::SCRIPT_HANGUL:
    case uc::SCRIPT_KHMER:
    case uc::SCRIPT_HIRAGANA:
    case uc::SCRIPT_KATAKANA:
    case uc::SCRIPT_HAN: return true;
    default: return false;
  }
}

// Looks at every code point, not just the base. The offsets in `c` must come from segmenting this
// same `token`.
bool cluster_has_alphanumeric(std::string_view token, const TextCluster& c) {
  std::string_view text = token.substr(c.byte_start, c.byte_end - c.byte_start);
  size_t i = 0;
  while (i < text.size()) {
    if (uc::char_property_bits(next_char(text, i), uc::ALPHANUMERIC)) return true;
  }
  return false;
}

// The weight of a piece before statistics shrinkage.
double piece_weight(std::string_view piece) {
  std::vector<TextCluster> clusters = segment_clusters(piece);
  size_t alnum = 0;
  std::set<uint32_t> scripts;
  for (const TextCluster& c : clusters) {
    if (!cluster_has_alphanumeric(piece, c)) continue;
    ++alnum;
    // Digits count towards the length but name no script, so a digit beside Han characters does
    // not save the piece from weight 0.
    if (!uc::char_property_bits(c.base, uc::ALPHABETIC)) continue;
    // Class 0 is left out of the set, so such letters have no say in the script test below.
    if (uint32_t cls = uc::char_class_value(c.base) & 0xFF) scripts.insert(cls);
  }
  // Scripts written without spaces: a boundary there tells nothing.
  if (!scripts.empty() && std::ranges::all_of(scripts, is_spaceless_script)) return 0;
  bool cased = false;
  size_t i = 0;
  while (i < piece.size() && !cased) cased = uc::char_property_bits(next_char(piece, i), uc::CASE_MAPPED);
  return base_weight(alnum, cased);
}

}  // namespace

// The pieces are views into `query` and must not outlive its buffer.
std::vector<std::string_view> split_query(std::string_view query) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  size_t i = 0;
  while (i < query.size()) {
    const size_t at = i;
    const char32_t c = next_char(query, i);
    if (!is_separator(c)) continue;
    // An empty stretch between separators yields nothing: "foo--bar_" gives "foo" and "bar".
    if (at > start) pieces.push_back(query.substr(start, at - start));
    start = i;
  }
  if (query.size() > start) pieces.push_back(query.substr(start));
  return pieces;
}

// Answers for a single code point what cluster_at would decide, without building the cluster. The
// two must change together.
bool cluster_ends_after(char32_t c, std::string_view rest) {
  if (rest.empty()) return true;
  size_t k = 0;
  const char32_t u = next_char(rest, k);
  if (is_extender(u)) return false;
  // A joiner at the very end of the text has nothing to join, so it does not extend the cluster.
  if (u == ZWJ) return k == rest.size();
  return !(jamo_of(c) == Jamo::leading && jamo_of(u) == Jamo::vowel);
}

TextCluster cluster_at(std::string_view text, size_t start, uint64_t first_char) {
  TextCluster cluster;
  cluster.first_char = first_char;
  cluster.byte_start = start;
  size_t i = start;
  uint64_t chars = first_char;
  const char32_t first = next_char(text, i);
  ++chars;
  // A cluster may start with a mark or joiner. That code point then serves as the base until a
  // joiner brings in a proper one.
  bool have_base = !is_extender(first) && first != ZWJ;
  cluster.base = first;
  HangulState state = state_of(jamo_of(first));
  while (i < text.size()) {
    size_t next = i;
    const char32_t u = next_char(text, next);
    bool joins = false;
    // An extender leaves the Hangul state alone, so a vowel jamo still joins a leading one across
    // a mark.
    if (is_extender(u)) {
      joins = true;
    } else {
      const Jamo j = jamo_of(u);
      // A leading jamo starts a new cluster, even right after another leading jamo.
      if (j == Jamo::leading) break;
      // U+1100, U+1161, U+11A8 move the state from l to lv to lvt and form one cluster; a second
      // trailing jamo finds lvt and stays out.
      if (j == Jamo::vowel && state == HangulState::l) {
        state = HangulState::lv;
        joins = true;
      } else if (j == Jamo::trailing && state == HangulState::lv) {
        state = HangulState::lvt;
        joins = true;
      } else if (u == ZWJ && next < text.size()) {
        // The joiner takes the code point after it along, whatever it is.
        const char32_t after = next_char(text, next);
        // Counts the code point after the joiner; the joiner itself is counted at the end of the
        // loop.
        chars += 1;
        if (!have_base && after != ZWJ && !is_extender(after)) {
          cluster.base = after;
          have_base = true;
        }
        joins = true;
      }
    }
    if (!joins) break;
    if (!have_base && u != ZWJ && !is_extender(u)) {
      cluster.base = u;
      have_base = true;
    }
    i = next;
    ++chars;
  }
  cluster.end_char = chars;
  cluster.byte_end = i;
  return cluster;
}

void segment_clusters_into(std::string_view text, std::vector<TextCluster>& out) {
  out.clear();
  size_t i = 0;
  uint64_t chars = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    // An ASCII character followed by ASCII (or nothing) is a cluster alone.
    if (p[i] < 0x80 && (i + 1 == text.size() || p[i + 1] < 0x80)) {
      out.push_back(TextCluster{chars, chars + 1, i, i + 1, p[i]});
      ++i;
      ++chars;
      continue;
    }
    // cluster_at consumes at least one code point, so the loop advances and the clusters cover the
    // text without gaps. An 'e' followed by U+0301 comes here because the mark's first byte is not
    // ASCII.
    out.push_back(cluster_at(text, i, chars));
    i = out.back().byte_end;
    chars = out.back().end_char;
  }
}

std::vector<TextCluster> segment_clusters(std::string_view text) {
  std::vector<TextCluster> out;
  segment_clusters_into(text, out);
  return out;
}

std::vector<TextCluster> alphanumeric_clusters(std::string_view token, const std::vector<TextCluster>& clusters) {
  std::vector<TextCluster> out;
  for (const TextCluster& c : clusters) {
    if (cluster_has_alphanumeric(token, c)) out.push_back(c);
  }
  return out;
}

std::string normalize_token_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  std::vector<TextCluster> clusters;
  segment_clusters_into(text, clusters);
  // Each cluster is normalised by itself, so nothing composes across a cluster edge.
  for (const TextCluster& c : clusters) {
    uc::append_nfkc_casefold(key, text.substr(c.byte_start, c.byte_end - c.byte_start));
  }
  return key;
}

std::vector<WeightedQueryToken> prepare_query_tokens(std::string_view query, const StatsMap& stats) {
  std::vector<WeightedQueryToken> tokens;
  // The first piece with a key decides that key's weight.
  std::unordered_map<std::string, double> weight_of_key;
  for (std::string_view piece : split_query(query)) {
    std::string key = normalize_token_key(piece);
    // Dropping empty keys keeps key_chars non-empty, as the token type promises.
    if (key.empty()) continue;
    double w;
    if (auto it = weight_of_key.find(key); it != weight_of_key.end()) {
      w = it->second;
    } else {
      w = piece_weight(piece);
      if (!stats.empty()) {
        // The n > 0 test leaves the weight alone without usable counts and keeps the divisor below
        // positive.
        if (auto st = stats.find(key); st != stats.end() && st->second.n > 0) {
          const int64_t n = st->second.n;
          // Holding s within 0 to n keeps the observed share, and so the weight, between 0 and 1.
          const int64_t s = st->second.s < 0 ? 0 : std::min(st->second.s, n);
          // Shrink toward the observed share with the strength of 32 families.
          w = (32.0 * w + static_cast<double>(n - s)) / (static_cast<double>(n) + 32.0);
        }
      }
      // The adjusted weight is stored, so a repeated key gets the same one. With w = 0.9, n = 32
      // and s = 8 it is (28.8 + 24) / 64 = 0.825. A weight of 0 can rise this way too.
      weight_of_key.emplace(key, w);
    }
    WeightedQueryToken token;
    size_t i = 0;
    bool ascii = true;
    while (i < key.size()) {
      const char32_t c = next_char(key, i);
      ascii = ascii && c < 0x80;
      token.key_chars.push_back(c);
    }
    // Setting ascii_key only for pure ASCII keys is what lets score_token_spans choose the byte
    // path; one other key in the query sends the whole text through the cluster rules.
    if (ascii) token.ascii_key = key;
    token.weight = w;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace quorl::boundary_rank
