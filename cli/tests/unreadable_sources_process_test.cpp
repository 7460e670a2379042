// One rule for a source the engine cannot stat, list, open or parse, through
// the built engine on copies of the sample home: it never removes a published
// row. Where its last good rows exist they are served and the run publishes;
// where the published files prove nothing of it was ever published the run
// publishes past it; otherwise the run refuses, names the source and changes
// nothing published, event proofs included. A run scoped to one agent
// touches no other agent's proof. The rule holds for every kind of run and
// any number of damaged stores, and each row ends, once the damage is
// undone, in what a cold index of the home publishes, and then in a run that
// finds nothing changed. No run changes the home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "ingest/source_snapshot.h"
#include "publication_compare.h"
#include "published_rows.h"
#include "sample_home.h"
#include "store_damage.h"
#include "support/sqlite_fixture.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* BLOG_TRANSCRIPT = ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl";
// A new session of another project: one human turn with its reply.
constexpr const char* NEW_TRANSCRIPT = ".claude/projects/-Users-demo-notes-app/5d1e2f30-7a8b-4c9d-8e0f-112233445566.jsonl";
constexpr const char* NEW_SESSION =
    R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/Users/demo/notes-app","sessionId":"5d1e2f30-7a8b-4c9d-8e0f-112233445566","version":"2.1.0","type":"user","message":{"role":"user","content":"Which port does the dev server use?"},"uuid":"u0000001-5e1f-4c2a-9b7d-0000000a11ce","timestamp":"2025-05-15T08:40:05.000Z"})"
    "\n"
    R"({"parentUuid":"u0000001-5e1f-4c2a-9b7d-0000000a11ce","isSidechain":false,"userType":"external","cwd":"/Users/demo/notes-app","sessionId":"5d1e2f30-7a8b-4c9d-8e0f-112233445566","version":"2.1.0","type":"assistant","message":{"model":"claude-sonnet-demo","id":"msg_u1","type":"message","role":"assistant","content":[{"type":"text","text":"Port 5173."}],"stop_reason":"end_turn"},"uuid":"u0000002-5e1f-4c2a-9b7d-0000000a11ce","timestamp":"2025-05-15T08:40:07.000Z"})"
    "\n";

constexpr const char* OPENCODE_DB = ".local/share/opencode/opencode.db";
constexpr const char* CRUSH_DB = ".crush/crush.db";
constexpr const char* CURSOR_DB = ".config/Cursor/User/globalStorage/state.vscdb";
constexpr const char* CLINE_TASK = ".cline/data/tasks/1765450800000/api_conversation_history.json";
constexpr const char* CLINE_HISTORY = ".cline/data/state/taskHistory.json";
constexpr const char* KIMI_SETTINGS = ".kimi/kimi.json";
// Where the sample has no crush store.
constexpr const char* NEW_CRUSH_DB = ".local/share/crush/crush.db";

// One damaged source: whose it is, the path a refusal names, and what is done
// to it. The path is saved before the damage and put back by the repair.
struct Damage {
  std::string agent;
  std::string path;  // below the home
  std::function<void(const fs::path& at, std::optional<StoreLock>& lock)> apply;
  bool needs_permissions = false;  // binds only an unprivileged user
};

Damage not_json(std::string agent, std::string path) {
  return {std::move(agent), std::move(path), [](const fs::path& at, auto&) { write_bytes(at, "{not json"); }};
}
Damage cut_short(std::string agent, std::string path) {
  return {std::move(agent), std::move(path),
          [](const fs::path& at, auto&) { write_bytes(at, read_file(at).substr(0, read_file(at).size() / 2)); }};
}
Damage random_bytes(std::string agent, std::string path) {
  return {std::move(agent), std::move(path), [](const fs::path& at, auto&) {
            fs::create_directories(at.parent_path());
            write_bytes(at, noise(8192));
          }};
}
Damage truncated(std::string agent, std::string path) {
  return {std::move(agent), std::move(path),
          [](const fs::path& at, auto&) { write_bytes(at, read_file(at).substr(0, 4096)); }};
}
Damage no_permissions(std::string agent, std::string path) {
  return {std::move(agent), std::move(path), [](const fs::path& at, auto&) { ASSERT_EQ(::chmod(at.c_str(), 0), 0); },
          true};
}
const Damage OPENCODE_WRONG_TYPES = {"opencode", OPENCODE_DB, [](const fs::path& at, auto&) {
                                      run_sql(at,
                                              "UPDATE part SET data = 'x', time_created = 'x';"
                                              "UPDATE message SET data = 'x', time_created = 'x';"
                                              "UPDATE session SET time_created = 'x';");
                                    }};
