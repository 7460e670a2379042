// Runs scoped to one agent (`--agent`, with or without `--full`) publish only
// that agent's rows and read only its stores. What they leave behind must not
// hide later changes of the other agents: a removal made after a scoped full
// run reaches the events store like any other, and the sessions a scoped run
// takes out of the published set, or the next run brings back, are named as
// changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "publication_compare.h"
#include "sample_home.h"
#include "store_damage.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

// The agent, session and event count of every event stream, by name.
std::vector<std::string> event_streams(const fs::path& data) {
  return store_rows(data, "SELECT agent, session, n_events FROM event_sessions ORDER BY name");
}

// The session ids of a sessions.jsonl.
std::set<std::string> published_sessions(const fs::path& sessions) {
  std::set<std::string> out;
  std::istringstream lines(read_file(sessions));
  const std::string key = R"({"session":")";
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key)) out.insert(line.substr(key.size(), line.find('"', key.size()) - key.size()));
  return out;
}

std::set<std::string> marker_lines(const fs::path& data) {
  std::set<std::string> out;
  std::istringstream lines(read_file(data / ".changed_sessions"));
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

class ScopedRuns : public SampleHomeTest {
 public:
  EngineRun index(const fs::path& data, std::vector<std::string> args = {}) {
    args.insert(args.begin(), "index");
    EngineRun r = run(args, data);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  }
};

// A removal of one agent's source after a `--full --agent` run of another.
struct Removal {
  std::string name;
  std::string scope;  // the agent of the `--full --agent` run
  std::function<void(const fs::path& home)> remove;
  // Before the first run: a store left empty by the removal would keep its
  // last good rows, so it gets a second conversation.
  std::function<void(const fs::path& home)> prepare = [](const fs::path&) {};
};
void PrintTo(const Removal& r, std::ostream* os) { *os << r.name << " after --full --agent " << r.scope; }

const fs::path KIMI_WORK = ".kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074";
const std::vector<Removal> REMOVALS = {
    {"a claude transcript", "cursor",
     [](const fs::path& home) {
       fs::remove(home / ".claude/projects/-Users-demo-notes-app/7f3c9a12-4b8e-4d21-a6f0-1c2d3e4f5a61.jsonl");
     }},
    {"a codex rollout", "cursor",
     [](const fs::path& home) {
       fs::remove(home / ".codex/sessions/2025/06/02/rollout-2025-06-02T09-14-03-019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18.jsonl");
     }},
    {"a kimi session", "gemini",
     [](const fs::path& home) { fs::remove_all(home / KIMI_WORK / "4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d"); },
     [](const fs::path& home) {
       fs::copy(home / KIMI_WORK / "4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d",
                home / KIMI_WORK / "7d1e5b30-2c4a-4f6e-8a90-1b2c3d4e5f60", fs::copy_options::recursive);
     }},
    {"every message row of the opencode database", "crush",
     [](const fs::path& home) {
       run_sql(home / ".local/share/opencode/opencode.db", "DELETE FROM part; DELETE FROM message;");
     }},
};

class RemovalRuns : public ScopedRuns, public ::testing::WithParamInterface<Removal> {
 protected:
  // After the removal, the next run rebuilds the events published as
  // `before` and publishes what a cold index does; the home is only read.
  void expect_removal_published(const fs::path& data, const std::vector<std::string>& before) {
    GetParam().remove(home_.path());
    const std::string changed = store_fingerprint(home_.path());
    index(data);
    TempDir cold;
    index(cold.path());
    EXPECT_EQ(store_fingerprint(home_.path()), changed);
    EXPECT_NE(event_streams(data), before);
    EXPECT_EQ(publication_differences(data, cold.path()), std::vector<std::string>{});
  }
};

class AfterAScopedFullRun : public RemovalRuns {};

TEST_P(AfterAScopedFullRun, ARemovalReachesTheEventsStore) {
  const Removal& c = GetParam();
  c.prepare(home_.path());
  const std::string pristine = store_fingerprint(home_.path());
  TempDir data;
  index(data.path());
  const std::vector<std::string> before = event_streams(data.path());
  index(data.path(), {"--full", "--agent", c.scope});
  EXPECT_EQ(event_streams(data.path()), before);
  EXPECT_EQ(store_fingerprint(home_.path()), pristine);

  expect_removal_published(data.path(), before);
}

INSTANTIATE_TEST_SUITE_P(Removals, AfterAScopedFullRun, ::testing::ValuesIn(REMOVALS),
                         [](const auto& info) { return case_name(info.param.name); });

// The same after a scoped run that found no parse cache: the cache it saves
// holds its own agents only, so the next run cannot see what the others'
// removals took away unless it rebuilds their events.
class AfterAScopedRunWithoutTheCache : public RemovalRuns {};

TEST_P(AfterAScopedRunWithoutTheCache, ARemovalReachesTheEventsStore) {
  const Removal& c = GetParam();
  c.prepare(home_.path());
  TempDir data;
  index(data.path());
  const std::vector<std::string> before = event_streams(data.path());
  fs::remove(data / ".ingest_cache.bin");
  fs::remove(data / ".ingest_cache.bin.journal");
  index(data.path(), {"--agent", c.scope});

  expect_removal_published(data.path(), before);
}

INSTANTIATE_TEST_SUITE_P(Removals, AfterAScopedRunWithoutTheCache, ::testing::ValuesIn(REMOVALS),
                         [](const auto& info) { return case_name(info.param.name); });

TEST_F(ScopedRuns, SessionsLeavingOrReturningToThePublishedSetAreNamedAsChanged) {
  TempDir data;
  index(data.path());
  const std::set<std::string> all = published_sessions(data / "sessions.jsonl");

  write_bytes(data / ".changed_sessions", "");  // the front end took the marker
  index(data.path(), {"--agent", "pi"});
  const std::set<std::string> pi = published_sessions(data / "sessions.jsonl");
  ASSERT_FALSE(pi.empty());
  ASSERT_LT(pi.size(), all.size());
  std::set<std::string> left;
  for (const std::string& s : all)
    if (!pi.contains(s)) left.insert(s);
  const std::set<std::string> after_scoped = marker_lines(data.path());
  for (const std::string& s : left) EXPECT_TRUE(after_scoped.contains(s)) << s << " left unnamed";

  write_bytes(data / ".changed_sessions", "");
  index(data.path());
  EXPECT_EQ(published_sessions(data / "sessions.jsonl"), all);
  const std::set<std::string> after_plain = marker_lines(data.path());
  for (const std::string& s : left) EXPECT_TRUE(after_plain.contains(s)) << s << " returned unnamed";

  // Nothing entered or left: only the sessions the run always names.
  write_bytes(data / ".changed_sessions", "");
  append_bytes(home_ / ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl",
               R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/Users/demo/blog",)"
               R"("sessionId":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","type":"user","message":{"role":"user",)"
               R"("content":"one more question"},"uuid":"scoped-u","timestamp":"2025-06-01T00:00:00.000Z"})"
               "\n");
  index(data.path());
  const std::set<std::string> after_change = marker_lines(data.path());
  EXPECT_TRUE(after_change.contains("0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"));
  for (const std::string& s : after_change)
    EXPECT_TRUE(s == "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f" || s == "1765450800000" ||
                s == "4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d" || s == "5a7d3b21-demo-sub" ||
                s == "5e0c2a91-4b7d-4f3e-a1c8-92d64e7b0f35")
        << s << " named though unchanged";
}

// What leaves the published files without a witness of what was published
// of the agents a run did not read, after a good run of all.
struct Witnessless {
  std::string name;
  std::function<void(ScopedRuns& t, const fs::path& data)> make;
};
void PrintTo(const Witnessless& w, std::ostream* os) { *os << w.name; }

void lose_cache(const fs::path& data) {
  fs::remove(data / ".ingest_cache.bin");
  fs::remove(data / ".ingest_cache.bin.journal");
}

const std::vector<Witnessless> WITNESSLESS = {
    // Its inventory lists the sources of its own agents only.
    {"a scoped run then the cache lost",
     [](ScopedRuns& t, const fs::path& data) {
       t.index(data, {"--agent", "claude"});
       lose_cache(data);
     }},
    // It had no cache to carry the others' entries over.
    {"the cache lost then a scoped run",
     [](ScopedRuns& t, const fs::path& data) {
       lose_cache(data);
       t.index(data, {"--agent", "claude"});
     }},
    {"an inventory that does not decode and the cache lost",
     [](ScopedRuns&, const fs::path& data) {
       write_bytes(data / ".source_snapshot.bin", "not an inventory");
       lose_cache(data);
     }},
};

class WithoutAWitness : public ScopedRuns, public ::testing::WithParamInterface<Witnessless> {};

// Nothing there proves that nothing of another agent was published: a store
// of it that cannot be read keeps its published events, and the run names it.
TEST_P(WithoutAWitness, AnUnreadableStoreKeepsItsEvents) {
  TempDir data;
  index(data.path());
  GetParam().make(*this, data.path());
  auto opencode_streams = [&] {
    return store_rows(data.path(),
                      "SELECT session, n_events FROM event_sessions WHERE agent = 'opencode' ORDER BY name");
  };
  const std::vector<std::string> streams = opencode_streams();
  ASSERT_FALSE(streams.empty());

  const fs::path db = home_ / ".local/share/opencode/opencode.db";
  const std::string good = read_file(db);
  write_bytes(db, noise(8192));
  EngineRun damaged = run({"index"}, data.path());
  EXPECT_NE(damaged.err.find(db.string()), std::string::npos) << damaged.err;
  EXPECT_EQ(opencode_streams(), streams) << damaged.err;

  write_bytes(db, good);
  index(data.path());
  TempDir cold;
  index(cold.path());
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Inventories, WithoutAWitness, ::testing::ValuesIn(WITNESSLESS),
                         [](const auto& info) { return case_name(info.param.name); });

// A clean run scoped to one agent clears that agent's issues only: another
// agent's unreadable store stays on record through every kind of scoped run,
// the one that publishes, the unchanged one and the full one, until a run
// that reads it whole.
TEST_F(ScopedRuns, ACleanScopedRunKeepsTheOtherAgentsIssuesOnRecord) {
  TempDir data;
  index(data.path());
  const fs::path db = home_ / ".local/share/opencode/opencode.db";
  const std::string good = read_file(db);
  write_bytes(db, noise(8192));
  index(data.path());
  const fs::path record = data / ".source-health.json";
  const std::string on_record = read_file(record);
  ASSERT_NE(on_record.find(db.string()), std::string::npos) << on_record;

  for (const auto& [args, shortcut] : {std::pair{std::vector<std::string>{"--agent", "claude"}, false},
                                       std::pair{std::vector<std::string>{"--agent", "claude"}, true},
                                       std::pair{std::vector<std::string>{"--full", "--agent", "claude"}, false}}) {
    EngineRun r = index(data.path(), args);
    EXPECT_EQ(r.out.find("unchanged since last index") != std::string::npos, shortcut) << r.out;
    EXPECT_EQ(read_file(record), on_record) << args.front() << (shortcut ? ", unchanged" : "");
  }

  write_bytes(db, good);
  index(data.path());
  EXPECT_FALSE(fs::exists(record)) << read_file(record);
}

}  // namespace
}  // namespace quorl::testing
