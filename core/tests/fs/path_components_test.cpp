/*
 * Checks, on path strings and without touching the disk, how a path is cut into components,
 * ordered, measured against a base and split at its final name. The tests push tables of cases
 * through a loop, with the expected value beside the input. The order gets a second check:
 * compare_paths is held against reference_compare, which is built on the plain component walk, so
 * a shortcut that disagrees with the walk shows up.
 */
#include "fs/path_components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorl {
namespace {

// A dot survives as a component just at the very start: "./a" yields "." and "a", while "/a/./b/."
// yields "/", "a" and "b". A ".." is kept as it stands, so "a/../b" stays three components and is
// not folded into "b".
TEST(PathComponents, IgnoreRepeatedSeparatorsAndInnerDots) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", {}},
           {"/", {"/"}},
           {"//a//b/", {"/", "a", "b"}},
           {"/a/./b/.", {"/", "a", "b"}},
           {"./a", {".", "a"}},
           {".", {"."}},
           {"a/../b", {"a", "..", "b"}},
           {"..", {".."}},
           {".hidden/x", {".hidden", "x"}},
       }) {
    std::vector<std::string_view> got;
    PathComponents it(c.path);
    while (auto component = it.next()) got.push_back(component->text);
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST(PathComponents, OrderComponentByComponent) {
  struct Case {
    std::string_view a, b;
    // Exactly -1, 0 or 1, not merely a sign, because the swapped call is compared with -want.
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/s/P/x.jsonl", "/s/P-x/a.jsonl", -1},  // bytewise '-' < '/', by component P < P-x
           {"/s/P", "/s/P/x", -1},
           {"/a//b/./c/", "/a/b/c", 0},
           {"a/b", "a/b", 0},
           {"/z", "a", -1},  // a root sorts before any name
           {"./a", "../a", -1},
           {"../a", "a", -1},
           {"/s/B", "/s/a", -1},
           {"/s/\xff", "/s/z", 1},
       }) {
    EXPECT_EQ(compare_paths(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_paths(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // The bytes '-' and '.' both sort below '/', so a plain string sort would put "/r/x-b/f" and
  // "/r/x.y" ahead of "/r/x/a/f". By component, "x" is a prefix of both names and comes first.
  std::vector<std::filesystem::path> sorted = {"/r/x-b/f", "/r/x/b/f", "/r/x/a/f", "/r/x.y"};
  std::sort(sorted.begin(), sorted.end(), PathComponentLess{});
  EXPECT_EQ(sorted, (std::vector<std::filesystem::path>{"/r/x/a/f", "/r/x/b/f", "/r/x-b/f", "/r/x.y"}));
}

// The order taken straight from the component walk, for cross-checking the
// shortcuts compare_paths takes on bytes.
int reference_compare(std::string_view a, std::string_view b) {
  PathComponents ia(a), ib(b);
  while (true) {
    auto ca = ia.next();
    auto cb = ib.next();
    // When one walk ends first, its path is a prefix of the other and sorts before it; when both
    // end together the paths are equal, however they were spelled.
    if (!ca || !cb) return ca ? 1 : (cb ? -1 : 0);
    // The kind decides before the text, which is what places a root ahead of a name.
    if (ca->kind != cb->kind) return ca->kind < cb->kind ? -1 : 1;
    if (int c = ca->text.compare(cb->text); c != 0) return c < 0 ? -1 : 1;
  }
}

TEST(PathComponents, OrderAgreesWithTheComponentWalkOnEveryShortPath) {
  // Every path of up to four bytes over separators, dots, a byte below both,
  // names and a byte above ASCII, against every other.
  const std::string alphabet = "/.-a\xff";
  // Starting from the empty path, this grows to 1 + 5 + 25 + 125 + 625 = 781 paths, so about
  // 610,000 ordered pairs are compared below.
  std::vector<std::string> paths{""};
  for (size_t from = 0, len = 1; len <= 4; ++len) {
    // The end is fixed before the inner loop appends: [from, to) holds the paths one byte shorter,
    // and the new ones must wait for the next length.
    const size_t to = paths.size();
    for (size_t i = from; i < to; ++i)
      for (char ch : alphabet) paths.push_back(paths[i] + ch);
    from = to;
  }
  // Counts each mismatch but reports just the first five, so a broken order does not flood the
  // output.
  size_t wrong = 0;
  for (const std::string& a : paths)
    for (const std::string& b : paths)
      if (compare_paths(std::string_view(a), std::string_view(b)) != reference_compare(a, b) && ++wrong <= 5)
        ADD_FAILURE() << a << " vs " << b;
  EXPECT_EQ(wrong, 0u);
}

TEST(PathComponents, PrefixesAndDepthBelowABase) {
  struct Case {
    std::string_view path, base;
    bool within;
    // Below the base, the components left after it; otherwise the count for the whole path, root
    // included: "/h/px/a" is not within "/h/p" and gives 4.
    size_t depth;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/h/p/a/b", "/h/p", true, 2},
           {"/h/p", "/h/p/", true, 0},
           {"/h//p/./a", "/h/p", true, 1},
           {"/h/px/a", "/h/p", false, 4},
           {"/other/a", "/h/p", false, 3},
           {"rel/a", "/h", false, 2},
       }) {
    EXPECT_EQ(path_starts_with(c.path, c.base), c.within) << c.path;
    EXPECT_EQ(relative_component_count(c.path, c.base), c.depth) << c.path;
  }
}

TEST(PathComponents, FinalNameAndExtension) {
  struct Case {
    std::string_view path;
    // None and empty differ: "b." has an empty extension, while ".jsonl" has none because its only
    // dot leads the name.
    std::optional<std::string_view> name, extension;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b.jsonl", "b.jsonl", "jsonl"},
           {"/a/b.jsonl.gz", "b.jsonl.gz", "gz"},
           {"/a/.jsonl", ".jsonl", std::nullopt},
           {"/a/..jsonl", "..jsonl", "jsonl"},
           {"/a/b.", "b.", ""},
           {"/a/noext", "noext", std::nullopt},
           {"/a/b/.", "b", std::nullopt},
           {"/a/b/", "b", std::nullopt},
           {"/a/..", std::nullopt, std::nullopt},
           {"/", std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt},
       }) {
    const std::filesystem::path path(c.path);
    auto name = final_name(path);
    EXPECT_EQ(name, c.name) << c.path;
    if (name) {
      EXPECT_EQ(name_extension(*name), c.extension) << c.path;
    }
  }
}

TEST(PathComponents, NameStemDropsOnlyTheLastExtension) {
  struct Case {
    // The cut is at the last dot unless that dot is the first byte: "..jsonl" leaves ".", while
    // ".jsonl" stays whole.
    std::string_view name, stem;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"session-abc.json", "session-abc"},
           {"a.b.json", "a.b"},
           {"b.", "b"},
           {".jsonl", ".jsonl"},
           {"..jsonl", "."},
           {"noext", "noext"},
           {"", ""},
       }) {
    EXPECT_EQ(name_stem(c.name), c.stem) << c.name;
  }
}

}  // namespace
}  // namespace quorl