const Damage CRUSH_LOCKED = {"crush", CRUSH_DB, [](const fs::path& at, auto& lock) { lock.emplace(at); }};
const Damage CURSOR_EMPTIED = {"cursor", CURSOR_DB, [](const fs::path& at, auto&) { write_bytes(at, ""); }};

// The run made while the damage stands, after a good run or as the first.
enum class Run {
  First,
  Plain,
  OwnAgent,
  OtherAgent,
  Full,
  FullOwnAgent,
  FullOtherAgent,
  LostCache,
  LostCacheOwnAgent,
  EventRepair
};

// What that run must do. Published: exit 0, every other agent's rows as the
// undamaged home gives them. Kept: the same, and the damaged agents keep the
// rows they had. Refused: exit 1, the damaged source named, nothing
// published changed.
enum class Want { Published, Kept, Refused };

struct Row {
  std::string name;
  std::vector<Damage> damages;
  Run run;
  Want want;
  // Done to the home before anything is indexed: the stores of which, once
  // damaged, nothing was ever published.
  std::vector<std::string> absent_before = {};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<std::string> args_of(Run run, const std::string& own) {
  switch (run) {
    case Run::OwnAgent:
    case Run::LostCacheOwnAgent: return {"index", "--agent", own};
    case Run::OtherAgent: return {"index", "--agent", "claude"};
    case Run::Full: return {"index", "--full"};
    case Run::FullOwnAgent: return {"index", "--full", "--agent", own};
    case Run::FullOtherAgent: return {"index", "--full", "--agent", "claude"};
    default: return {"index"};
  }
}

class UnreadableSources : public FreshHomeTest, public ::testing::WithParamInterface<Row> {
 protected:
  // Every agent's rows of a cold index of the home as it is.
  std::map<std::string, size_t> cold_rows() const {
    TempDir cold;
    EXPECT_EQ(run({"index"}, cold.path()).status, 0);
    return rows_by_agent(cold / "messages.jsonl");
  }

