#include "boundary_stats/cache_file.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "bytes.h"
#include "support/temp_tree.h"

namespace quorl::boundary_stats {
namespace {

using namespace std::string_literals;

BoundaryCache sample_cache() {
  BoundaryCache c;
  c.generation = "7:x";
  c.tokens = {"ab", "\u0436\u0437\u0438", "q"};
  c.counts.resize(3);
  c.counts[0].v = {3, 2, 0, 1, 0};
  c.counts[1].v = {1, 1, 0, 0, 0};
  c.counts[2].v = {2, 0, 0, 0, 200};
  FamilyBits f;
  f.present() = {0, 2};
  f.aligned() = {0};
  f.quality(2) = {2};
  c.families[{"claude", "root"}] = f;
  c.families[{"codex", "r2"}] = FamilyBits{};  // a family without sessions still round-trips
  c.sessions[{"claude", "root"}] = {"claude", "root"};
  c.sessions[{"claude", "child"}] = {"claude", "root"};
  return c;
}

// A record from its body (under 128 bytes): its length, then the body.
std::string record(const std::string& body) { return char(body.size()) + body; }

// The encoding of `head` (which has no families) with `records` as its families.
std::string with_records(BoundaryCache head, std::initializer_list<std::string> records) {
  head.families.clear();
  head.sessions.clear();
  std::string out = encode_boundary_cache(head);
  out.back() = static_cast<char>(records.size());  // the family count, the last byte
  for (const std::string& r : records) out += r;
  return out;
}

TEST(BoundaryStatsFiles, Encoding) {
  BoundaryCache empty;
  empty.generation = "g:1";
  EXPECT_EQ(encode_boundary_cache(empty), "\3\0\0\0\x33"s + std::string(BOUNDARY_STATS_SCHEMA) + "\3g:1\0\0\0"s);

  // Sessions other than the root follow it; each set is a count, then the
  // first index and the gaps.
  FamilyBits bits;
  bits.present() = {0, 2};
  bits.aligned() = {0};
  bits.quality(2) = {2};
  std::string out;
  const std::string_view sessions[] = {"child", "root"};
  encode_family_record(out, "claude", "root", sessions, bits);
  EXPECT_EQ(out, record("\6claude\4root\1\1\5child\3"s + "\2\0\1"s + "\1\0"s + "\0\0"s + "\1\2"s));

  const BoundaryCache c = sample_cache();
  EXPECT_EQ(decode_boundary_cache(encode_boundary_cache(c)), c);

  // Indices whose gaps take one, two and three bytes, up to the last token.
  BoundaryCache wide;
  wide.generation = "w";
  for (size_t i = 0; i < 70'000; ++i) wide.tokens.push_back("t" + std::to_string(i));
  wide.counts.resize(wide.tokens.size());
  wide.families[{"pi", "s"}].present() = {0, 1, 129, 16'512, 69'999};
  wide.families[{"pi", "s"}].quality(0) = {127, 128};
  wide.sessions[{"pi", "s"}] = {"pi", "s"};
  EXPECT_EQ(decode_boundary_cache(encode_boundary_cache(wide)), wide);
}

TEST(BoundaryStatsFiles, WhatIsNoCache) {
  const BoundaryCache sample = sample_cache();
  const std::string good = encode_boundary_cache(sample);
  const auto edited = [&](auto&& edit) {
    BoundaryCache c = sample;
    edit(c);
    return encode_boundary_cache(c);
  };
  // The empty cache of the previous version: dense bit sets, fixed-width lengths.
  std::string version_2;
  put_u32(version_2, 2);
  put_text(version_2, BOUNDARY_STATS_SCHEMA);
  put_text(version_2, "7:x");
  for (int list = 0; list < 4; ++list) put_count(version_2, 0);
  std::string huge_count = encode_boundary_cache(BoundaryCache{});
  huge_count.resize(huge_count.size() - 3);
  huge_count += "\x80\x80\x80\x80\x80\x80\x10"s + "\3abc";  // 2^46 tokens declared, one present
  std::string overlong = encode_boundary_cache(BoundaryCache{});
  overlong.resize(overlong.size() - 3);
  overlong += std::string(10, '\xFF') + "\1";

  struct Case {
    std::string name;
    std::string bytes;
    bool only_full_decode;  // an update reads the sets of a record only when it recounts the family
  };
  for (const auto& [name, bytes, only_full_decode] : std::initializer_list<Case>{
           {"empty", "", false},
           {"three bytes", good.substr(0, 3), false},
           {"version 2", version_2, false},
           {"version 4", edited([](BoundaryCache& c) { c.version = 4; }), false},
           {"text past the end", good.substr(0, 40), false},
           {"token not UTF-8", edited([](BoundaryCache& c) { c.tokens[0] = "\xFF"; }), false},
           {"session not UTF-8", edited([](BoundaryCache& c) { c.sessions[{"claude", "\xC3("}] = {"claude", "root"}; }),
            false},
           {"cut inside a set", good.substr(0, good.size() - 1), false},
           {"bytes after the last family", good + "x", false},
           {"counts for fewer tokens", edited([](BoundaryCache& c) { c.counts.pop_back(); }), false},
           {"a count past 32 bits", with_records(sample, {}).replace(good.find("\xC8\1"s) - 4, 1, "\x80\x80\x80\x80\x10"s),
            false},
           {"extent past the token table", edited([](BoundaryCache& c) { c.families[{"codex", "r2"}].aligned() = {3}; }),
            false},
           {"root flag 2", with_records(sample, {record("\5codex\2r2\2\0\0\0\0\0\0\0"s)}), false},
           {"huge token count", huge_count, false},
           {"overlong varint", overlong, false},
           // present {1} under extent 1
           {"index past the extent", with_records(sample, {record("\5codex\2r2\0\0\1\1\1\0\0\0\0"s)}), true},
           // present {0} under extent 2
           {"extent past the highest index", with_records(sample, {record("\5codex\2r2\0\0\2\1\0\0\0\0\0"s)}), true},
           {"a set's count past the record", with_records(sample, {record("\5codex\2r2\0\0\1\5\0"s)}), true},
           {"a family twice",
            with_records(sample, {record("\5codex\2r2\0\0\0\0\0\0\0\0"s), record("\5codex\2r2\0\0\0\0\0\0\0\0"s)}), true},
           {"a session twice",
            with_records(sample, {record("\5codex\2r2\1\0\0\0\0\0\0\0"s), record("\5codex\2r3\0\1\2r2\0\0\0\0\0\0"s)}),
            true},
       }) {
    EXPECT_FALSE(decode_boundary_cache(bytes).has_value()) << name;
    EXPECT_EQ(parse_stored_boundary_cache(bytes).has_value(), only_full_decode) << name;
  }

  testing::TempDir dir;
  EXPECT_FALSE(read_boundary_cache(dir / "missing.bin").has_value());
  EXPECT_FALSE(read_stored_boundary_cache(dir / "missing.bin").has_value());
  testing::write_file(dir / "good.bin", good);
  EXPECT_EQ(read_boundary_cache(dir / "good.bin"), sample);
  const std::optional<StoredBoundaryCache> stored = read_stored_boundary_cache(dir / "good.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->generation, "7:x");
  ASSERT_EQ(stored->families.size(), 2u);
  const FamilyRecord& root = stored->families[0];
  EXPECT_EQ(root.agent, "claude");
  EXPECT_TRUE(root.root_is_session);
  std::vector<std::string_view> others;
  root.for_each_other_session([&](std::string_view s) { others.push_back(s); });
  EXPECT_EQ(others, std::vector<std::string_view>{"child"});
  EXPECT_EQ(decode_family_bits(root), sample.families.at({"claude", "root"}));
  EXPECT_EQ(parse_family_record(root.bytes, 3)->sets, root.sets);
  EXPECT_FALSE(parse_family_record(root.bytes, 2).has_value());  // its extent is 3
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
