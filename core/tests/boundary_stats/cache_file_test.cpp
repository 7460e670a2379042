#include "boundary_stats/cache_file.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "bytes.h"
#include "support/temp_tree.h"

namespace quorl::boundary_stats {
namespace {

BoundaryCache sample_cache() {
  BoundaryCache c;
  c.generation = "7:x";
  c.tokens = {"ab", "\u0436\u0437\u0438", "q"};
  c.counts.resize(3);
  c.counts[0].v = {3, 2, 0, 1, 0};
  c.counts[1].v = {1, 1, 0, 0, 0};
  c.counts[2].v = {2, 0, 0, 0, 2};
  FamilyBits f;
  f.present.set(0);
  f.present.set(2);
  f.aligned.set(0);
  f.quality[2].set(2);
  c.families[{"claude", "root"}] = f;
  c.families[{"codex", "r2"}] = FamilyBits{};
  c.sessions[{"claude", "root"}] = {"claude", "root"};
  c.sessions[{"claude", "child"}] = {"claude", "root"};
  return c;
}

TEST(BoundaryStatsFiles, BinaryLayout) {
  BoundaryCache empty;
  empty.generation = "g:1";
  const std::string bytes = encode_boundary_cache(empty);
  ASSERT_EQ(bytes.size(), 106u);
  EXPECT_EQ(read_u32_at(bytes, 0), 2u);
  EXPECT_EQ(read_u64_at(bytes, 4), 51u);
  EXPECT_EQ(bytes.substr(12, 51), BOUNDARY_STATS_SCHEMA);
  EXPECT_EQ(read_u64_at(bytes, 63), 3u);
  EXPECT_EQ(bytes.substr(71, 3), "g:1");
  for (size_t off : {74u, 82u, 90u, 98u}) EXPECT_EQ(read_u64_at(bytes, off), 0u) << off;

  const BoundaryCache c = sample_cache();
  EXPECT_EQ(decode_boundary_cache(encode_boundary_cache(c)), c);
}

TEST(BoundaryStatsFiles, WhatIsNoCache) {
  const std::string good = encode_boundary_cache(sample_cache());
  // Offsets in `good`: tokens count at 74, first token length at 82.
  std::string bad_utf8 = good;
  bad_utf8[90] = '\xFF';  // inside "ab"
  BoundaryCache short_counts = sample_cache();
  short_counts.counts.pop_back();
  BoundaryCache bits_past_table = sample_cache();
  bits_past_table.families[{"codex", "r2"}].aligned.set(3);
  BoundaryCache bits_a_word_past = sample_cache();
  bits_a_word_past.families[{"claude", "root"}].quality[1].set(64);
  BoundaryCache huge_count;
  std::string huge = encode_boundary_cache(huge_count);
  // 2^40 tokens declared, a few bytes present: fails without reserving for them.
  huge.replace(74, 8, std::string("\0\0\0\0\0\1\0\0", 8));
  huge += "\3\0\0\0\0\0\0\0abc";

  struct Case {
    std::string name;
    std::string bytes;
  };
  testing::TempDir dir;
  for (const auto& [name, bytes] : std::initializer_list<Case>{
           {"empty", ""},
           {"three bytes", good.substr(0, 3)},
           {"text past the end", good.substr(0, 70)},
           {"token not UTF-8", bad_utf8},
           {"cut inside a bit set", good.substr(0, good.size() - 120)},
           {"counts for fewer tokens", encode_boundary_cache(short_counts)},
           {"bits past the token table", encode_boundary_cache(bits_past_table)},
           {"bits a word past the token table", encode_boundary_cache(bits_a_word_past)},
           {"huge token count", huge},
       }) {
    EXPECT_FALSE(decode_boundary_cache(bytes).has_value()) << name;
    testing::write_file(dir / "bad.bin", bytes);
    EXPECT_FALSE(read_stored_boundary_cache(dir / "bad.bin").has_value()) << name;
  }

  EXPECT_EQ(decode_boundary_cache(good + "trailing"), sample_cache());
  BoundaryCache v3 = sample_cache();
  v3.version = 3;
  EXPECT_EQ(decode_boundary_cache(encode_boundary_cache(v3)), v3);  // read; the reuse test refuses it

  EXPECT_FALSE(read_boundary_cache(dir / "missing.bin").has_value());
  EXPECT_FALSE(read_stored_boundary_cache(dir / "missing.bin").has_value());
  testing::write_file(dir / "good.bin", good);
  EXPECT_EQ(read_boundary_cache(dir / "good.bin"), sample_cache());
}

// An update scans the file through a buffer far smaller than a large cache
// and skips the bit set words that cannot point past the token table; it must
// see what a decode of the whole file sees, down to the last word of a set.
TEST(BoundaryStatsFiles, UpdateScanOfALargeFile) {
  constexpr size_t TOKENS = 530'021;  // bit sets of 66 KB; the last word partly used
  BoundaryCache c;
  c.generation = "g";
  for (size_t i = 0; i < TOKENS; ++i) c.tokens.push_back(std::to_string(i));
  c.counts.resize(TOKENS);
  for (size_t f = 0; f < 4; ++f) {
    FamilyBits& bits = c.families[{"claude", "f" + std::to_string(f)}];
    for (size_t i = f; i < TOKENS; i += 4999) bits.present.set(i);
    bits.quality[f % 3].set(TOKENS - 1 - f);
  }
  c.sessions[{"claude", "f0"}] = {"claude", "f0"};

  testing::TempDir dir;
  struct Case {
    std::string name;
    size_t bit;  // set in the aligned bits of the family "claude" "f2"
    bool valid;
  };
  for (const auto& [name, bit, valid] : std::initializer_list<Case>{
           {"one past the table", TOKENS, false},
           {"last token", TOKENS - 1, true},
       }) {
    BoundaryCache& edited = c;
    BitSet& aligned = edited.families[{"claude", "f2"}].aligned;
    aligned = BitSet();
    aligned.set(bit);
    const std::string bytes = encode_boundary_cache(edited);
    testing::write_file(dir / "cache.bin", bytes);
    const std::optional<StoredBoundaryCache> stored = read_stored_boundary_cache(dir / "cache.bin");
    ASSERT_EQ(stored.has_value(), valid) << name;
    if (!valid) continue;
    EXPECT_EQ(stored->cache.tokens, edited.tokens);
    EXPECT_EQ(stored->cache.sessions, edited.sessions);
    ASSERT_EQ(stored->families.size(), edited.families.size());
    for (const StoredBoundaryCache::Family& f : stored->families) {
      EXPECT_EQ(decode_family_bits(*stored, f), edited.families.at(f.key)) << f.key.session;
      EXPECT_EQ(bytes.substr(f.begin, 8), std::string("\6\0\0\0\0\0\0\0", 8));  // the agent's length
    }
  }
}

TEST(BoundaryStatsFiles, JsonSummary) {
  BoundaryStatsSummary empty;
  empty.generation = "0:x";
  const std::string e = render_boundary_stats_json(empty);
  EXPECT_EQ(e, R"({"schema":2,"generation":"0:x","families":0,"tokens":{}})");
  EXPECT_EQ(e.size(), 56u);

  BoundaryStatsSummary one;
  one.generation = "7:x";
  one.families = 3;
  one.tokens = {{"ab", 3, 2, 1}};
  const std::string o = render_boundary_stats_json(one);
  EXPECT_EQ(o, R"({"schema":2,"generation":"7:x","families":3,"tokens":{"ab":[3,2,1]}})");
  EXPECT_EQ(o.size(), 68u);

  BoundaryStatsSummary text;
  text.generation = "q\"\x01";
  text.tokens = {{"a", 1, 0, 2}, {"\u0436\u0437\u0438", 4294967295u, 1, 2}};
  EXPECT_EQ(render_boundary_stats_json(text),
            "{\"schema\":2,\"generation\":\"q\\\"\\u0001\",\"families\":0,\"tokens\":{\"a\":[1,0,2],"
            "\"\u0436\u0437\u0438\":[4294967295,1,2]}}");
}

TEST(BoundaryStatsFiles, WritesBothFilesAndReportsTheBinaryFirst) {
  testing::TempDir dir;
  BoundaryStatsSummary summary;
  summary.generation = "7:x";
  ASSERT_TRUE(write_boundary_stats(dir / "boundary_stats.json", dir / ".boundary_stats.bin", summary, sample_cache()));
  EXPECT_EQ(testing::read_file(dir / "boundary_stats.json"), render_boundary_stats_json(summary));
  EXPECT_EQ(read_boundary_cache(dir / ".boundary_stats.bin"), sample_cache());

  // A regular file where a directory should be: both writes fail, the binary
  // file's error is the one returned.
  testing::write_file(dir / "blocker", "");
  auto both = write_boundary_stats(dir / "blocker" / "j.json", dir / "blocker" / "b.bin", summary, sample_cache());
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().to_string().find("b.bin"), std::string::npos) << both.error().to_string();
  auto json_only = write_boundary_stats(dir / "blocker" / "j.json", dir / "ok.bin", summary, sample_cache());
  ASSERT_FALSE(json_only.has_value());
  EXPECT_NE(json_only.error().to_string().find("j.json"), std::string::npos);
  EXPECT_TRUE(read_boundary_cache(dir / "ok.bin").has_value());
}

}  // namespace
}  // namespace quorl::boundary_stats
