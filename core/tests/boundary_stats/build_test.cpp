#include "boundary_stats/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace quorl::boundary_stats {
namespace {

namespace fs = std::filesystem;

Message msg(std::string_view agent, std::string session, std::string text, std::string parent = "",
            std::string reply = "") {
  RawMessage raw;
  raw.agent = agent;
  raw.session = std::move(session);
  raw.text = std::move(text);
  raw.parent = std::move(parent);
  raw.reply = std::move(reply);
  return std::move(raw).freeze();
}

struct StatsRun {
  fs::path dir;
  Result<uint64_t> families;
  std::string json;
};

StatsRun build(const fs::path& dir, const std::vector<Message>& records, std::string_view generation,
          std::optional<std::string_view> previous = std::nullopt, const std::unordered_set<std::string>& changed = {},
          bool force = false) {
  BoundaryStatsRequest r;
  r.records = records;
  r.json_path = dir / "boundary_stats.json";
  r.bin_path = dir / ".boundary_stats.bin";
  r.generation = generation;
  r.previous_generation = previous;
  r.changed_sessions = &changed;
  r.force = force;
  StatsRun out{dir, build_boundary_stats(r), ""};
  out.json = testing::read_file(r.json_path);
  return out;
}

std::string rebuilt_json(const std::vector<Message>& records, std::string_view generation) {
  testing::TempDir fresh;
  return build(fresh.path(), records, generation).json;
}

// Every family's five bit sets as sets of token keys: token indices differ
// between an update and a rebuild, the keys must not.
using FamilyKeys = std::map<FamilyKey, std::array<std::set<std::string>, 5>>;
FamilyKeys family_keys(const BoundaryCache& c) {
  FamilyKeys out;
  for (const auto& [key, bits] : c.families) {
    auto& sets = out[key];
    const auto add = [&](const BitSet& b, size_t slot) { b.for_each([&](size_t i) { sets[slot].insert(c.tokens[i]); }); };
    add(bits.present, 0);
    add(bits.aligned, 1);
    for (size_t k = 0; k < 3; ++k) add(bits.quality[k], 2 + k);
  }
  return out;
}

FamilyKeys rebuilt_family_keys(const std::vector<Message>& records) {
  testing::TempDir fresh;
  build(fresh.path(), records, "g");
  return family_keys(*read_boundary_cache(fresh / ".boundary_stats.bin"));
}

TEST(BoundaryStatsBuild, FamiliesFollowParentLinks) {
  const std::vector<Message> records = {
      msg("claude", "a", "x", "b"),         // a and b name each other: one family, named a
      msg("claude", "b", "x", "a"),
      msg("claude", "0", "x", "a"),         // leads into the cycle: joins it, the name stays a
      msg("claude", "self", "x", "self"),   // its own root
      msg("claude", "sub", "x", "absent"),  // a parent without messages names the family
      msg("codex", "a", "x"),               // the same session name under another agent
      msg("claude", "late", "x", "sub"),
  };
  const GroupedRecords g = group_stats_records(records);
  const std::map<SessionKey, FamilyKey> want = {
      {{"claude", "a"}, {"claude", "a"}},         {{"claude", "b"}, {"claude", "a"}},
      {{"claude", "0"}, {"claude", "a"}},         {{"claude", "self"}, {"claude", "self"}},
      {{"claude", "sub"}, {"claude", "absent"}},  {{"codex", "a"}, {"codex", "a"}},
      {{"claude", "late"}, {"claude", "absent"}},
  };
  EXPECT_EQ(g.sessions, want);
  EXPECT_EQ(g.families, (std::vector<FamilyKey>{{"claude", "a"}, {"claude", "self"}, {"claude", "absent"}, {"codex", "a"}}));
  ASSERT_EQ(g.records.size(), 4u);
  EXPECT_EQ(g.records[0].size(), 3u);
  EXPECT_EQ(g.records[2].size(), 2u);
  EXPECT_EQ(g.records[2][1], &records[6]);
}

TEST(BoundaryStatsBuild, EmptySetStillWritesBothFiles) {
  testing::TempDir dir;
  StatsRun r = build(dir.path(), {}, "0:x");
  ASSERT_TRUE(r.families.has_value());
  EXPECT_EQ(*r.families, 0u);
  EXPECT_EQ(r.json, R"({"schema":2,"generation":"0:x","families":0,"tokens":{}})");
  EXPECT_TRUE(read_boundary_cache(dir / ".boundary_stats.bin").has_value());
}

TEST(BoundaryStatsBuild, TokenRowsCountFamilies) {
  testing::TempDir dir;
  const std::vector<Message> records = {
      msg("claude", "s1", "ab cd"),     // ab whole: quality 2
      msg("claude", "s2", "cabd"),      // ab inside a word: quality 0
      msg("claude", "s3", "xAbc"),      // ab at a case change: quality 1
      msg("codex", "s1", "Caf\u00E9"),  // s1 again, under another agent
  };
  StatsRun r = build(dir.path(), records, "1:x");
  ASSERT_TRUE(r.families.has_value());
  EXPECT_EQ(*r.families, 4u);
  const auto contains = [&](std::string_view fragment) { return r.json.find(fragment) != std::string::npos; };
  EXPECT_TRUE(contains(R"("ab":[3,1,2])")) << r.json;  // s1 aligned; best family quality 2
  EXPECT_TRUE(contains(R"("abc":[1,1,2])"));           // longer than two: always 2
  EXPECT_TRUE(contains("\"caf\u00E9\":[1,1,2]"));
  EXPECT_TRUE(contains("\"\u00E9\":[1,0,2]"));
  EXPECT_FALSE(contains("\"C"));  // tokens are folded

  // Qualities 0 and 1 only give 1; quality 0 only gives 0.
  testing::TempDir dir2;
  StatsRun low = build(dir2.path(), {msg("claude", "s2", "cabd"), msg("claude", "s3", "xAbc")}, "2:x");
  EXPECT_NE(low.json.find(R"("ab":[2,0,1])"), std::string::npos) << low.json;
  testing::TempDir dir3;
  StatsRun zero = build(dir3.path(), {msg("claude", "s2", "cabd")}, "3:x");
  EXPECT_NE(zero.json.find(R"("ab":[1,0,0])"), std::string::npos) << zero.json;
}

// The incremental update publishes exactly what a rebuild of the same records
// would, whatever changed between the two runs.
TEST(BoundaryStatsBuild, IncrementalEqualsRebuild) {
  const std::vector<Message> base = {
      msg("claude", "root", "parse the HTTPServer config"),
      msg("claude", "child", "retry timeout x2", "root"),
      msg("claude", "other", "caf\u00E9 na\u00EFve abc"),
      msg("codex", "root", "fooBar baz"),
      msg("codex", "lone", "zz top 42"),
  };
  struct Case {
    std::string name;
    std::vector<Message> next;
    std::unordered_set<std::string> changed;
  };
  std::vector<Message> moved = base;
  moved[1] = msg("claude", "child", "retry timeout x2", "other");
  std::vector<Message> removed = base;
  removed.erase(removed.begin() + 4);
  std::vector<Message> edited = base;
  edited[2] = msg("claude", "other", "entirely new words qq");
  std::vector<Message> added = base;
  added.push_back(msg("claude", "fresh", "brand new session"));
  std::vector<Message> family_gone = base;
  family_gone.erase(family_gone.begin(), family_gone.begin() + 2);
  std::vector<Message> both_agents = base;
  both_agents[0] = msg("claude", "root", "changed under claude");
  both_agents[3] = msg("codex", "root", "changed under codex");
  for (const auto& c : std::initializer_list<Case>{
           {"moved to another family", moved, {}},
           {"session removed", removed, {}},
           {"session changed", edited, {"other"}},
           {"session added", added, {}},
           {"family vanished", family_gone, {}},
           {"one name under two agents", both_agents, {"root"}},
       }) {
    testing::TempDir dir;
    ASSERT_TRUE(build(dir.path(), base, "g0").families.has_value());
    // A dead token that only the previous cache holds shows that it was updated, not rebuilt.
    const fs::path bin = dir / ".boundary_stats.bin";
    BoundaryCache marked = *read_boundary_cache(bin);
    marked.tokens.push_back("zz-marker");
    marked.counts.emplace_back();
    testing::write_file(bin, encode_boundary_cache(marked));
    StatsRun update = build(dir.path(), c.next, "g1", "g0", c.changed);
    ASSERT_TRUE(update.families.has_value()) << c.name;
    EXPECT_EQ(update.json, rebuilt_json(c.next, "g1")) << c.name;
    const std::optional<BoundaryCache> read_back = read_boundary_cache(bin);
    ASSERT_TRUE(read_back.has_value()) << c.name;
    const BoundaryCache& updated = *read_back;
    EXPECT_NE(std::find(updated.tokens.begin(), updated.tokens.end(), "zz-marker"), updated.tokens.end()) << c.name;
    // Carried and recounted families alike hold what a rebuild gives them.
    EXPECT_EQ(family_keys(updated), rebuilt_family_keys(c.next)) << c.name;
    // The cache it leaves serves the next update as well.
    StatsRun again = build(dir.path(), base, "g2", "g1", {"other", "root", "child", "lone", "fresh"});
    EXPECT_EQ(again.json, rebuilt_json(base, "g2")) << c.name;
  }
}

// When may the previous statistics be reused? The cache is built from `old`
// records; the new records differ in text only, so a reused cache shows.
TEST(BoundaryStatsBuild, ReuseOnlyForThePreviousPublication) {
  const std::vector<Message> old_records = {msg("claude", "s", "alpha beta")};
  const std::vector<Message> new_records = {msg("claude", "s", "gamma delta")};
  const std::string old_json = rebuilt_json(old_records, "g1");
  const std::string new_json = rebuilt_json(new_records, "g1");

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::optional<std::string_view> previous;
    bool force;
    bool reused;
  };
  const auto rewrite = [](const fs::path& bin, auto&& edit) {
    BoundaryCache c = *read_boundary_cache(bin);
    edit(c);
    testing::write_file(bin, encode_boundary_cache(c));
  };
  for (const auto& c : std::initializer_list<Case>{
           {"same generation, nothing changed", [](const fs::path&) {}, "g1", false, true},
           {"forced", [](const fs::path&) {}, "g1", true, false},
           {"no previous generation", [](const fs::path&) {}, std::nullopt, false, false},
           {"another previous generation", [](const fs::path&) {}, "g0", false, false},
           {"missing", [](const fs::path& bin) { fs::remove(bin); }, "g1", false, false},
           {"corrupt", [](const fs::path& bin) { testing::write_file(bin, "junk"); }, "g1", false, false},
           {"version 1", [&](const fs::path& bin) { rewrite(bin, [](BoundaryCache& x) { x.version = 1; }); }, "g1",
            false, false},
           {"another schema", [&](const fs::path& bin) { rewrite(bin, [](BoundaryCache& x) { x.schema = "v5"; }); },
            "g1", false, false},
           {"counts disagree with tokens",
            [&](const fs::path& bin) { rewrite(bin, [](BoundaryCache& x) { x.counts.pop_back(); }); }, "g1", false,
            false},
           {"a token twice",
            [&](const fs::path& bin) { rewrite(bin, [](BoundaryCache& x) { x.tokens[1] = x.tokens[0]; }); }, "g1",
            false, false},
       }) {
    testing::TempDir dir;
    ASSERT_TRUE(build(dir.path(), old_records, "g1").families.has_value());
    c.spoil(dir / ".boundary_stats.bin");
    StatsRun r = build(dir.path(), new_records, "g1", c.previous, {}, c.force);
    ASSERT_TRUE(r.families.has_value()) << c.name;
    EXPECT_EQ(r.json, c.reused ? old_json : new_json) << c.name;
  }

