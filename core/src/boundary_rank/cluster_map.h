#pragma once
// The clusters of one scored text, held compactly: ASCII stretches whose
// bytes are clusters of their own are kept as runs, so that the usual mostly
// ASCII text costs little more than a lowercased copy. The map also holds the
// folded text (each cluster's key, concatenated) and answers, for any
// cluster, where it lies and whether a word boundary lies before it (the
// cluster rule set), computed only where a caller asks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "unicode_v16/properties.h"

namespace quorl::boundary_rank {

// What the cluster rules read of one cluster.
struct ClusterFacts {
  char32_t base;
  uint16_t flags;
  bool apostrophe;  // the whole cluster is U+0027, U+02BC or U+2019
};

// The cluster rule set: whether a word boundary lies between clusters j - 1
// and j of `count` clusters, with `facts(i)` giving cluster i.
template <class Facts>
bool cluster_boundary_rule(const Facts& facts, size_t count, size_t j) {
  namespace uc = unicode_v16;
  const ClusterFacts prev = facts(j - 1);
  const ClusterFacts cur = facts(j);
  const auto has = [](const ClusterFacts& f, uint16_t mask) { return (f.flags & mask) != 0; };
  if (cur.apostrophe && j + 1 < count) {
    if (has(prev, uc::ALPHABETIC) && has(facts(j + 1), uc::ALPHABETIC)) return false;
  } else if (prev.apostrophe && j >= 2) {
    if (has(facts(j - 2), uc::ALPHABETIC) && has(cur, uc::ALPHABETIC)) return false;
  }
  if (has(prev, uc::WHITE_SPACE | uc::PUNCT_SYMBOL) || has(cur, uc::WHITE_SPACE | uc::PUNCT_SYMBOL)) return true;
  if (has(prev, uc::LOWERCASE) && has(cur, uc::UPPERCASE)) return true;
  if (has(prev, uc::UPPERCASE) && has(cur, uc::UPPERCASE) && j + 1 < count && has(facts(j + 1), uc::LOWERCASE)) {
    return true;
  }
  if (!has(prev, uc::ALPHABETIC)) return has(prev, uc::DIGIT) && has(cur, uc::ALPHABETIC);
  if (has(cur, uc::DIGIT)) return true;
  if (!has(cur, uc::ALPHABETIC)) return false;
  const uint32_t a = uc::char_class_value(prev.base) & 0xFF;
  const uint32_t b = uc::char_class_value(cur.base) & 0xFF;
  return a != 0 && b != 0 && a != b;
}

class ClusterMap {
 public:
  // Segments `text` (which must outlive the map's use) and folds it.
  void build(std::string_view text);

  std::string_view text() const { return text_; }
  // The folded text: every cluster's key, in order.
  std::string_view folded() const { return folded_; }
  uint64_t char_count() const { return char_count_; }
  // Every cluster is a single ASCII byte: the folded text is the lowercased text.
  bool all_ascii() const { return runs_.empty() || (runs_.size() == 1 && runs_[0].simple); }
  size_t cluster_count() const { return cluster_count_; }

  // Lookups take an optional hint: the `run` of a nearby cluster found
  // before, which spares the search when the answer lies in the same run.
  struct Place {
    size_t cluster;
    size_t run;
  };
  static constexpr size_t NO_HINT = SIZE_MAX;

  // The cluster whose key holds byte `offset` of the folded text.
  Place cluster_at_folded(size_t offset, size_t hint = NO_HINT) const;
  // The cluster that starts at code point `p`, or SIZE_MAX when none does.
  size_t cluster_starting_at_char(uint64_t p) const;
  // The cluster that starts at byte `p`, or SIZE_MAX when none does.
  size_t cluster_starting_at_byte(uint64_t p) const;

  uint64_t first_char(size_t j, size_t hint = NO_HINT) const;
  uint64_t end_char(size_t j, size_t hint = NO_HINT) const {
    return j + 1 < cluster_count_ ? first_char(j + 1, hint) : char_count_;
  }
  ClusterFacts facts(size_t j, size_t hint = NO_HINT) const;

  // Whether a word boundary lies before cluster j (true for 0 and past the end).
  bool boundary_before(size_t j, size_t hint = NO_HINT) const;
  // Word boundary at code point position p / byte position p.
  bool is_char_boundary(uint64_t p) const;
  bool is_byte_boundary(uint64_t p) const;

  // ASCII bytes (lowercased) found in non-ASCII clusters or their keys.
  const std::array<bool, 128>& folded_ascii_bytes() const { return folded_ascii_bytes_; }
  // Some non-ASCII cluster has an empty key.
  bool has_empty_fold() const { return has_empty_fold_; }

 private:
  // A stretch of single-byte ASCII clusters (`simple`), or one other cluster.
  struct Run {
    uint64_t byte_start;
    uint64_t char_start;
    uint64_t fold_start;
    uint64_t cluster_start;
    char32_t base;  // of the one cluster of a run that is not simple
    bool simple;
  };

  size_t run_of_cluster(size_t j, size_t hint) const;
  void note_ascii_bytes(std::string_view bytes);
  ClusterFacts run_facts(size_t j, size_t run) const;

  std::string_view text_;
  std::string folded_;
  std::vector<Run> runs_;
  uint64_t char_count_ = 0;
  size_t cluster_count_ = 0;
  std::array<bool, 128> folded_ascii_bytes_{};
  bool has_empty_fold_ = false;
};

}  // namespace quorl::boundary_rank
