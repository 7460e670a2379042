/*
 * Checks the two lists drawn from a source snapshot view, the stamps per path and the covered
 * paths, and the test for SQLite side files that separates them. Agents are walked in listing
 * order, and paths are matched by components, so different spellings of one path end up as one
 * item.
 */
#include "ingest_cache/snapshot_view.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorl::ingest_cache {
namespace {

// Only len varies, so it doubles as a label that shows which listing's stamp was kept.
SourceStatStamp stamp(uint64_t len) {
  return SourceStatStamp{.mtime_ns = 1, .len = len, .change_token = ChangeToken::from_metadata(len)};
}

// Stamps and coverage fold paths equal by components into the first listed
// text with the last listed stamp, whether the listing comes in order (one
// pass) or not (sorted first); the out-of-order cases put the disorder after
// an already folded run, where the two ways meet. A view given up to the
// stamps gives the same ones.
TEST(SnapshotViewLists, FoldEqualPathsInOrderOrNot) {
  using Files = std::vector<std::pair<std::string_view, SourceStatStamp>>;
  struct Case {
    std::string_view name;
    std::vector<Files> agents;
    std::vector<std::pair<std::string_view, uint64_t>> stamps;  // (text, stamp) wanted
    std::vector<std::string_view> coverage;
  };
  // In "equal neighbours" three spellings of /r/a/x carry stamps 1, 2 and 3, and the result is the
  // first text with stamp 3. In the component case "-" sorts before "/" as a byte, but the
  // component "a" sorts before "a-b", so /r/a/x comes first.
  for (const Case& c : std::initializer_list<Case>{
           {"in order", {{{"/r/a/x", stamp(1)}, {"/r/a/y", stamp(2)}}}, {{"/r/a/x", 1}, {"/r/a/y", 2}}, {"/r/a/x", "/r/a/y"}},
           {"equal neighbours",
            {{{"/r/a/x", stamp(1)}, {"/r/a//x", stamp(2)}, {"/r/a/./x/", stamp(3)}, {"/r/b", stamp(4)}}},
            {{"/r/a/x", 3}, {"/r/b", 4}},
            {"/r/a/x", "/r/b"}},
           {"component order, not byte order",
            {{{"/r/a-b/x", stamp(1)}, {"/r/a/x", stamp(2)}}},
            {{"/r/a/x", 2}, {"/r/a-b/x", 1}},
            {"/r/a/x", "/r/a-b/x"}},
           {"a later agent repeats a folded path",
            {{{"/r/a", stamp(1)}, {"/r/a/", stamp(2)}, {"/r/c", stamp(3)}}, {{"/r//a", stamp(4)}, {"/r/b", stamp(5)}}},
            {{"/r/a", 4}, {"/r/b", 5}, {"/r/c", 3}},
            {"/r/a", "/r/b", "/r/c"}},
           {"sidecars keep stamps but are no coverage",
            {{{"/o/db", stamp(1)}, {"/o/db-wal", stamp(2)}}, {{"/a/x-journal", stamp(3)}}},
            {{"/a/x-journal", 3}, {"/o/db", 1}, {"/o/db-wal", 2}},
            {"/o/db"}},
           {"the first agent lists nothing",
            {{}, {{"/r/b", stamp(1)}}, {{"/r/a", stamp(2)}, {"/r//b", stamp(3)}}},
            {{"/r/a", 2}, {"/r/b", 3}},
            {"/r/a", "/r/b"}},
           {"nothing", {{}, {}}, {}, {}},
       }) {
    SourceSnapshotView view;
    // The order of the agents is part of the input: the later agent's stamp 4 for /r//a wins over
    // stamps 1 and 2.
    for (const Files& files : c.agents) view.agents.push_back({"a", files, {}, 0, true});
    std::vector<std::pair<std::string_view, uint64_t>> got;
    for (const auto& [path, s] : stat_stamps(view)) got.emplace_back(path, s.len);
    EXPECT_EQ(got, c.stamps) << c.name;
    EXPECT_EQ(listed_paths(view), c.coverage) << c.name;
    got.clear();
    // Passes a temporary copy, so that the stamps are taken from a view that may be consumed.
    for (const auto& [path, s] : stat_stamps(SourceSnapshotView(view))) got.emplace_back(path, s.len);
    EXPECT_EQ(got, c.stamps) << c.name << ", view given up";
  }
}

TEST(SnapshotViewLists, SidecarsAreKnownByTheirFinalName) {
  struct Case {
    std::string_view path;
    bool want;
  };
  // A trailing slash or "." does not hide the final name, but ".." is a component of its own, so
  // /o/db-wal/.. does not match. The suffix needs its hyphen, which /o/wal lacks, and an empty
  // path has no final name.
  for (const Case& c : std::initializer_list<Case>{{"/o/db-wal", true},
                                                   {"/o/db-shm/", true},
                                                   {"/o/db-journal/.", true},
                                                   {"db-wal", true},
                                                   {"/o/db-wal/x", false},
                                                   {"/o/db-wal/..", false},
                                                   {"/o/db", false},
                                                   {"/o/wal", false},
                                                   {"", false}}) {
    EXPECT_EQ(is_sqlite_sidecar(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
