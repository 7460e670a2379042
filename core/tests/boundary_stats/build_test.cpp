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

#include "bytes.h"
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
    for (size_t slot = 0; slot < 5; ++slot) {
      for (uint32_t i : bits.sets[slot]) sets[slot].insert(c.tokens[i]);
    }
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
      msg("claude", "a", "y", "b"),         // a session met again later is listed once
  };
  using Key = GroupedRecords::Key;
  using Names = std::vector<std::string_view>;
  const GroupedRecords g = group_stats_records(records);
  EXPECT_EQ(g.families,
            (std::vector<Key>{{"claude", "a"}, {"claude", "self"}, {"claude", "absent"}, {"codex", "a"}}));
  ASSERT_EQ(g.families.size(), 4u);
  EXPECT_EQ(std::vector(g.sessions(0).begin(), g.sessions(0).end()), (Names{"a", "b", "0"}));
  EXPECT_EQ(std::vector(g.sessions(1).begin(), g.sessions(1).end()), (Names{"self"}));
  EXPECT_EQ(std::vector(g.sessions(2).begin(), g.sessions(2).end()), (Names{"sub", "late"}));
  EXPECT_EQ(std::vector(g.sessions(3).begin(), g.sessions(3).end()), (Names{"a"}));
  const std::vector<const Message*> family_a(g.records(0).begin(), g.records(0).end());
  EXPECT_EQ(family_a, (std::vector<const Message*>{&records[0], &records[1], &records[2], &records[7]}));
  ASSERT_EQ(g.records(2).size(), 2u);
  EXPECT_EQ(g.records(2)[1], &records[6]);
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

// The statistics in the layout of the previous version: fixed-width lengths,
// dense bit sets, sessions in a block of their own.
std::string encode_version_2(const BoundaryCache& c) {
  std::string out;
  put_u32(out, 2);
  put_text(out, c.schema);
  put_text(out, c.generation);
  put_text_list(out, c.tokens);
  put_count(out, c.counts.size());
  for (const TokenCounts& t : c.counts) {
    for (uint32_t x : t.v) put_u32(out, x);
  }
  put_count(out, c.families.size());
  for (const auto& [key, bits] : c.families) {
    put_text(out, key.agent);
    put_text(out, key.session);
    for (const TokenSet& set : bits.sets) {
      std::vector<uint64_t> words(set.empty() ? 0 : set.back() / 64 + 1);
      for (uint32_t i : set) words[i / 64] |= uint64_t{1} << (i % 64);
      put_count(out, words.size());
      for (uint64_t w : words) put_u64(out, w);
    }
  }
  put_count(out, c.sessions.size());
  for (const auto& [key, family] : c.sessions) {
    for (const std::string& t : {key.agent, key.session, family.agent, family.session}) put_text(out, t);
  }
  return out;
}

