/*
 * Checks the clusters that for_each_grapheme yields, gathered in order by clusters_of, against a
 * conformance data file and a few literals, so that wrong boundaries and altered bytes both show.
 */
#include "unicode_v16/graphemes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text.h"

namespace quorl::unicode_v16 {
namespace {

const std::filesystem::path TEST_FILE = std::filesystem::path(QUORL_TESTDATA) / "unicode_v16" / "grapheme_break_test.txt";

std::vector<std::string> clusters_of(std::string_view text) {
  std::vector<std::string> out;
  for_each_grapheme(text, [&](std::string_view g) { out.emplace_back(g); });
  return out;
}

// Every case of GraphemeBreakTest of Unicode 16.0: "÷ 0020 × 0308 ÷".
TEST(Graphemes, GraphemeBreakTestConformance) {
  std::ifstream in(TEST_FILE);
  ASSERT_TRUE(in) << TEST_FILE;
  std::string line;
  size_t cases = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word, text;
    std::vector<std::string> want;
    std::string current;
    while (words >> word) {
      // A division sign ends the cluster being built. The one that opens a line finds current
      // empty and must add nothing, while the closing one stores the last cluster, so a line
      // without it would lose that cluster.
      if (word == "\u00F7") {
        if (!current.empty()) want.push_back(current);
        current.clear();
      } else if (word == "\u00D7") {
        continue;
      } else {
        std::string cp;
        append_utf8(cp, static_cast<char32_t>(std::stoul(word, nullptr, 16)));
        current += cp;
        text += cp;
      }
    }
    if (clusters_of(text) != want && ++failures <= 20) ADD_FAILURE() << line;
    ++cases;
  }
  // The exact count catches a truncated file, which would otherwise pass on the cases left.
  EXPECT_EQ(cases, 1093u);
  EXPECT_EQ(failures, 0u);
}

TEST(Graphemes, AsciiAndIllFormedText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(clusters_of("ab\r\nc"), (V{"a", "b", "\r\n", "c"}));
  EXPECT_EQ(clusters_of("e\u0301x"), (V{"e\u0301", "x"}));
  // Ill-formed bytes come out unreplaced, each as its own cluster.
  EXPECT_EQ(clusters_of("a\xFF\xFE" "b"), (V{"a", "\xFF", "\xFE", "b"}));
  EXPECT_EQ(clusters_of(""), V{});
}

}  // namespace
}  // namespace quorl::unicode_v16
