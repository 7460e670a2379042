/*
 * Checks the text keys that name cache sources and the component-wise path rules used with them.
 * Keys for tokens and snapshots start with a NUL byte, which no file path can contain, so one map
 * can hold them next to file keys.
 */
#include "ingest_cache/source_keys.h"

#include <gtest/gtest.h>

namespace quorl::ingest_cache {
namespace {

using namespace std::string_literals;
using std::filesystem::path;

TEST(SourceKeys, KeysAndThePathsTheyName) {
  // The s suffix keeps the embedded NUL bytes; a plain C string would end at the first one.
  EXPECT_EQ(token_source_key("crush", "ns/42"), "\0tok\0crush\0ns/42"s);
  EXPECT_EQ(snapshot_source_key("kimi"), "\0snapshot\0kimi"s);
  EXPECT_EQ(source_key(path("/r/a.jsonl")), "/r/a.jsonl");
  // The byte ff is not valid UTF-8 and becomes the replacement character, so this key does not
  // lead back to the same path.
  EXPECT_EQ(source_key(path("/r/\xff.jsonl")), "/r/\xef\xbf\xbd.jsonl");

  EXPECT_EQ(source_path_from_key("/r/a.jsonl"), path("/r/a.jsonl"));
  EXPECT_EQ(source_path_from_key("rel/a"), path("rel/a"));
  EXPECT_FALSE(source_path_from_key(token_source_key("crush", "x")));
  EXPECT_FALSE(source_path_from_key(snapshot_source_key("kimi")));
}

TEST(SourceKeys, PathsCompareByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a//b", "a/b", true},
           {"/a/b/", "/a/b", true},
           {"/a/./b", "/a/b", true},
           {"//a", "/a", true},
           {"./a", "a", false},  // a leading "." stays a component
           {"/a/b", "a/b", false},
           {"/a/b", "/a/bc", false},
           {"/a/b/..", "/a", false},  // no resolution of ".."
       }) {
    EXPECT_EQ(source_path_eq(c.a, c.b), c.eq) << c.a << " vs " << c.b;
    // Equality must hold in both directions.
    EXPECT_EQ(source_path_eq(c.b, c.a), c.eq) << c.b << " vs " << c.a;
  }
}

TEST(SourceKeys, WithinAndRelativeByWholeComponents) {
  struct Case {
    const char* p;
    const char* root;
    std::optional<path> rel;
  };
  // The root lies within itself and gives an empty path, which differs from no result. /a/bc
  // begins with the bytes of /a/b but not with its components.
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/c.jsonl", "/a/b", path("c.jsonl")},
           {"/a/b/x/y", "/a//b/", path("x/y")},
           {"/a/b", "/a/b", path()},
           {"/a/bc", "/a/b", std::nullopt},
           {"/a", "/a/b", std::nullopt},
           {"a/b", "/a", std::nullopt},
       }) {
    EXPECT_EQ(source_path_within(c.p, c.root), c.rel.has_value()) << c.p << " in " << c.root;
    EXPECT_EQ(source_relative(c.p, c.root), c.rel) << c.p << " in " << c.root;
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
