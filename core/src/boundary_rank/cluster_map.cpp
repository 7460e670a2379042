/*
 * Builds the run table of a text and answers position and boundary queries from it. build walks
 * the text once and stores in each run the byte, code point, folded byte and cluster counts
 * reached at its start. These counts never decrease, so a lookup finds its run by binary search on
 * one of them and, inside a simple run, gets the rest by subtraction. Boundary queries turn a
 * position into a cluster and apply the shared rule to it and its neighbours.
 */
#include "boundary_rank/cluster_map.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "boundary_rank/tokens.h"
#include "text.h"
#include "unicode_v16/char_info.h"
#include "unicode_v16/normalize.h"

namespace quorl::boundary_rank {
namespace {

bool is_ascii_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// End of the run of ASCII bytes that starts at `i`.
size_t ascii_run_end(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A set high bit marks a non-ASCII byte. If the third byte is the first such one, the lowest
    // set bit is 23, and 23 >> 3 gives index 2. This counts on little-endian loads.
    if (const uint64_t high = w & 0x8080808080808080ull) return i + (static_cast<size_t>(std::countr_zero(high)) >> 3);
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Index of the last run whose `field` is at most `v`.
template <class Runs, class Field>
size_t last_run_at_most(const Runs& runs, uint64_t v, Field field) {
  // Steps back from the first run beyond `v`, so the list must not be empty; its first run starts
  // at 0 in each field. Among equal starts the last run wins: with fold starts 0, 5, 5, offset 5
  // gives run 2, passing over the cluster with an empty key.
  auto it = std::upper_bound(runs.begin(), runs.end(), v, [&](uint64_t x, const auto& r) { return x < field(r); });
  return static_cast<size_t>(it - runs.begin()) - 1;
}

}  // namespace

void ClusterMap::note_ascii_bytes(std::string_view bytes) {
  for (char b : bytes) {
    if (is_ascii_byte(b)) folded_ascii_bytes_[static_cast<unsigned char>(lower(b))] = true;
  }
}

void ClusterMap::build(std::string_view text) {
  text_ = text;
  folded_.clear();
  folded_.reserve(text.size() + 16);
  runs_.clear();
  folded_ascii_bytes_.fill(false);
  has_empty_fold_ = false;
  uint64_t chars = 0;
  size_t clusters = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (is_ascii_byte(text[i])) {
      const size_t k = ascii_run_end(text, i);
      // k is at least i + 1 here, so k - 1 is a valid index.
      size_t end = k;
      // The last ASCII character may take marks or a joiner that follow it.
      if (k < n && !cluster_ends_after(static_cast<unsigned char>(text[k - 1]), text.substr(k))) end = k - 1;
      // Nothing is left when the only ASCII character joins what follows; it then falls through to
      // the cluster code. In "ae" plus U+0301, "a" becomes a simple run and the next round takes
      // "e" with its mark as one cluster.
      if (end > i) {
        runs_.push_back(Run{i, chars, folded_.size(), clusters, 0, true});
        const size_t old = folded_.size();
        // One folded byte per text byte is what lets lookups subtract offsets inside a simple run.
        folded_.resize(old + (end - i));
        std::transform(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end),
                       folded_.begin() + static_cast<std::ptrdiff_t>(old), lower);
        chars += end - i;
        clusters += end - i;
        i = end;
        continue;
      }
    }
    const size_t key_start = folded_.size();
    size_t j = i;
    const char32_t c = next_char(text, j);
    if (c != REPLACEMENT_CHAR && cluster_ends_after(c, text.substr(j))) {
      // A cluster of one code point, the usual case: when the quick check
      // says it is in NFKC, its key is its case folding.
      runs_.push_back(Run{i, chars, key_start, clusters, c, false});
      const std::string_view cluster = text.substr(i, j - i);
      if (unicode_v16::char_info(c).nfkc_quick_check() == unicode_v16::QuickCheck::yes) {
        // An empty result means the code point has no folding of its own, so its bytes are the
        // key.
        const std::string_view fold = unicode_v16::case_fold_of(c);
        folded_.append(fold.empty() ? cluster : fold);
      } else {
        unicode_v16::append_nfkc_casefold(folded_, cluster);
      }
      note_ascii_bytes(cluster);
      chars += 1;
      i = j;
    } else {
      const TextCluster cl = cluster_at(text, i, chars);
      runs_.push_back(Run{i, chars, key_start, clusters, cl.base, false});
      const std::string_view cluster = text.substr(i, cl.byte_end - i);
      unicode_v16::append_nfkc_casefold(folded_, cluster);
      note_ascii_bytes(cluster);
      // `end_char` counts from the start of the text, as cluster_at was given `chars`, so it
      // replaces the count instead of adding to it.
      chars = cl.end_char;
      i = cl.byte_end;
    }
    // Both the cluster and its key are noted, since either may hold ASCII the other lacks: U+212A
    // folds to "k", while "e" plus U+0301 composes to a non-ASCII key.
    note_ascii_bytes(std::string_view(folded_).substr(key_start));
    if (folded_.size() == key_start) has_empty_fold_ = true;
    ++clusters;
  }
  char_count_ = chars;
  cluster_count_ = clusters;
}