  struct Saved {
    fs::path at;
    bool existed = false;
    std::optional<std::string> bytes;  // a file's
    fs::perms perms{};
  };
  std::vector<Saved> saved_;
  std::optional<StoreLock> lock_;
};

TEST_P(UnreadableSources, PublishKeepOrRefuseAsTheRuleSays) {
  const Row& row = GetParam();
  // Permissions bind only an unprivileged user: the home is copied as that
  // user, who stays until the test ends.
  std::optional<Unprivileged> as_nobody;
  if (std::ranges::any_of(row.damages, [](const Damage& d) { return d.needs_permissions; })) {
    home_.reset();
    as_nobody.emplace();
    if (!as_nobody->ready()) return;
    fresh_home();
  }
  // Put back by the repair: a store that works.
  std::map<fs::path, std::string> removed;
  for (const std::string& rel : row.absent_before) {
    removed[home() / rel] = read_file(home() / rel);
    fs::remove(home() / rel);
  }
  std::set<std::string> damaged;
  for (const Damage& d : row.damages) damaged.insert(d.agent);
  const std::map<std::string, size_t> all = cold_rows();

  TempDir data;
  if (row.run != Run::First) {
    ASSERT_EQ(index({"index"}, data.path()).status, 0);
  }
  const std::map<std::string, size_t> before = rows_by_agent(data / "messages.jsonl");

  for (const Damage& d : row.damages) {
    const fs::path at = home() / d.path;
    std::error_code ec;
    Saved s{at, fs::exists(at), std::nullopt, fs::status(at, ec).permissions()};
    if (fs::is_regular_file(at)) s.bytes = read_file(at);
    saved_.push_back(s);
    d.apply(at, lock_);
  }
  if (row.run == Run::LostCache || row.run == Run::LostCacheOwnAgent) {
    fs::remove(data / ".ingest_cache.bin");
    fs::remove(data / ".ingest_cache.bin.journal");
  }
  if (row.run == Run::EventRepair) {
    ASSERT_TRUE(fs::remove(data / ".events_complete.claude.json"));
  }

  const std::string published = published_bytes(data.path());
  std::map<std::string, std::string> proofs = event_proofs(data.path());
  const std::vector<std::string> args = args_of(row.run, row.damages.front().agent);
  EngineRun damaged_run = index(args, data.path());
  if (row.want == Want::Refused) {
    EXPECT_EQ(damaged_run.status, 1) << damaged_run.err;
    EXPECT_NE(damaged_run.err.find((home() / row.damages.front().path).string()), std::string::npos)
        << damaged_run.err;
    EXPECT_EQ(published_bytes(data.path()), published);
    EXPECT_EQ(event_proofs(data.path()), proofs);
  } else {
    if (args.size() > 2 && args[args.size() - 2] == "--agent") {
      std::map<std::string, std::string> others = event_proofs(data.path());
      const std::string own = ".events_complete." + args.back() + ".json";
      proofs.erase(own);
      others.erase(own);
      EXPECT_EQ(others, proofs) << "a run for " << args.back() << " changed another agent's event proof";
    }
    ASSERT_EQ(damaged_run.status, 0) << damaged_run.err;
    // Still damaged while another agent changes: every run publishes that
    // change, and the damaged agents keep what they had.
    write_bytes(home() / NEW_TRANSCRIPT, NEW_SESSION);
    for (int i = 0; i < 2; ++i) {
      EngineRun later = index({"index"}, data.path());
      ASSERT_EQ(later.status, 0) << later.err;
      std::map<std::string, size_t> got = rows_by_agent(data / "messages.jsonl");
      EXPECT_NE(read_file(data / "sessions.jsonl").find("5d1e2f30-7a8b-4c9d-8e0f-112233445566"), std::string::npos)
          << "run " << i;
      for (const auto& [agent, n] : all) {
        const size_t added = agent == "claude" ? 1 : 0;
        if (!damaged.contains(agent)) {
          EXPECT_EQ(got[agent], n + added) << agent << ", run " << i;
        } else if (row.want == Want::Kept) {
          EXPECT_EQ(got[agent], (before.contains(agent) ? before.at(agent) : 0) + added) << agent << ", run " << i;
        }
      }
    }
  }

  // Undone, the next run publishes what a cold index of the home does.
  lock_.reset();
  for (const Saved& s : saved_) {
    if (s.existed) fs::permissions(s.at, s.perms);
    if (s.existed && !s.bytes) continue;  // a directory
    fs::remove_all(s.at);
    if (!s.bytes) continue;
    write_bytes(s.at, *s.bytes);
    fs::permissions(s.at, s.perms);
  }
  for (const auto& [at, bytes] : removed) write_bytes(at, bytes);
  EngineRun repaired = index({"index"}, data.path());
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_FALSE(fs::exists(data / ".source-health.json")) << read_file(data / ".source-health.json");
  TempDir cold;
  ASSERT_EQ(run({"index"}, cold.path()).status, 0);
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
  EngineRun again = index({"index"}, data.path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("unchanged since last index"), std::string::npos) << again.out << again.err;
}

const Damage OPENCODE_NOISE = random_bytes("opencode", OPENCODE_DB);
const Damage CLINE_TASK_NOT_JSON = not_json("cline", CLINE_TASK);
const Damage BLOG_UNLISTED = no_permissions("claude", ".claude/projects/-Users-demo-blog");

INSTANTIATE_TEST_SUITE_P(
    Rule, UnreadableSources,
    ::testing::Values(
        // A first run: nothing was ever published.
        Row{"first_run_cline_task_not_json", {CLINE_TASK_NOT_JSON}, Run::First, Want::Published},
        Row{"first_run_cline_history_not_json", {not_json("cline", CLINE_HISTORY)}, Run::First, Want::Published},
        Row{"first_run_opencode_wrong_value_types", {OPENCODE_WRONG_TYPES}, Run::First, Want::Published},
        Row{"first_run_opencode_and_crush_truncated", {OPENCODE_NOISE, truncated("crush", CRUSH_DB)}, Run::First,
            Want::Published},
        Row{"first_run_opencode_and_cline_task", {OPENCODE_NOISE, CLINE_TASK_NOT_JSON}, Run::First, Want::Published},
        Row{"first_run_opencode_and_kimi_settings", {OPENCODE_NOISE, not_json("kimi", KIMI_SETTINGS)}, Run::First,
            Want::Published},
        Row{"first_run_unlisted_claude_project", {BLOG_UNLISTED}, Run::First, Want::Published},
        Row{"first_run_unlisted_crush_root", {no_permissions("crush", ".crush")}, Run::First, Want::Published},
        // After a good run: the last good rows stand in.
        Row{"cline_task_not_json", {CLINE_TASK_NOT_JSON}, Run::Plain, Want::Kept},
        Row{"kimi_settings_cut_short", {cut_short("kimi", KIMI_SETTINGS)}, Run::Plain, Want::Kept},
        Row{"opencode_wrong_value_types", {OPENCODE_WRONG_TYPES}, Run::Plain, Want::Kept},
        Row{"crush_locked", {CRUSH_LOCKED}, Run::Plain, Want::Kept},
        Row{"cursor_emptied", {CURSOR_EMPTIED}, Run::Plain, Want::Kept},
        Row{"two_stores", {OPENCODE_NOISE, truncated("crush", CRUSH_DB)}, Run::Plain, Want::Kept},
        Row{"unreadable_claude_transcript", {no_permissions("claude", BLOG_TRANSCRIPT)}, Run::Plain, Want::Kept},
        Row{"unlisted_crush_root", {no_permissions("crush", ".crush")}, Run::Plain, Want::Kept},
        Row{"unlisted_opencode_root", {no_permissions("opencode", ".local/share/opencode")}, Run::Plain, Want::Kept},
        Row{"unlisted_claude_project_event_repair", {BLOG_UNLISTED}, Run::EventRepair, Want::Kept},
        Row{"unlisted_cline_task_event_repair", {no_permissions("cline", ".cline/data/tasks/1765450800000")},
            Run::EventRepair, Want::Kept},
        Row{"unlisted_claude_project_full", {BLOG_UNLISTED}, Run::Full, Want::Kept},
        Row{"opencode_own_agent", {OPENCODE_NOISE}, Run::OwnAgent, Want::Kept},
        Row{"opencode_other_agent", {OPENCODE_NOISE}, Run::OtherAgent, Want::Kept},
        Row{"opencode_full_other_agent", {OPENCODE_NOISE}, Run::FullOtherAgent, Want::Kept},
        Row{"opencode_event_repair", {OPENCODE_NOISE}, Run::EventRepair, Want::Kept},
        // Rows were published and nothing can stand in for them.
        Row{"opencode_full", {OPENCODE_NOISE}, Run::Full, Want::Refused},
        Row{"opencode_full_own_agent", {OPENCODE_NOISE}, Run::FullOwnAgent, Want::Refused},
        Row{"opencode_lost_cache", {OPENCODE_NOISE}, Run::LostCache, Want::Refused},
        Row{"cline_task_cut_short_lost_cache_own_agent", {cut_short("cline", CLINE_TASK)}, Run::LostCacheOwnAgent,
            Want::Refused},
        Row{"crush_full", {truncated("crush", CRUSH_DB)}, Run::Full, Want::Refused},
        // A store that appears damaged where none was: nothing of it was
        // ever published, whatever the run.
        Row{"new_crush_store", {random_bytes("crush", NEW_CRUSH_DB)}, Run::Plain, Want::Published},
        Row{"new_crush_store_full", {random_bytes("crush", NEW_CRUSH_DB)}, Run::Full, Want::Published},
        Row{"new_crush_store_lost_cache", {random_bytes("crush", NEW_CRUSH_DB)}, Run::LostCache, Want::Published},
        Row{"new_opencode_store_full", {OPENCODE_NOISE}, Run::Full, Want::Published, {OPENCODE_DB}},
        Row{"new_cursor_store_lost_cache", {random_bytes("cursor", CURSOR_DB)}, Run::LostCache, Want::Published,
            {CURSOR_DB}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorl::testing

namespace quorl::testing {
namespace {

// One of an agent's store roots, deleted while another stays.
struct DeletedRoot {
  std::string name;
  std::string agent;
  std::string root;  // below the home
};
void PrintTo(const DeletedRoot& d, std::ostream* os) { *os << d.name; }

class DeletedRoots : public SampleHomeTest, public ::testing::WithParamInterface<DeletedRoot> {};

// Not found twice, as opposed to unreadable, a root is gone: its rows go as a
// deleted file's do, and the run after that finds nothing changed.
TEST_P(DeletedRoots, AreDroppedAfterTwoRunsAndTheNextRunIsUnchanged) {
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::map<std::string, size_t> before = rows_by_agent(data / "messages.jsonl");
  fs::remove_all(home_ / GetParam().root);
  const std::string home = store_fingerprint(home_.path());

  EngineRun first = run({"index"}, data.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), before) << "one observation proves nothing";
  EngineRun second = run({"index"}, data.path());
  ASSERT_EQ(second.status, 0) << second.err;
  EngineRun third = run({"index"}, data.path());
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("unchanged since last index"), std::string::npos) << third.out;
  EXPECT_EQ(store_fingerprint(home_.path()), home);

  TempDir cold;
  ASSERT_EQ(run({"index"}, cold.path()).status, 0);
  EXPECT_LT(rows_by_agent(data / "messages.jsonl")[GetParam().agent], before.at(GetParam().agent));
  EXPECT_EQ(publication_differences(data.path(), cold.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data / ".source-health.json")) << read_file(data / ".source-health.json");
}

INSTANTIATE_TEST_SUITE_P(Roots, DeletedRoots,
                         ::testing::Values(DeletedRoot{"pi_variant", "pi", ".omp"},
                                           DeletedRoot{"kimi_sessions", "kimi", ".kimi/sessions"},
                                           DeletedRoot{"cline_tasks", "cline", ".cline/data/tasks"}),
                         [](const auto& info) { return info.param.name; });

// One root of an agent gone does not explain what another root no longer
// holds: a cline store whose task reads empty keeps its rows, as it does
// with every root there, while the store of the editor's extension is gone.
TEST(GoneRoot, LeavesTheEmptiedStoreOfAnotherRootItsRows) {
  TempDir home, data;
  copy_sample_home(home.path());
  const fs::path extension = home / ".config/Code/User/globalStorage/saoudrizwan.claude-dev";
  fs::create_directories(extension / "tasks");
  fs::copy(home / ".cline/data/tasks/1765450800000", extension / "tasks/1765450900000");
  write_file(extension / "state/taskHistory.json", R"([{"id":"1765450900000","ts":1765450900000}])");
  auto index = [&] {
    EngineRun r = run_on_home({"index"}, home.path(), data.path());
    EXPECT_EQ(r.status, 0) << r.err;
  };
  index();
  fs::remove_all(home / ".config/Code");
  index();
  index();
  const std::map<std::string, size_t> before = rows_by_agent(data / "messages.jsonl");
  ASSERT_EQ(before.at("cline"), 1u);

  write_bytes(home / CLINE_TASK, "[]");
  index();
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), before);
}

}  // namespace
}  // namespace quorl::testing

