// A source the engine cannot parse, of which nothing was ever published, does
// not stop a run that reads it: the published files prove that publishing
// past it drops no row. Scoped runs (of another agent or of its own, with or
// without --full, with the parse cache lost before or after) read nothing of
// the others and publish nothing new of them, so that proof outlives them;
// a scoped first run publishes nothing of them at all.
// A source whose rows were published still makes a cold run refuse. No run
// changes the home. What the inventory lists of one agent proves nothing of
// another whose source lies in the same directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "json_issues.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* CLINE_TASK = ".cline/data/tasks/1765450800000/api_conversation_history.json";
// A second task, beside the sample's good one.
constexpr const char* NEW_CLINE_TASK = ".cline/data/tasks/1765450900000/api_conversation_history.json";
constexpr const char* OTHER_AGENT = "gemini";

// One step after a good first run; every step but LostCache is a run.
enum class Step { Plain, Full, OtherAgent, Cline, FullOtherAgent, FullCline, LostCache };

std::vector<std::string> args_of(Step step) {
  switch (step) {
    case Step::Full: return {"index", "--full"};
    case Step::OtherAgent: return {"index", "--agent", OTHER_AGENT};
    case Step::Cline: return {"index", "--agent", "cline"};
    case Step::FullOtherAgent: return {"index", "--full", "--agent", OTHER_AGENT};
    case Step::FullCline: return {"index", "--full", "--agent", "cline"};
    default: return {"index"};
  }
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

struct Sequence {
  std::string name;
  std::vector<Step> steps;
  // The data directory's first run: a scoped one publishes nothing of the
  // agents it does not read.
  Step first = Step::Plain;
};
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class ScopedEvidence : public SampleHomeTest, public ::testing::WithParamInterface<Sequence> {
 protected:
  // Runs the step on `data`; the home stays as it was.
  EngineRun step(Step s, const fs::path& data) {
    if (s == Step::LostCache) {
      fs::remove(data / ".ingest_cache.bin");
      fs::remove(data / ".ingest_cache.bin.journal");
      return EngineRun{0, {}, {}};
    }
    const std::string before = store_fingerprint(home_.path());
    EngineRun r = run(args_of(s), data);
    EXPECT_EQ(store_fingerprint(home_.path()), before) << "the engine changed the home";
    return r;
  }

  std::vector<std::string> cold_differences(const fs::path& data) {
    TempDir cold;
    EXPECT_EQ(run({"index"}, cold.path()).status, 0);
    return publication_differences(data, cold.path());
  }
};

class NeverPublished : public ScopedEvidence {};

TEST_P(NeverPublished, TheProofOutlivesScopedRuns) {
  fs::create_directories((home_ / NEW_CLINE_TASK).parent_path());
  write_bytes(home_ / NEW_CLINE_TASK, "{not json\n");
  TempDir data;
  ASSERT_EQ(step(GetParam().first, data.path()).status, 0);
  for (Step s : GetParam().steps) {
    EngineRun r = step(s, data.path());
    ASSERT_EQ(r.status, 0) << joined(args_of(s)) << "\n" << r.err;
  }
  EXPECT_EQ(cold_differences(data.path()), std::vector<std::string>{});

  // Repaired, the task's rows are published as a cold index publishes them,
  // and nothing is left to read again.
  write_bytes(home_ / NEW_CLINE_TASK, read_file(home_ / CLINE_TASK));
  EngineRun repaired = step(Step::Plain, data.path());
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(cold_differences(data.path()), std::vector<std::string>{});
  EngineRun again = step(Step::Plain, data.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("  unchanged since last index ("), std::string::npos) << again.out;
}

using enum Step;
INSTANTIATE_TEST_SUITE_P(
    Sequences, NeverPublished,
    ::testing::Values(Sequence{"other_agent", {OtherAgent, Full, LostCache, Plain}},
                      Sequence{"cline", {Cline, Full, LostCache, Plain}},
                      Sequence{"full_other_agent", {FullOtherAgent, Full, LostCache, Plain}},
                      Sequence{"other_agent_then_lost_cache", {OtherAgent, LostCache, Plain, Full}},
                      Sequence{"lost_cache_then_other_agent", {LostCache, OtherAgent, Full, LostCache, Plain}},
                      Sequence{"lost_cache_then_other_agent_then_plain", {LostCache, OtherAgent, Plain}},
                      Sequence{"several", {OtherAgent, FullCline, Cline, FullOtherAgent, LostCache, Cline, Full}},
                      Sequence{"first_other_agent_then_lost_cache", {LostCache, Plain}, OtherAgent},
                      Sequence{"first_full_other_agent_then_lost_cache", {LostCache, Full}, FullOtherAgent},
                      Sequence{"first_other_agent_then_cline", {LostCache, Cline, OtherAgent, Plain}, OtherAgent}),
    [](const auto& info) { return info.param.name; });

// The same scoped runs (after a first run, or as the first) before the
// sample's task, whose rows were published, becomes unparseable: a run
// without its last good rows refuses, names it and changes nothing published.
class PublishedRows : public ScopedEvidence {};

TEST_P(PublishedRows, StillMakeARunWithoutThemRefuse) {
  TempDir data;
  ASSERT_EQ(step(GetParam().first, data.path()).status, 0);
  for (Step s : GetParam().steps) {
    EngineRun r = step(s, data.path());
    ASSERT_EQ(r.status, 0) << joined(args_of(s)) << "\n" << r.err;
  }
  write_bytes(home_ / CLINE_TASK, "{not json\n");
  const std::string published = published_bytes(data.path());
  for (Step s : {Full, LostCache, Plain}) {
    EngineRun r = step(s, data.path());
    if (s == LostCache) continue;
    EXPECT_EQ(r.status, 1) << joined(args_of(s)) << "\n" << r.err;
    EXPECT_NE(r.err.find((home_ / CLINE_TASK).string()), std::string::npos) << r.err;
    EXPECT_EQ(published_bytes(data.path()), published) << joined(args_of(s));
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, PublishedRows,
                         ::testing::Values(Sequence{"other_agent", {OtherAgent}}, Sequence{"cline", {Cline}},
                                           Sequence{"full_other_agent", {FullOtherAgent}},
                                           Sequence{"lost_cache_then_other_agent", {LostCache, OtherAgent}},
                                           Sequence{"first_other_agent", {Cline}, OtherAgent},
                                           Sequence{"first_full_other_agent", {OtherAgent, Plain}, FullOtherAgent}),
                         [](const auto& info) { return info.param.name; });

// A scoped run after the published inventory was lost records its own
// agent alone: it says nothing of the others' sources, whose rows the
// publication still holds. Without the parse cache, a run that cannot read
// one of them refuses and keeps its rows and events.
TEST_F(SampleHomeTest, AScopedInventoryMadeAfterTheInventoryWasLostSpeaksForItsAgentAlone) {
  TempDir data;
  ASSERT_EQ(run({"index", "--full"}, data.path()).status, 0);
  ASSERT_TRUE(fs::remove(data / ".source_snapshot.bin"));
  ASSERT_EQ(run({"index", "--agent", "claude"}, data.path()).status, 0);
  fs::remove(data / ".ingest_cache.bin");
  fs::remove(data / ".ingest_cache.bin.journal");
  const fs::path db = home_ / ".local/share/opencode/opencode.db";
  write_bytes(db, "not a database, not even its header: the store was overwritten\n");
  const std::string published = published_bytes(data.path());
  const std::vector<std::string> streams =
      store_rows(data.path(), "SELECT name, n_events FROM event_sessions WHERE agent = 'opencode' ORDER BY name");
  ASSERT_FALSE(streams.empty());
  const std::string before = store_fingerprint(home_.path());
  EngineRun r = run({"index"}, data.path());
  EXPECT_EQ(store_fingerprint(home_.path()), before) << "the engine changed the home";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(db.string()), std::string::npos) << r.err;
  EXPECT_EQ(published_bytes(data.path()), published);
  EXPECT_EQ(store_rows(data.path(), "SELECT name, n_events FROM event_sessions WHERE agent = 'opencode' ORDER BY name"),
            streams);
}

// The editor's globalStorage holds cursor's store and cline's tasks, and
// cannot be searched. The published inventory lists cursor's store there
// and nothing of cline's, so a run of cline alone publishes cline's new
// task past it, whether or not the parse cache is lost first. A plain run
// without the cache still refuses: cursor's published rows lie there.
class SharedStoreDirectory : public FreshHomeTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(SharedStoreDirectory, HoldsBackOnlyTheAgentWhosePublishedRowsLieThere) {
  home_.reset();
  Unprivileged as_nobody;
  if (!as_nobody.ready()) return;
  fresh_home();
  TempDir data;
  ASSERT_EQ(index({"index"}, data.path()).status, 0);
  const fs::path shared = home() / ".config/Cursor/User/globalStorage";
  ASSERT_EQ(::chmod(shared.c_str(), 0), 0);
  std::string task = read_file(home() / CLINE_TASK);
  task.replace(task.find("Fix the broken"), 14, "Fix the stale");
  fs::create_directories((home() / NEW_CLINE_TASK).parent_path());
  write_bytes(home() / NEW_CLINE_TASK, task);
  for (Step s : GetParam().steps) {
    if (s == Step::LostCache) {
      fs::remove(data / ".ingest_cache.bin");
      fs::remove(data / ".ingest_cache.bin.journal");
      continue;
    }
    EngineRun r = index(args_of(s), data.path());
    ASSERT_EQ(r.status, 0) << joined(args_of(s)) << "\n" << r.err;
  }
  EXPECT_NE(read_file(data / "messages.jsonl").find("Fix the stale"), std::string::npos);
  std::vector<std::string> issues;
  for_each_issue(read_file(data / ".source-health.json"), [&](const json::View& issue) {
    issues.push_back(issue_agent(issue) + " " + string_member(issue, "path"));
  });
  EXPECT_EQ(issues, std::vector<std::string>{"cline " + shared.string()});

  fs::remove(data / ".ingest_cache.bin");
  fs::remove(data / ".ingest_cache.bin.journal");
  const std::string published = published_bytes(data.path());
  EngineRun plain = index({"index"}, data.path());
  EXPECT_EQ(plain.status, 1) << plain.err;
  EXPECT_NE(plain.err.find("agent cursor: " + shared.string() + " ("), std::string::npos) << plain.err;
  EXPECT_EQ(published_bytes(data.path()), published);

  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  expect_next_run_as_cold(data.path());
}

INSTANTIATE_TEST_SUITE_P(Sequences, SharedStoreDirectory,
                         ::testing::Values(Sequence{"lost_cache_then_cline", {LostCache, Cline}},
                                           Sequence{"lost_cache_then_full_cline", {LostCache, FullCline}},
                                           Sequence{"cline_then_lost_cache_then_cline", {Cline, LostCache, Cline}}),
                         [](const auto& info) { return info.param.name; });
}  // namespace
}  // namespace quorl::testing