// All key bytes of a non-simple run map to its one cluster. "aß" folds to "ass", so offset 0 gives
// cluster 0 and offsets 1 and 2 give cluster 1.
ClusterMap::Place ClusterMap::cluster_at_folded(size_t offset, size_t hint) const {
  size_t ri = hint;
  // Offsets asked for one after another mostly lie in the run of the last.
  const auto holds = [&](size_t r) {
    return r < runs_.size() && runs_[r].fold_start <= offset &&
           (r + 1 == runs_.size() || offset < runs_[r + 1].fold_start);
  };
  if (!holds(ri)) ri = last_run_at_most(runs_, offset, [](const Run& x) { return x.fold_start; });
  const Run& r = runs_[ri];
  return Place{r.simple ? r.cluster_start + (offset - r.fold_start) : r.cluster_start, ri};
}

// The runs beside the hint are tried before the search because the boundary rule asks for clusters
// close to each other.
size_t ClusterMap::run_of_cluster(size_t j, size_t hint) const {
  const auto holds = [&](size_t r) {
    return r < runs_.size() && runs_[r].cluster_start <= j &&
           (r + 1 == runs_.size() || j < runs_[r + 1].cluster_start);
  };
  if (holds(hint)) return hint;
  // NO_HINT must not get here: adding 1 would wrap it to run 0.
  if (hint != NO_HINT) {
    if (holds(hint + 1)) return hint + 1;
    if (hint > 0 && holds(hint - 1)) return hint - 1;
  }
  return last_run_at_most(runs_, j, [](const Run& x) { return x.cluster_start; });
}

size_t ClusterMap::cluster_starting_at_char(uint64_t p) const {
  if (runs_.empty() || p >= char_count_) return SIZE_MAX;
  const Run& r = runs_[last_run_at_most(runs_, p, [](const Run& x) { return x.char_start; })];
  if (r.simple) return r.cluster_start + (p - r.char_start);
  // A position inside a cluster of several code points starts no cluster.
  return p == r.char_start ? r.cluster_start : SIZE_MAX;
}

size_t ClusterMap::cluster_starting_at_byte(uint64_t p) const {
  if (runs_.empty() || p >= text_.size()) return SIZE_MAX;
  const Run& r = runs_[last_run_at_most(runs_, p, [](const Run& x) { return x.byte_start; })];
  if (r.simple) return r.cluster_start + (p - r.byte_start);
  return p == r.byte_start ? r.cluster_start : SIZE_MAX;
}

uint64_t ClusterMap::first_char(size_t j, size_t hint) const {
  const Run& r = runs_[run_of_cluster(j, hint)];
  return r.simple ? r.char_start + (j - r.cluster_start) : r.char_start;
}

ClusterFacts ClusterMap::facts(size_t j, size_t hint) const { return run_facts(j, run_of_cluster(j, hint)); }

ClusterFacts ClusterMap::run_facts(size_t j, size_t ri) const {
  const Run& r = runs_[ri];
  if (r.simple) {
    // Read from the original text, since the folded copy has lost the upper case that the rules
    // test.
    const char32_t b = static_cast<unsigned char>(text_[r.byte_start + (j - r.cluster_start)]);
    return ClusterFacts{b, unicode_v16::char_property_flags(b), b == '\''};
  }
  // A run does not store its end; the next run's start or the end of the text supplies it.
  const size_t end = ri + 1 < runs_.size() ? runs_[ri + 1].byte_start : text_.size();
  const std::string_view cluster = text_.substr(r.byte_start, end - r.byte_start);
  return ClusterFacts{r.base, unicode_v16::char_property_flags(r.base),
                      cluster == "\u02BC" || cluster == "\u2019" || cluster == "'"};
}

bool ClusterMap::boundary_before(size_t j, size_t hint) const {
  // The rule reads cluster j - 1, so 0 must be answered before it is called.
  if (j == 0 || j >= cluster_count_) return true;
  const size_t ri = run_of_cluster(j, hint);
  return cluster_boundary_rule([&](size_t i) { return run_facts(i, run_of_cluster(i, ri)); }, cluster_count_, j);
}

// Both ends of the text are boundaries. Positions past the end or inside a cluster are not: in
// "e", U+0301, "a", position 1 gives false.
bool ClusterMap::is_char_boundary(uint64_t p) const {
  if (p == 0 || p == char_count_) return true;
  const size_t j = cluster_starting_at_char(p);
  return j != SIZE_MAX && boundary_before(j);
}

bool ClusterMap::is_byte_boundary(uint64_t p) const {
  if (p == 0 || p == text_.size()) return true;
  const size_t j = cluster_starting_at_byte(p);
  return j != SIZE_MAX && boundary_before(j);
}

}  // namespace quorl::boundary_rank