  // Nothing added, removed, moved or named, but the generation moved: rebuilt.
  testing::TempDir dir;
  ASSERT_TRUE(build(dir.path(), old_records, "g1").families.has_value());
  EXPECT_EQ(build(dir.path(), new_records, "g2", "g1").json, rebuilt_json(new_records, "g2"));
}

TEST(BoundaryStatsBuild, SubtractionNeverGoesBelowZero) {
  testing::TempDir dir;
  const std::vector<Message> records = {msg("claude", "s", "ab")};
  ASSERT_TRUE(build(dir.path(), records, "g0").families.has_value());
  BoundaryCache c = *read_boundary_cache(dir / ".boundary_stats.bin");
  for (TokenCounts& t : c.counts) t.v = {};  // bits set, counts already at zero
  testing::write_file(dir / ".boundary_stats.bin", encode_boundary_cache(c));
  StatsRun r = build(dir.path(), records, "g1", "g0", {"s"});
  ASSERT_TRUE(r.families.has_value());
  EXPECT_EQ(r.json, rebuilt_json(records, "g1"));
  EXPECT_EQ(r.json.find("4294967295"), std::string::npos);
}

TEST(BoundaryStatsBuild, CompactionThresholds) {
  struct Case {
    size_t dead;
    size_t table;
    bool compacted;
  };
  for (auto [dead, table, compacted] : std::initializer_list<Case>{{600, 2000, true}, {600, 2401, false},
                                                                   {500, 500, false}, {512, 2048, true},
                                                                   {511, 1000, false}}) {
    BoundaryCache c;
    FamilyBits bits;
    // Live tokens first, dead ones after: each live token is in the family.
    for (size_t i = 0; i < table; ++i) {
      c.tokens.push_back("t" + std::to_string(i));
      TokenCounts t;
      if (i >= dead) {
        t.v = {1, 0, 0, 0, 0};
        bits.present.set(i);
      }
      c.counts.push_back(t);
    }
    c.families[{"claude", "f"}] = bits;
    EXPECT_EQ(compact_tokens(c), compacted) << dead << " of " << table;
    const size_t live = table - dead;
    EXPECT_EQ(c.tokens.size(), compacted ? live : table);
    const BitSet& present = c.families.at({"claude", "f"}).present;
    if (compacted) {
      EXPECT_EQ(c.tokens.front(), "t" + std::to_string(dead));
      EXPECT_EQ(present.extent(), live);
      EXPECT_TRUE(present.test(0));
    }
  }
  BitSet b;
  b.set(1);
  b.set(5);
  b.set(200);
  BitSet want;
  want.set(0);
  EXPECT_EQ(remap_family_bits(b, {UINT32_MAX, 0, 1, 2, 3, UINT32_MAX}), want);
}

}  // namespace
}  // namespace quorl::boundary_stats