// Series of changed runs as the index run makes them: after every update the
// published statistics, and every family's sets and sessions, are those of a
// cold build of the same records.
TEST(BoundaryStatsBuild, ChangedRunsEqualColdBuilds) {
  // "big" alone holds some 900 tokens: once it goes, a compaction is due.
  std::string numbers;
  for (int i = 1000; i < 1800; ++i) numbers += std::to_string(i) + " ";
  const std::vector<Message> base = {
      msg("claude", "root", "parse the HTTPServer config", "", "done: caf\u00E9"),
      msg("claude", "child", "retry timeout x2", "root"),
      msg("claude", "other", "caf\u00E9 na\u00EFve abc"),
      msg("codex", "root", "fooBar baz"),
      msg("claude", "root", "second turn of root"),
      msg("codex", "lone", "zz top 42"),
      msg("claude", "big", numbers),
  };
  using Records = std::vector<Message>;
  struct Step {
    std::string name;
    std::function<void(Records&)> change;
    std::unordered_set<std::string> changed;  // what the run names as changed
    bool compacts = false;
  };
  const auto drop = [](std::string agent, std::string session) {
    return [=](Records& r) {
      std::erase_if(r, [&](const Message& m) { return m.agent == agent && m.session == session; });
    };
  };
  const Step append_root{"turn appended", [](Records& r) { r.push_back(msg("claude", "root", "one more qq turn")); }, {"root"}};
  const Step append_child{"turn appended to a subagent",
                          [](Records& r) { r.push_back(msg("claude", "child", "\u0436\u0437\u0438 zq", "root")); },
                          {"child"}};
  const Step delete_other{"session deleted", drop("claude", "other"), {}};
  const Step add_fresh{"session added", [](Records& r) { r.push_back(msg("claude", "fresh", "brand new 77")); }, {"fresh"}};
  const Step add_other_back{"session added back",
                            [](Records& r) { r.push_back(msg("claude", "other", "caf\u00E9 again")); }, {"other"}};
  const Step shorter_root{"session rewritten shorter",
                          [](Records& r) {
                            std::erase_if(r, [](const Message& m) { return m.session == "root"; });
                            r.push_back(msg("claude", "root", "parse"));
                          },
                          {"root"}};
  const Step delete_big{"compaction due", drop("claude", "big"), {}, true};
  const Step moved{"subagent moved to another parent", [](Records& r) {
                     for (Message& m : r) {
                       if (m.session == "child") m.parent = SharedStr("other");
                     }
                   }, {}};

  struct Series {
    std::string name;
    std::vector<Step> steps;
  };
  for (const auto& series : std::initializer_list<Series>{
           {"turns appended", {append_root, append_child}},
           {"deleted, then added", {delete_other, add_fresh, add_other_back}},
           {"everything",
            {append_root, delete_other, moved, add_fresh, shorter_root, delete_big, append_child, add_other_back}},
       }) {
    testing::TempDir dir;
    const fs::path bin = dir / ".boundary_stats.bin";
    Records records = base;
    ASSERT_TRUE(build(dir.path(), records, "g0").families.has_value());
    for (size_t k = 0; k < series.steps.size(); ++k) {
      const Step& step = series.steps[k];
      const std::string what = series.name + ": " + step.name;
      // A dead token that only the previous file holds shows that the run
      // updated it rather than rebuilt it, and that a compaction dropped it.
      const std::string marker = "zz-marker-" + std::to_string(k);
      BoundaryCache marked = *read_boundary_cache(bin);
      marked.tokens.push_back(marker);
      marked.counts.emplace_back();
      testing::write_file(bin, encode_boundary_cache(marked));

      step.change(records);
      const std::string generation = "g" + std::to_string(k + 1);
      const StatsRun update = build(dir.path(), records, generation, "g" + std::to_string(k), step.changed);
      ASSERT_TRUE(update.families.has_value()) << what;
      testing::TempDir fresh;
      EXPECT_EQ(update.json, build(fresh.path(), records, generation).json) << what;

      const BoundaryCache updated = *read_boundary_cache(bin);
      const BoundaryCache cold = *read_boundary_cache(fresh / ".boundary_stats.bin");
      EXPECT_EQ(family_keys(updated), family_keys(cold)) << what;
      EXPECT_EQ(updated.sessions, cold.sessions) << what;
      const bool kept = std::find(updated.tokens.begin(), updated.tokens.end(), marker) != updated.tokens.end();
      EXPECT_EQ(kept, !step.compacts) << what;
      if (step.compacts) {
        EXPECT_TRUE(std::none_of(updated.counts.begin(), updated.counts.end(), [](const TokenCounts& c) {
          return c.all_zero();
        })) << what;
      }
    }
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
           {"a family twice",
            [](const fs::path& bin) {
              std::string bytes = testing::read_file(bin);
              const std::string family(read_stored_boundary_cache(bin)->families.at(0).bytes);
              bytes[bytes.size() - family.size() - 1] = 2;  // the family count before the only record
              testing::write_file(bin, bytes + family);
            },
            "g1", false, false},
           {"the previous version's file",
            [](const fs::path& bin) { testing::write_file(bin, encode_version_2(*read_boundary_cache(bin))); }, "g1",
            false, false},
       }) {
    testing::TempDir dir;
    ASSERT_TRUE(build(dir.path(), old_records, "g1").families.has_value());
    c.spoil(dir / ".boundary_stats.bin");
    testing::TempDir ahead;
    fs::copy(dir.path(), ahead.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    StatsRun r = build(dir.path(), new_records, "g1", c.previous, {}, c.force);
    ASSERT_TRUE(r.families.has_value()) << c.name;
    EXPECT_EQ(r.json, c.reused ? old_json : new_json) << c.name;

    // The file taken away once read: the same statistics.
    const std::unordered_set<std::string> none;
    int told = 0;
    BoundaryStatsRequest request;
    request.records = new_records;
    request.json_path = ahead / "boundary_stats.json";
    request.bin_path = ahead / ".boundary_stats.bin";
    request.generation = "g1";
    request.previous_generation = c.previous;
    request.changed_sessions = &none;
    request.force = c.force;
    request.previous_read = [&] {
      ++told;
      fs::remove(request.bin_path);
    };
    const PreparedBoundaryStats prepared = prepare_boundary_stats(request);
    EXPECT_EQ(told, 1) << c.name;
    ASSERT_TRUE(prepared.write().has_value()) << c.name;
    EXPECT_EQ(testing::read_file(request.json_path), r.json) << c.name << ", file taken away";
    EXPECT_EQ(testing::read_file(request.bin_path), testing::read_file(dir / ".boundary_stats.bin"))
        << c.name << ", file taken away";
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
    // The dead tokens spread over the table (7919 is prime to every size here).
    std::vector<TokenCounts> counts(table);
    for (size_t i = 0; i < table; ++i) {
      if (i * 7919 % table >= dead) counts[i].v = {1, 0, 0, 0, 0};
    }
    const std::optional<std::vector<uint32_t>> map = compaction_map(counts);
    ASSERT_EQ(map.has_value(), compacted) << dead << " of " << table;
    if (!compacted) continue;
    uint32_t next = 0;
    for (size_t i = 0; i < table; ++i) EXPECT_EQ((*map)[i], counts[i].all_zero() ? DROPPED_TOKEN : next++) << i;
  }
  FamilyBits bits;
  bits.present() = {1, 5, 200};
  bits.quality(1) = {2, 3};
  FamilyBits want;
  want.present() = {0};
  want.quality(1) = {1, 2};
  EXPECT_EQ(remap_family_bits(bits, {DROPPED_TOKEN, 0, 1, 2, 3, DROPPED_TOKEN}), want);
}

}  // namespace
}  // namespace quorl::boundary_stats