namespace quorl::testing {
namespace {

// A run that reads the opencode store in part again.
struct PartialRun {
  std::string name;
  std::vector<std::string> args;
  bool event_repair = false;  // the opencode event proof lost first
};
void PrintTo(const PartialRun& r, std::ostream* os) { *os << r.name; }

class PartialReads : public FreshHomeTest, public ::testing::WithParamInterface<PartialRun> {};

// The agent, session and event count of each opencode event stream.
std::vector<std::string> opencode_streams(const fs::path& data) {
  return store_rows(data, "SELECT agent, session, n_events FROM event_sessions WHERE agent = 'opencode' ORDER BY name");
}

// A store that reads in part publishes what it gives. A later partial read
// that gives less keeps what the earlier one published, rows and events:
// only a read of the whole store may drop a session, and that read publishes
// what a cold index does.
TEST_P(PartialReads, KeepWhatAnEarlierPartialReadPublishedUntilAWholeRead) {
  const PartialRun& c = GetParam();
  const fs::path db = home() / OPENCODE_DB;
  TempDir saved;
  fs::copy_file(db, saved / "opencode.db");
  run_sql(db, "UPDATE part SET data = 'x' WHERE id = 'prt_07';");
  TempDir data;
  EngineRun partial = run({"index"}, data.path());
  ASSERT_EQ(partial.status, 0) << partial.err;
  const std::set<std::string> published = ids_by_agent(data.path())["opencode"];
  const std::vector<std::string> streams = opencode_streams(data.path());
  ASSERT_NE(read_file(data / "sessions.jsonl").find("ses_demo_child"), std::string::npos);

  run_sql(db, "DELETE FROM part WHERE session_id = 'ses_demo_child';"
              "DELETE FROM message WHERE session_id = 'ses_demo_child';");
  if (c.event_repair) {
    ASSERT_TRUE(fs::remove(data / ".events_complete.opencode.json"));
  }
  const std::string before = store_fingerprint(home());
  EngineRun shrunk = run(c.args, data.path());
  ASSERT_EQ(shrunk.status, 0) << shrunk.err;
  EXPECT_EQ(ids_by_agent(data.path())["opencode"], published);
  EXPECT_EQ(opencode_streams(data.path()), streams);
  EXPECT_EQ(store_fingerprint(home()), before);

  run_sql(db, "ATTACH " + sql_quote((saved / "opencode.db").string()) +
                  " AS saved; UPDATE part SET data = (SELECT data FROM saved.part WHERE id = 'prt_07') "
                  "WHERE id = 'prt_07'; DETACH saved;");
  expect_next_run_as_cold(data.path());
}

// What a first read in part published, the inventory lists: without the
// parse cache, a run that cannot read the store keeps its rows.
TEST_F(PartialReads, AFirstReadInPartIsListedWithTheRowsItGave) {
  QUORL_RUN_UNPRIVILEGED();
  fresh_home();
  const fs::path db = home() / OPENCODE_DB;
  run_sql(db, "UPDATE part SET data = 'x' WHERE id = 'prt_07';");
  TempDir data;
  EngineRun partial = index({"index"}, data.path());
  ASSERT_EQ(partial.status, 0) << partial.err;
  const std::set<std::string> published = ids_by_agent(data.path())["opencode"];
  ASSERT_FALSE(published.empty());
  EXPECT_TRUE(snapshot_agents_and_paths(read_file(data / ".source_snapshot.bin")).paths.contains(db.string()));

  fs::remove(data / ".ingest_cache.bin");
  fs::remove(data / ".ingest_cache.bin.journal");
  ASSERT_EQ(::chmod(db.c_str(), 0), 0);
  EngineRun unreadable = index({"index"}, data.path());
  EXPECT_NE(unreadable.status, 2) << unreadable.err;
  EXPECT_EQ(ids_by_agent(data.path())["opencode"], published) << unreadable.out << unreadable.err;
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, PartialReads,
                         ::testing::Values(PartialRun{"plain", {"index"}},
                                           PartialRun{"own_agent", {"index", "--agent", "opencode"}},
                                           PartialRun{"event_repair", {"index"}, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorl::testing

namespace quorl::testing {
namespace {

// A change made while both the parse cache and an event proof are lost.
struct LostWitnesses {
  std::string name;
  std::function<void(const fs::path& home)> change;
  bool refused;  // the event recovery waits for a second observation
};
void PrintTo(const LostWitnesses& c, std::ostream* os) { *os << c.name; }

class EventRecoveryWithoutTheCache : public FreshHomeTest, public ::testing::WithParamInterface<LostWitnesses> {};

// Without the cache only a source gone since the last observation is at
// stake, which a second observation must confirm: the event recovery refuses
// for it alone. A changed source and one that cannot be read are weighed by
// the rule like in any other run. Either way the next run publishes what a
// cold index does.
TEST_P(EventRecoveryWithoutTheCache, RefusesOnlyForASourceThatVanished) {
  const LostWitnesses& c = GetParam();
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  c.change(home());
  fs::remove(data / ".ingest_cache.bin");
  fs::remove(data / ".ingest_cache.bin.journal");
  ASSERT_TRUE(fs::remove(data / ".events_complete.claude.json"));
  const std::string published = published_bytes(data.path());
  const std::string before = store_fingerprint(home());
  EngineRun r = run({"index"}, data.path());
  EXPECT_EQ(store_fingerprint(home()), before);
  if (c.refused) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ingest recovery needs a valid parse cache (missing cache file)"), std::string::npos) << r.err;
    EXPECT_EQ(published_bytes(data.path()), published);
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
  }
  fs::remove_all(home() / NEW_CRUSH_DB);
  expect_next_run_as_cold(data.path());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, EventRecoveryWithoutTheCache,
    ::testing::Values(
        LostWitnesses{"a_new_session", [](const fs::path& home) { write_bytes(home / NEW_TRANSCRIPT, NEW_SESSION); },
                      false},
        LostWitnesses{"a_new_store_that_cannot_be_read",
                      [](const fs::path& home) {
                        fs::create_directories((home / NEW_CRUSH_DB).parent_path());
                        write_bytes(home / NEW_CRUSH_DB, noise(8192));
                      },
                      false},
        LostWitnesses{"a_deleted_transcript", [](const fs::path& home) { fs::remove(home / BLOG_TRANSCRIPT); },
                      true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorl::testing
