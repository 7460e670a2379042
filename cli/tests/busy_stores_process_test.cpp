// Stores found busy at one look of a run: moved by the engine's test seam,
// not by a writer, so that the look is the same every time. Whatever a run
// publishes, its inventory lists, whichever look found another agent's store
// busy and whether the run observed its sources at all: a later run without
// the parse cache takes from the inventory what the publication holds, and a
// source it lists keeps its rows while it cannot be read. The home never
// changes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "claude_turns.h"
#include "engine_run.h"
#include "ingest/source_snapshot.h"
#include "json_issues.h"
#include "published_rows.h"
#include "sample_home.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* SESSION = "busy-0001";
constexpr const char* TRANSCRIPT = ".claude/projects/-home-dev-gen/busy-0001.jsonl";

// The store and the read of it in the run from which it moves: crush and
// cursor are read by the census before the ingest (1), by the ingest (2) and
// by the census of the second observation (3); opencode by the ingest alone,
// once it changed.
struct BusyAt {
  SqliteStore store;
  int from;
  std::string look;
};
void PrintTo(const BusyAt& c, std::ostream* os) { *os << c.store.agent << " " << c.look; }

std::vector<BusyAt> cases() {
  std::vector<BusyAt> out;
  for (const SqliteStore& s : SAMPLE_SQLITE_STORES) {
    if (s.agent == "opencode") {
      out.push_back({s, 1, "read"});
      continue;
    }
    out.push_back({s, 1, "throughout"});
    out.push_back({s, 2, "read"});
    out.push_back({s, 3, "second_observation"});
  }
  return out;
}

class BusyStores : public FreshHomeTest {
 protected:
  // A new claude session, and the store changed where only a change makes
  // the engine read it.
  void add_turn(const SqliteStore* store) {
    fs::create_directories((home() / TRANSCRIPT).parent_path());
    write_bytes(home() / TRANSCRIPT, turn_of(SESSION, 1, 0));
    if (store && store->agent == "opencode") {
      ASSERT_TRUE(set_mtime(home() / store->db, 1'700'000'000));
    }
  }

  // The run published the new session and its inventory lists its
  // transcript; without the parse cache and the transcript unreadable, the
  // next run keeps its row (and refuses, having nothing to serve it from);
  // readable again, the run after publishes what a cold index does.
  void expect_listed_and_kept(const fs::path& data) {
    EXPECT_EQ(rows_by_agent(data / "messages.jsonl")["claude"], sample_rows_by_agent().at("claude") + 1);
    const SnapshotAgentsAndPaths inventory = snapshot_agents_and_paths(read_file(data / ".source_snapshot.bin"));
    EXPECT_TRUE(inventory.paths.contains((home() / TRANSCRIPT).string()))
        << "the inventory does not list the published transcript";

    fs::remove(data / ".ingest_cache.bin");
    fs::remove(data / ".ingest_cache.bin.journal");
    ASSERT_EQ(::chmod((home() / TRANSCRIPT).c_str(), 0), 0);
    EngineRun r = index({"index"}, data);
    EXPECT_NE(r.status, 2) << r.err;
    EXPECT_EQ(rows_by_agent(data / "messages.jsonl")["claude"], sample_rows_by_agent().at("claude") + 1)
        << "a run without the parse cache dropped the row of a transcript it cannot read\n"
        << r.out << r.err;
    ASSERT_EQ(::chmod((home() / TRANSCRIPT).c_str(), 0644), 0);
    expect_next_run_as_cold(data);
  }
};

class BusyAtOneLook : public BusyStores, public ::testing::WithParamInterface<BusyAt> {};

TEST_P(BusyAtOneLook, TheInventoryListsWhatThePublicationHolds) {
  QUORL_RUN_UNPRIVILEGED();
  fresh_home();
  const BusyAt& c = GetParam();
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  add_turn(&c.store);
  const std::string before = store_fingerprint(home());
  EngineRun r = run_on_home({"index"}, home(), data.path(), moving_stores({home() / c.store.db}, c.from));
  EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Found busy by the ingest or before it, the store is named once as busy.
  const std::vector<std::string> lines = warning_lines(r.err);
  if (c.from <= 2) {
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("  ! " + c.store.agent + ": cannot read " + (home() / c.store.db).string() +
                                     ": busy, still being written after "))
        << lines[0];
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{}) << r.err;
  }
  expect_listed_and_kept(data.path());
}

