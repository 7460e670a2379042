/*
 * Compares ClusterMap, built in one pass over a text, with a slow reference put together from
 * segment_clusters, is_cluster_boundary and the casefolding of one cluster at a time. The map has
 * to be built before it is queried, and its answers are then checked in three coordinate systems:
 * code points, bytes of the text and bytes of the folded text. A second test covers the summary
 * flags that tell which ASCII bytes folding can bring out of non-ASCII clusters.
 */
#include "boundary_rank/cluster_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boundary_rank/spans.h"
#include "boundary_rank/tokens.h"
#include "unicode_v16/normalize.h"

namespace quorl::boundary_rank {
namespace {

// The compact map must describe exactly the clusters, keys and boundaries of
// the plain segmentation, whatever mix of ASCII runs and other clusters.
TEST(ClusterMap, AgreesWithThePlainSegmentation) {
  const std::vector<std::string> texts = {
      "",
      "plain ascii, fooBar HTTPServer x2",
      "caf\u00E9 na\u00EFve",
      "cafe\u0301 a\u0301\u0302b e\u200D",
      "'\u0301x don't don\u2019t o\u02BCk",
      "\u1100\u1161\u11A8\u1100 \uAC00\u11A8",
      "\U0001F44D\U0001F3FD ok \U0001F468\u200D\U0001F469 a\u200D\u0301",
      "Stra\u00DFe \uFB01le \u0130I \u212A",
      "\u0301leading mark",
      "abc\u0436\u0437\u0438 \u4E00\u4E8Cabc",
      "\xFF\xFE bad bytes",
      "z",
      "\u00E9",
  };
  for (const std::string& text : texts) {
    ClusterMap map;
    map.build(text);
    const std::vector<TextCluster> clusters = segment_clusters(text);
    ASSERT_EQ(map.cluster_count(), clusters.size()) << text;
    // The end of the last cluster is the number of code points in the text. The empty text has no
    // last cluster, and back() on an empty vector is undefined, hence the guard.
    const uint64_t chars = clusters.empty() ? 0 : clusters.back().end_char;
    EXPECT_EQ(map.char_count(), chars) << text;
    std::string folded;
    std::vector<size_t> owner;
    for (size_t j = 0; j < clusters.size(); ++j) {
      const TextCluster& c = clusters[j];
      EXPECT_EQ(map.first_char(j), c.first_char) << text << " cluster " << j;
      EXPECT_EQ(map.end_char(j), c.end_char) << text << " cluster " << j;
      EXPECT_EQ(map.facts(j).base, c.base) << text << " cluster " << j;
      EXPECT_EQ(map.cluster_starting_at_char(c.first_char), j) << text;
      EXPECT_EQ(map.cluster_starting_at_byte(c.byte_start), j) << text;
      // Cluster 0 has no cluster before it, so there is no pair to judge.
      if (j > 0) {
        EXPECT_EQ(map.boundary_before(j), is_cluster_boundary(text, clusters, j)) << text << " cluster " << j;
      }
      unicode_v16::append_nfkc_casefold(folded, std::string_view(text).substr(c.byte_start, c.byte_end - c.byte_start));
      // resize fills just the newly added bytes with j, so owner maps each folded byte to its
      // cluster. In "Straße" the ß is cluster 4 and folds to ss, which gives owners 0, 1, 2, 3, 4,
      // 4, 5.
      owner.resize(folded.size(), j);
    }
    EXPECT_EQ(map.folded(), folded) << text;
    for (size_t f = 0; f < folded.size(); ++f) EXPECT_EQ(map.cluster_at_folded(f).cluster, owner[f]) << text << " at " << f;

    // Boundary positions in code points and bytes.
    for (uint64_t p = 0; p <= chars; ++p) {
      bool want = p == 0 || p == chars;
      for (size_t j = 1; j < clusters.size(); ++j) {
        if (clusters[j].first_char == p) want = is_cluster_boundary(text, clusters, j);
      }
      EXPECT_EQ(map.is_char_boundary(p), want) << text << " at char " << p;
    }
    for (uint64_t p = 0; p <= text.size(); ++p) {
      bool want = p == 0 || p == text.size();
      for (size_t j = 1; j < clusters.size(); ++j) {
        if (clusters[j].byte_start == p) want = is_cluster_boundary(text, clusters, j);
      }
      EXPECT_EQ(map.is_byte_boundary(p), want) << text << " at byte " << p;
    }
  }
}

TEST(ClusterMap, NotesWhatFoldingCanTurnIntoAscii) {
  ClusterMap plain;
  plain.build("caf\u00E9 bar");
  EXPECT_FALSE(plain.all_ascii());
  EXPECT_EQ(std::count(plain.folded_ascii_bytes().begin(), plain.folded_ascii_bytes().end(), true), 0);
  // The é takes bytes 3 and 4, so byte 5 and code point 4 name the same place.
  EXPECT_TRUE(plain.is_byte_boundary(5));   // after the é (2 bytes)
  EXPECT_TRUE(plain.is_char_boundary(4));
  EXPECT_FALSE(plain.is_byte_boundary(4));  // inside the é
  ClusterMap decomposed;
  decomposed.build("cafe\u0301 bar");
  EXPECT_TRUE(decomposed.folded_ascii_bytes()['e']);  // the base of a non-ASCII cluster
  // The b comes from an ASCII run, and the flags record only what non-ASCII clusters fold to.
  EXPECT_FALSE(decomposed.folded_ascii_bytes()['b']);
  ClusterMap sharp;
  sharp.build("Stra\u00DFe \u212A");
  // The ß folds to ss and U+212A to k, so a search for these letters cannot rely on the raw bytes
  // of the text.
  EXPECT_TRUE(sharp.folded_ascii_bytes()['s']);
  EXPECT_TRUE(sharp.folded_ascii_bytes()['k']);
  EXPECT_FALSE(sharp.has_empty_fold());
  ClusterMap ascii;
  ascii.build("Plain ASCII");
  EXPECT_TRUE(ascii.all_ascii());
  EXPECT_EQ(ascii.folded(), "plain ascii");
}

}  // namespace
}  // namespace quorl::boundary_rank
