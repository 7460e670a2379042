/*
 * Checks nfkc and its quick check against a conformance data file, against the code points that
 * file leaves out, and on short literals. The first test reads the file once, comparing results
 * and collecting the code points listed under Part 1, and then needs that set to walk the rest of
 * the code space. utf8_of turns the hex columns into the UTF-8 text that nfkc takes.
 */
#include "unicode_v16/normalize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "text.h"

namespace quorl::unicode_v16 {
namespace {

const std::filesystem::path TEST_FILE = std::filesystem::path(QUORL_TESTDATA) / "unicode_v16" / "normalization_test.txt";

// "1E0A 0323" -> UTF-8.
std::string utf8_of(std::string_view hex_seq) {
  std::string out;
  std::istringstream in{std::string(hex_seq)};
  std::string word;
  while (in >> word) append_utf8(out, static_cast<char32_t>(std::stoul(word, nullptr, 16)));
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Running one step past the last byte emits the final field, so n separators give n + 1 fields,
  // empty ones included: "a;;b" gives "a", "" and "b". The views point into s, which must outlive
  // them.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The whole NormalizationTest of Unicode 16.0 for NFKC: the NFKC column c4
// equals NFKC of every column; and every code point that Part 1 does not
// list is its own NFKC.
TEST(Nfkc, NormalizationTestConformance) {
  std::ifstream in(TEST_FILE);
  ASSERT_TRUE(in) << TEST_FILE;
  std::string line;
  std::string part;
  std::set<char32_t> part1;
  size_t cases = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      part = line;
      continue;
    }
    auto cols = split(line, ';');
    ASSERT_EQ(cols.size(), 5u) << line;
    if (part == "@Part1") part1.insert(static_cast<char32_t>(std::stoul(std::string(cols[0]), nullptr, 16)));
    const std::string want = utf8_of(cols[3]);
    // Index 3 is the wanted form itself, so the loop also checks that normalizing it again changes
    // nothing.
    for (size_t k = 0; k < 5; ++k) {
      const std::string got = nfkc(utf8_of(cols[k]));
      if (got != want && ++failures <= 20) ADD_FAILURE() << part << " column " << k + 1 << ": " << line;
    }
    ++cases;
  }
  EXPECT_EQ(cases, 19965u);
  EXPECT_EQ(failures, 0u);
  // With entries missing from part1, the scan below would blame characters that rightly change, so
  // the test stops here.
  ASSERT_GT(part1.size(), 10000u);

  size_t invariant_failures = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are skipped because they have no UTF-8 encoding.
    if ((c >= 0xD800 && c <= 0xDFFF) || part1.contains(c)) continue;
    std::string s;
    append_utf8(s, c);
    if (nfkc(s) != s && ++invariant_failures <= 20) ADD_FAILURE() << "U+" << std::hex << unsigned(c);
  }
  EXPECT_EQ(invariant_failures, 0u);
}

TEST(Nfkc, QuickCheckAndIllFormedInput) {
  EXPECT_TRUE(is_nfkc_quick("plain ascii"));
  EXPECT_TRUE(is_nfkc_quick("caf\u00E9 \u4E00"));
  EXPECT_FALSE(is_nfkc_quick("cafe\u0301"));  // maybe: may compose
  EXPECT_FALSE(is_nfkc_quick("\uFB01"));       // no: compatibility ligature
  EXPECT_FALSE(is_nfkc_quick("a\xC3"));        // ill-formed
  EXPECT_EQ(nfkc("a\xC3" "b"), "a\uFFFD" "b");
  EXPECT_EQ(nfkc("\uFF21\uFF22"), "AB");
  EXPECT_EQ(nfkc("\u1100\u1161\u11A8"), "\uAC01");
  EXPECT_EQ(nfkc(""), "");
}

}  // namespace
}  // namespace quorl::unicode_v16