INSTANTIATE_TEST_SUITE_P(Stores, BusyAtOneLook, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.store.agent + "_" + info.param.look; });

// A run with rows on observes no source before its ingest; what it publishes
// its inventory lists all the same.
TEST_F(BusyStores, ARunWithRowsOnListsWhatItPublished) {
  QUORL_RUN_UNPRIVILEGED();
  fresh_home();
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  add_turn(nullptr);
  EngineRun r = index({"index", "--emit-rows"}, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("\"session\":\"") + SESSION + "\""), std::string::npos);
  expect_listed_and_kept(data.path());
}

// A crush store written between the census before the ingest and the
// ingest's own listing, and during neither, beside a second crush store: the
// two listings of it disagree. A full run may refuse, having nothing to keep
// its rows from, and so may an event repair; either names that store by its
// own path with its busy cause, once, in its line, the health record and
// `stores`, and never crush's data directory, where nothing is wrong.
struct WrittenBetween {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> lost = {};  // data directory files gone before the run
};
void PrintTo(const WrittenBetween& c, std::ostream* os) { *os << c.name; }

class CrushWrittenBetweenLooks : public FreshHomeTest, public ::testing::WithParamInterface<WrittenBetween> {};

TEST_P(CrushWrittenBetweenLooks, IsNamedOnceByItsOwnPath) {
  const WrittenBetween& c = GetParam();
  const fs::path global = home() / ".local/share/crush/crush.db", written = home() / ".crush/crush.db";
  fs::create_directories(global.parent_path());
  fs::copy_file(written, global);
  run_sql(global,
          "UPDATE messages SET id = 'g' || id, session_id = 'g' || session_id;"
          "UPDATE sessions SET id = 'g' || id, parent_session_id = 'g' || parent_session_id;");
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  for (const std::string& file : c.lost) fs::remove(data / file);

  const std::string before = store_fingerprint(home());
  EngineRun r = run_on_home(c.args, home(), data.path(), written_stores({written}, 2));
  EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home";
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
  const std::string line = "  ! crush: cannot read " + written.string() + ": ";
  const std::vector<std::string> lines = warning_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  ASSERT_TRUE(lines[0].starts_with(line + "busy, still being written after ")) << lines[0];
  const std::string cause = lines[0].substr(line.size());
  EXPECT_EQ(r.err.find(global.parent_path().string() + " "), std::string::npos) << r.err;

  struct Issue {
    std::string agent, path, reason;
    bool operator==(const Issue&) const = default;
  };
  auto issues_of = [](const std::string& document) {
    std::vector<Issue> out;
    EXPECT_TRUE(for_each_issue(document, [&](const json::View& v) {
      out.push_back({issue_agent(v), string_member(v, "path"), string_member(v, "reason")});
    })) << document;
    return out;
  };
  const std::vector<Issue> want = {{"crush", written.string(), cause}};
  EXPECT_EQ(issues_of(read_file(data / ".source-health.json")), want);
  EngineRun stores = run_on_home({"stores"}, home(), data.path());
  ASSERT_EQ(stores.status, 0) << stores.err;
  EXPECT_EQ(issues_of(stores.out), want) << stores.out;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CrushWrittenBetweenLooks,
    ::testing::Values(WrittenBetween{"full_scoped", {"index", "--full", "--agent", "crush"}},
                      WrittenBetween{"event_repair", {"index"}, {".events_complete.crush.json"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorl::testing
