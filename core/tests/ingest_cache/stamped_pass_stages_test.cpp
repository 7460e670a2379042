/*
 * Checks the set types that hold source paths and texts against a plain reference. A fixed table
 * of path spellings is compared pair by pair, with compare_paths deciding which two name the same
 * path. PathSet and the normalized texts must give that same answer, and so must ListedPaths,
 * whether a path was listed up front or inserted later. ViewSet is tested apart, on plain texts
 * with no path rules.
 */
#include "ingest_cache/stamped_pass_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fs/path_components.h"

namespace quorl::ingest_cache {
namespace {

// Near misses matter as much as equal spellings: '-', '.' and space sort before '/' as bytes, so
// "/a-b" precedes "/a/b" as text but follows it by components.
const std::vector<std::string> PATH_TEXTS = {
    "",      "/",      "//",    ".",     "./",     "./a",     "a",        "a/",     "a//",  "a/.",  "a/./",
    "./a/.", "/a",     "//a",   "/./a",  "/a/b",   "/a//b",   "/a/./b",   "/a/b/",  "/a/b/.", "/a/b/..",
    "/a/../b", "/a/b/../", "a/b", "a/.b", "a/..b", "a/b.",   "/a/bc",    "/a/b/c", "..",   "../a", "a/..",
    "/a-b",  "/a-b/c", "/a.b/c", "/a b",
};

// Path sets must agree with component-wise equality exactly: calling two
// files one would drop a source, calling one file two would parse it twice.
TEST(PathSet, AgreesWithComponentEquality) {
  const std::vector<std::string>& texts = PATH_TEXTS;
  for (const std::string& a : texts) {
    auto normal = normalized_path_text(a);
    EXPECT_EQ(path_text_is_normalized(a), !normal.has_value()) << a;
    if (normal) {
      EXPECT_TRUE(path_text_is_normalized(*normal)) << a << " -> " << *normal;
    }
    // With only a in the set, contains(b) answers exactly whether a and b are equal.
    PathSet set;
    ASSERT_TRUE(set.insert(a)) << a;
    for (const std::string& b : texts) {
      const bool equal = compare_paths(std::string_view(a), std::string_view(b)) == 0;
      EXPECT_EQ(set.contains(b), equal) << "'" << a << "' vs '" << b << "'";
      // No value means the text is already normal, so value_or falls back to the text itself.
      EXPECT_EQ(normalized_path_text(a).value_or(a) == normalized_path_text(b).value_or(b), equal)
          << "'" << a << "' vs '" << b << "'";
    }
  }
}

// An ascending listing is searched in place; whatever joins it later is
// hashed. Membership must still be equality by components.
TEST(ListedPaths, AnAscendingListingAgreesWithComponentEquality) {
  std::vector<std::string_view> ascending(PATH_TEXTS.begin(), PATH_TEXTS.end());
  std::stable_sort(ascending.begin(), ascending.end(), PathTextLess{});
  // unique drops only neighbours, so it relies on the sort having put equal spellings side by
  // side.
  ascending.erase(std::unique(ascending.begin(), ascending.end(),
                              [](std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }),
                  ascending.end());
  ASSERT_TRUE(ListedPaths::strictly_ascending(ascending));
  std::vector<std::string_view> reversed(ascending.rbegin(), ascending.rend());
  EXPECT_FALSE(ListedPaths::strictly_ascending(reversed));
  // The step rounds down: 7 paths would give halves 0, 3 and 6, the last still inserting one.
  for (size_t half = 0; half <= ascending.size(); half += ascending.size() / 2) {
    // The first `half` paths listed, the rest inserted one by one.
    ListedPaths set;
    set.assign_ascending(std::span(ascending).first(half));
    for (std::string_view p : std::span(ascending).subspan(half)) ASSERT_TRUE(set.insert(p)) << p;
    for (const std::string& b : PATH_TEXTS) {
      EXPECT_TRUE(set.contains(b)) << b;
      // This covers spellings dropped by unique too, so they must be refused as duplicates.
      EXPECT_FALSE(set.insert(b)) << b;
    }
    EXPECT_FALSE(set.contains("/z")) << half;
    EXPECT_TRUE(set.insert("/z")) << half;
  }
}

TEST(ViewSet, HoldsEachTextOnceAcrossGrowth) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("/store/project-" + std::to_string(i % 97) + "/" + std::to_string(i));
  ViewSet set;
  for (const std::string& t : texts) ASSERT_TRUE(set.insert(t)) << t;
  for (const std::string& t : texts) {
    ASSERT_TRUE(set.contains(t)) << t;
    // The copy has its own buffer, so the duplicate must be recognised by its characters, not its
    // address.
    ASSERT_FALSE(set.insert(std::string(t))) << t;
  }
  // The loop stops at 4999, so this text was never inserted, though its folder was.
  EXPECT_FALSE(set.contains("/store/project-1/5000"));
  EXPECT_FALSE(set.contains(""));
  EXPECT_TRUE(set.insert(""));
  EXPECT_TRUE(set.contains(""));
}

}  // namespace
}  // namespace quorl::ingest_cache
