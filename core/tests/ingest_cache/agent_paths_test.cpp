/*
 * Checks a set of agent and path pairs against plain comparisons over the same pairs, then checks
 * the walk over a path's leading parts. The set is filled first, and after that each query is
 * answered twice, by the set and by a linear scan with compare_paths and path_starts_with. The two
 * answers must agree for every agent and probe.
 */
#include "ingest_cache/agent_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fs/path_components.h"

namespace quorl::ingest_cache {
namespace {

TEST(AgentPathSet, AnswersAsComponentComparisonsWould) {
  // Spellings of one path compare equal; a name that only begins like
  // another ("/h/p" and "/h/pq") is another path.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"claude", "/h/p/a.jsonl"}, {"claude", "/h//p/b/"},   {"claude", "/h/pq"}, {"codex", "/h/p"},
      {"pi", "/"},                {"kimi", "./rel/x"},      {"cline", ""},       {"gemini", "/h/./g/../c"},
  };
  const std::vector<std::string> probes = {"",        "/",         "/h",          "/h/p",     "/h/p/",
                                           "/h//p/a.jsonl", "/h/p/a.jsonl/x", "/h/p/b", "/h/p/b/c", "/h/pq",
                                           "/h/pq/r", "/h/pqr",    ".",           "./rel",    "rel/x",
                                           "./rel/x/y", "/h/g/../c", "/h/g/..",   "/x"};
  AgentPathSet set;
  for (const auto& [agent, path] : members) EXPECT_TRUE(set.insert(agent, path)) << agent << " " << path;
  // Both inserts respell a member and are refused with false: without its "." part and trailing
  // slash the first is "/h/p/a.jsonl", and the second is the "/h//p/b/" added above.
  EXPECT_FALSE(set.insert("claude", "/h/p/./a.jsonl/"));
  EXPECT_FALSE(set.insert("claude", "/h/p/b"));

  // "crush" owns no member and "claud" is only the start of "claude", so an agent has to match as
  // a whole name.
  const std::vector<std::string> agents = {"claude", "codex", "pi", "kimi", "cline", "gemini", "crush", "claud"};
  for (const std::string& agent : agents) {
    bool has = false;
    for (const auto& m : members) has |= m.first == agent;
    EXPECT_EQ(set.any_of(agent), has) << agent;
    for (const std::string& probe : probes) {
      bool equal = false, above = false, below = false;
      for (const auto& [a, path] : members) {
        if (a != agent) continue;
        equal |= compare_paths(std::string_view(path), std::string_view(probe)) == 0;
        // The argument order sets the direction: a member that is a prefix of the probe stands at
        // or above it, and a member that has the probe as its prefix lies within it.
        above |= path_starts_with(probe, path);
        below |= path_starts_with(path, probe);
      }
      EXPECT_EQ(set.contains(agent, probe), equal) << agent << " " << probe;
      EXPECT_EQ(set.any_at_or_above(agent, probe), above) << agent << " " << probe;
      EXPECT_EQ(set.any_within(agent, probe), below) << agent << " " << probe;
    }
  }
}

TEST(AgentPathSet, LeadingPathsOfANormalizedPath) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", {""}},
           {"/", {"", "/"}},
           {"/a", {"", "/", "/a"}},
           {"/a/b", {"", "/", "/a", "/a/b"}},
           {"a/b", {"", "a", "a/b"}},
           {"./a", {"", ".", "./a"}},
       }) {
    std::vector<std::string_view> got;
    // The parts must come shortest first, beginning with the empty path.
    for_each_leading_path(c.path, [&](std::string_view p) { got.push_back(p); });
    EXPECT_EQ(got, c.want) << c.path;
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
