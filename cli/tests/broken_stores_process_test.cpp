// SQLite stores that cannot be read, or that read empty after they gave rows,
// and JSON documents cut short, through the built engine on copies of the
// sample home. Such a store holds back only its own agent: on a first run
// every other agent is published and the store is named on one line, in
// `.source-health.json` and by `stores`, and so on later runs while it stays
// unreadable. After a good run the store keeps its rows, also through a run
// that rebuilds the event publication, and one that reads empty (zero bytes,
// no tables, a directory in its place) is reported as such by `index` and
// `stores` alike. Once repaired, the next run publishes what a cold index of
// the repaired home publishes. The home never changes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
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

constexpr std::string_view EMPTY_AFTER_READ = "source produced no material after previously producing rows";

constexpr const char* BLOG_TRANSCRIPT = ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl";
// One more human turn with its reply for the transcript above.
constexpr const char* APPENDED_TURN =
    R"({"parentUuid":"x1","isSidechain":false,"userType":"external","cwd":"/Users/demo/blog","sessionId":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","version":"2.1.0","type":"user","message":{"role":"user","content":"And a subtitle for it?"},"uuid":"t0000001-5e1f-4c2a-9b7d-0000000a11ce","timestamp":"2025-05-14T08:40:05.000Z"})"
    "\n"
    R"({"parentUuid":"t0000001-5e1f-4c2a-9b7d-0000000a11ce","isSidechain":false,"userType":"external","cwd":"/Users/demo/blog","sessionId":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","version":"2.1.0","type":"assistant","message":{"model":"claude-sonnet-demo","id":"msg_t1","type":"message","role":"assistant","content":[{"type":"text","text":"Sync when you can."}],"stop_reason":"end_turn"},"uuid":"t0000002-5e1f-4c2a-9b7d-0000000a11ce","timestamp":"2025-05-14T08:40:07.000Z"})"
    "\n";

// A second crush store beside the sample's: one session of one turn.
constexpr const char* SECOND_CRUSH_DB = ".local/share/crush/crush.db";
constexpr const char* SECOND_CRUSH_SQL = R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, parent_session_id TEXT, title TEXT NOT NULL DEFAULT '',
                       updated_at INTEGER NOT NULL, created_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
                       parts TEXT NOT NULL DEFAULT '[]', model TEXT, created_at INTEGER NOT NULL);
INSERT INTO sessions (id, updated_at) VALUES ('second-1', 1750000000);
INSERT INTO messages VALUES ('m1', 'second-1', 'user', '[{"type":"text","data":{"text":"Which port is free?"}}]',
                             NULL, 1750000000);
INSERT INTO messages VALUES ('m2', 'second-1', 'assistant', '[{"type":"text","data":{"text":"8081 is."}}]',
                             'demo-model', 1750000001);
)";

// One way to damage a store, applied to the database path.
struct Damage {
  std::string name;
  std::function<void(const fs::path& db, std::optional<StoreLock>& lock)> apply;
};
// A damage is a test parameter as its place in its table below (some tests
// ask which one it is), shown by its name.
void PrintTo(const Damage* damage, std::ostream* os) { *os << damage->name; }

const std::vector<Damage> UNREADABLE = {
    {"random bytes", [](const fs::path& db, auto&) { write_bytes(db, noise(8192)); }},
    {"truncated", [](const fs::path& db, auto&) { write_bytes(db, read_file(db).substr(0, 8192)); }},
    {"hot rollback journal", [](const fs::path& db, auto&) { write_bytes(db.string() + "-journal", noise(512)); }},
    {"locked past the busy wait", [](const fs::path& db, auto& lock) { lock.emplace(db); }},
};

const std::vector<Damage> EMPTIED = {
    {"zero bytes", [](const fs::path& db, auto&) { write_bytes(db, ""); }},
    {"no tables",
     [](const fs::path& db, auto&) {
       write_bytes(db, "");
       run_sql(db, "CREATE TABLE migrations (id INTEGER PRIMARY KEY, applied INTEGER);");
     }},
};

// Something other than a database file where the store should be: a store
// that cannot be read, not one that is gone or empty.
const std::vector<Damage> NOT_A_FILE = {
    {"a directory",
     [](const fs::path& db, auto&) {
       fs::remove(db);
       fs::create_directory(db);
     }},
};
constexpr std::string_view A_DIRECTORY = "the database is a directory, not a file";

// The damages of `table`, as test parameters.
std::vector<const Damage*> each_of(const std::vector<Damage>& table) {
  std::vector<const Damage*> out;
  for (const Damage& damage : table) out.push_back(&damage);
  return out;
}

// Whether `damage` is one of `table`.
bool one_of(const std::vector<Damage>& table, const Damage* damage) {
  return std::ranges::any_of(table, [&](const Damage& d) { return &d == damage; });
}

// The lines of `text` that name `path`.
std::vector<std::string> lines_naming(const std::string& text, const fs::path& path) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text))
    if (line.find(path.string()) != std::string::npos) out.push_back(line);
  return out;
}

// Makes the next run rebuild the event publication from the parse cache, as
// after a run that stopped before its event proofs were written.
void lose_an_event_proof(const fs::path& data) {
  ASSERT_TRUE(fs::remove(data / ".events_complete.claude.json"));
}

// Runs the engine on one home at a time; the home can be replaced by a fresh
// copy of the sample, also after the test switched to another user.
class BrokenStores : public FreshHomeTest {
 protected:
  // Undoes any damage: the store's own bytes back, nothing beside it.
  void repair(const fs::path& db, const std::string& bytes) {
    lock_.reset();
    fs::remove(db.string() + "-journal");
    ::chmod(db.c_str(), 0644);
    fs::remove_all(db);
    write_bytes(db, bytes);
  }

  // `.source-health.json` and `stores` name the store of `agent` at `db`,
  // with `kind` when given, and each of its issues says what happened to its
  // own source.
  void expect_reported(const fs::path& data, const std::string& agent, const fs::path& db,
                       std::string_view kind = {}) const {
    expect_named(data, agent, db, kind);
    const std::string health = read_file(data / ".source-health.json");
    EXPECT_EQ(health.find("source-read-incomplete"), std::string::npos) << health;
  }

  // `.source-health.json` and `stores` name the source of `agent` at `db`,
  // with `kind` when given.
  void expect_named(const fs::path& data, const std::string& agent, const fs::path& db,
                    std::string_view kind = {}) const {
    const std::string health = read_file(data / ".source-health.json");
    EXPECT_NE(health.find(R"("agent":")" + agent + "\""), std::string::npos) << health;
    EXPECT_NE(health.find(db.string()), std::string::npos) << health;
    EngineRun stores = run({"stores"}, data);
    ASSERT_EQ(stores.status, 0) << stores.err;
    const std::string row = stores_row(stores.out, agent);
    EXPECT_NE(row.find(R"("state":"source-unreadable")"), std::string::npos) << row;
    EXPECT_NE(row.find(db.string()), std::string::npos) << row;
    if (!kind.empty()) {
      const std::string issue = R"("kind":")" + std::string(kind) + R"(","path":")" + db.string() + "\"";
      EXPECT_NE(health.find(issue), std::string::npos) << health;
      EXPECT_NE(row.find(issue), std::string::npos) << row;
    }
  }

  // The next run after the repair publishes what a cold index does.
  void expect_recovered(const fs::path& data) const {
    const std::string before = store_fingerprint(home());
    EngineRun repaired = run({"index"}, data);
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(store_fingerprint(home()), before);
    EXPECT_FALSE(fs::exists(data / ".source-health.json")) << read_file(data / ".source-health.json");
    TempDir cold;
    EngineRun cold_run = run({"index"}, cold.path());
    ASSERT_EQ(cold_run.status, 0) << cold_run.err;
    EXPECT_EQ(publication_differences(data, cold.path()), std::vector<std::string>{});
  }

  // A run that rebuilds the event publication, and a plain one after it,
  // while the source of `agent` at `path`, of which nothing was ever
  // published, still cannot be read: nothing of it can be lost, so both
  // publish the rows `want` counts, and the repair names the source once.
  void expect_published_through_an_event_rebuild(const fs::path& data, const std::map<std::string, size_t>& want,
                                                 const std::string& agent, const fs::path& path,
                                                 std::string_view kind = {}) const {
    for (const bool rebuild_events : {true, false}) {
      SCOPED_TRACE(rebuild_events ? "rebuilding the events" : "a plain run after the rebuild");
      if (rebuild_events) lose_an_event_proof(data);
      EngineRun r = run({"index"}, data);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), want);
      if (rebuild_events) {
        EXPECT_EQ(lines_naming(r.out + r.err, path).size(), 1u) << r.out << r.err;
      }
      expect_named(data, agent, path, kind);
    }
  }

  // The first run of a home whose store at `db` cannot be read.
  void expect_first_run_without(const SqliteStore& store, const fs::path& db,
                                const std::map<std::string, size_t>& all, const std::string& original) {
    const std::string before = store_fingerprint(home());
    TempDir data;
    EngineRun first = run({"index"}, data.path());
    ASSERT_EQ(first.status, 0) << first.err;
    std::map<std::string, size_t> want = all;
    want.erase(store.agent);
    EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), want);
    EXPECT_EQ(lines_naming(first.out + first.err, db).size(), 1u) << first.out << first.err;
    expect_reported(data.path(), store.agent, db);
    EXPECT_EQ(store_fingerprint(home()), before);

    // Still unreadable while another agent changes: that change is published.
    append_bytes(home() / BLOG_TRANSCRIPT, APPENDED_TURN);
    const std::string changed = store_fingerprint(home());
    EngineRun second = run({"index"}, data.path());
    ASSERT_EQ(second.status, 0) << second.err;
    ++want["claude"];
    EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), want);
    EXPECT_EQ(lines_naming(second.out + second.err, db).size(), 1u) << second.out << second.err;
    expect_reported(data.path(), store.agent, db);
    EXPECT_EQ(store_fingerprint(home()), changed);

    expect_published_through_an_event_rebuild(data.path(), want, store.agent, db);
    EXPECT_EQ(store_fingerprint(home()), changed);

    repair(db, original);
    expect_recovered(data.path());
  }

  std::optional<StoreLock> lock_;
};

// On a first run, over the sample's three SQLite stores, each damaged in
// every way that leaves it unreadable.
class DamagedOnAFirstRun : public BrokenStores,
                           public ::testing::WithParamInterface<std::tuple<SqliteStore, const Damage*>> {};

TEST_P(DamagedOnAFirstRun, AnUnreadableStoreHoldsBackOnlyItsAgent) {
  const auto& [store, damage] = GetParam();
  const std::map<std::string, size_t>& all = sample_rows_by_agent();
  const fs::path db = home() / store.db;
  const std::string original = read_file(db);
  damage->apply(db, lock_);
  expect_first_run_without(store, db, all, original);
}

INSTANTIATE_TEST_SUITE_P(SqliteStores, DamagedOnAFirstRun,
                         ::testing::Combine(::testing::ValuesIn(SAMPLE_SQLITE_STORES),
                                            ::testing::ValuesIn(each_of(UNREADABLE))),
                         [](const auto& info) {
                           return std::get<0>(info.param).agent + "_" + case_name(std::get<1>(info.param)->name);
                         });

// On a first run, over the sample's three SQLite stores.
class FirstRun : public BrokenStores, public ::testing::WithParamInterface<SqliteStore> {};

// Permissions bind only an unprivileged user: the home is copied as that user.
TEST_P(FirstRun, AStoreWithoutPermissionsHoldsBackOnlyItsAgent) {
  home_.reset();
  QUORL_RUN_UNPRIVILEGED();
  fresh_home();
  const std::map<std::string, size_t>& all = sample_rows_by_agent();
  const fs::path db = home() / GetParam().db;
  const std::string original = read_file(db);
  ASSERT_EQ(::chmod(db.c_str(), 0), 0);
  expect_first_run_without(GetParam(), db, all, original);
}

INSTANTIATE_TEST_SUITE_P(SqliteStores, FirstRun, ::testing::ValuesIn(SAMPLE_SQLITE_STORES),
                         [](const auto& info) { return info.param.agent; });

// A directory below the root of an agent whose store is read whole, which
// its reader has no permission to list. The agent's read then stops short,
// which the run also notes on its store root.
struct Unlisted {
  std::string name;
  std::string agent;
  std::string dir;  // below the home
};
void PrintTo(const Unlisted& u, std::ostream* os) { *os << u.dir; }
const std::vector<Unlisted> UNLISTED = {
    {"kimi_sessions", "kimi", ".kimi/sessions"},
    {"kimi_work_directory", "kimi", ".kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074"},
    {"antigravity_conversation", "antigravity",
     ".gemini/antigravity-cli/brain/5e0c2a91-4b7d-4f3e-a1c8-92d64e7b0f35"},
    {"cline_data", "cline", ".cline/data"},
    {"cline_task", "cline", ".cline/data/tasks/1765450800000"},
};

class UnlistedOnAFirstRun : public BrokenStores, public ::testing::WithParamInterface<Unlisted> {};

// Permissions bind only an unprivileged user: the home is copied as that user.
TEST_P(UnlistedOnAFirstRun, AnUnlistedDirectoryHoldsBackOnlyItsAgent) {
  home_.reset();
  QUORL_RUN_UNPRIVILEGED();
  fresh_home();
  const std::map<std::string, size_t>& all = sample_rows_by_agent();
  const Unlisted& u = GetParam();
  const fs::path dir = home() / u.dir;
  const std::string before = store_fingerprint(home());
  ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
  TempDir data;
  EngineRun first = run({"index"}, data.path());
  ASSERT_EQ(first.status, 0) << first.err;
  std::map<std::string, size_t> want = all;
  want.erase(u.agent);
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), want);
  EXPECT_EQ(lines_naming(first.out + first.err, dir).size(), 1u) << first.out << first.err;
  expect_named(data.path(), u.agent, dir, "permission-denied");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(store_fingerprint(home()), before);

  // Still unlisted while another agent changes: that change is published.
  append_bytes(home() / BLOG_TRANSCRIPT, APPENDED_TURN);
  const std::string changed = store_fingerprint(home());
  ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
  EngineRun second = run({"index"}, data.path());
  ASSERT_EQ(second.status, 0) << second.err;
  ++want["claude"];
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), want);
  EXPECT_EQ(lines_naming(second.out + second.err, dir).size(), 1u) << second.out << second.err;
  expect_named(data.path(), u.agent, dir, "permission-denied");

  expect_published_through_an_event_rebuild(data.path(), want, u.agent, dir, "permission-denied");

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(store_fingerprint(home()), changed);
  expect_recovered(data.path());
}

INSTANTIATE_TEST_SUITE_P(Directories, UnlistedOnAFirstRun, ::testing::ValuesIn(UNLISTED),
                         [](const auto& info) { return info.param.name; });

// The sample's stores, and crush's with a second crush store beside it.
struct Layout {
  SqliteStore store;
  bool second_crush_db = false;
};
void PrintTo(const Layout& layout, std::ostream* os) {
  *os << layout.store.agent << (layout.second_crush_db ? " beside a second store" : "");
}

const std::vector<Layout> LAYOUTS = {{SAMPLE_SQLITE_STORES[0]},
                                     {SAMPLE_SQLITE_STORES[1]},
                                     {SAMPLE_SQLITE_STORES[1], true},
                                     {SAMPLE_SQLITE_STORES[2]}};
std::string layout_name(const Layout& layout) {
  return layout.store.agent + (layout.second_crush_db ? "_beside_another" : "");
}

// Runs on one of the layouts after a good run of it.
class GoodRunOfALayout : public BrokenStores {
 protected:
  virtual const Layout& layout() const = 0;

  void fresh_layout() {
    fresh_home();
    if (layout().second_crush_db) run_sql(home() / SECOND_CRUSH_DB, SECOND_CRUSH_SQL);
  }

  // Runs that rebuild the event publication, and a plain one between them,
  // while the store at `db` cannot be read: each publishes what `good` holds,
  // the store's last good rows among it, and names the store once. A plain
  // run names it only where `plain_reads` says it reads the store again.
  void expect_kept_through_rebuilds(const fs::path& data, const fs::path& good, const fs::path& db,
                                    bool plain_reads) const {
    const std::string before = store_fingerprint(home());
    for (const bool rebuild_events : {true, false, true}) {
      SCOPED_TRACE(rebuild_events ? "rebuilding the events" : "a plain run");
      if (rebuild_events) lose_an_event_proof(data);
      EngineRun r = run({"index"}, data);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(publication_differences(data, good), std::vector<std::string>{});
      if (!rebuild_events && !plain_reads) continue;
      EXPECT_EQ(lines_naming(r.out + r.err, db).size(), 1u) << r.out << r.err;
      // Not recorded as read: later runs read the store again.
      expect_reported(data, layout().store.agent, db);
    }
    EXPECT_EQ(store_fingerprint(home()), before);
  }
};

class AfterAGoodRun : public GoodRunOfALayout, public ::testing::WithParamInterface<Layout> {
 protected:
  const Layout& layout() const override { return GetParam(); }
};

// The same with the store damaged in one way.
class DamagedAfterAGoodRun : public GoodRunOfALayout,
                             public ::testing::WithParamInterface<std::tuple<Layout, const Damage*>> {
 protected:
  const Layout& layout() const override { return std::get<0>(GetParam()); }
  const Damage* damage() const { return std::get<1>(GetParam()); }
};
std::string damaged_layout_name(const ::testing::TestParamInfo<std::tuple<Layout, const Damage*>>& info) {
  return layout_name(std::get<0>(info.param)) + "_" + case_name(std::get<1>(info.param)->name);
}

TEST_P(DamagedAfterAGoodRun, ADamagedStoreKeepsItsRowsAndIsReportedAlike) {
  const bool empties = one_of(EMPTIED, damage());
  const bool not_a_file = one_of(NOT_A_FILE, damage());
  // opencode's database lies below a root that discovery walks, which meets
  // the directory first; the token stores' readers meet it themselves.
  const bool walked = layout().store.agent == "opencode";
  fresh_layout();
  const fs::path db = home() / layout().store.db;
  const std::string original = read_file(db);
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  ASSERT_EQ(rows_by_agent(data / "messages.jsonl").count(layout().store.agent), 1u);

  damage()->apply(db, lock_);
  const std::string before = store_fingerprint(home());
  // The second run retries the guarded store, and keeps its rows again.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt) + " after the damage");
    EngineRun r = run({"index"}, data.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
    const std::vector<std::string> named = lines_naming(r.out + r.err, db);
    ASSERT_EQ(named.size(), 1u) << r.out << r.err;
    if (empties) {
      EXPECT_NE(named[0].find(EMPTY_AFTER_READ), std::string::npos) << named[0];
    }
    if (not_a_file) {
      EXPECT_EQ(named[0], "  ! " + layout().store.agent + (walked ? ": skipping " : ": cannot read ") + db.string() +
                              ": " + std::string(A_DIRECTORY))
          << named[0];
    }
    std::string_view kind = empties ? "source-empty-after-read" : "";
    if (not_a_file) kind = walked ? "unsupported-file-type" : "source-read-failed";
    expect_reported(data.path(), layout().store.agent, db, kind);
  }
  EXPECT_EQ(store_fingerprint(home()), before);

  repair(db, original);
  expect_recovered(data.path());
}

// Damages that change the store's bytes. (A journal or a lock beside
// unchanged bytes leaves an opencode store as it was published: the run has
// nothing to read again.)
std::vector<const Damage*> rewrites() {
  std::vector<const Damage*> out = each_of(EMPTIED);
  out.insert(out.begin(), &UNREADABLE[0]);
  out.push_back(&NOT_A_FILE[0]);
  return out;
}

INSTANTIATE_TEST_SUITE_P(SqliteStores, DamagedAfterAGoodRun,
                         ::testing::Combine(::testing::ValuesIn(LAYOUTS), ::testing::ValuesIn(rewrites())),
                         damaged_layout_name);

// The event publication rebuilt while the store cannot be read.
class UnreadableAfterAGoodRun : public DamagedAfterAGoodRun {};

TEST_P(UnreadableAfterAGoodRun, AnUnreadableStoreKeepsItsRowsThroughAnEventRebuild) {
  fresh_layout();
  const fs::path db = home() / layout().store.db;
  const std::string original = read_file(db);
  TempDir data, good;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  // What the good run published, compared by content only: a copy stands for
  // a second good run.
  fs::copy(data.path(), good.path(), fs::copy_options::recursive);

  damage()->apply(db, lock_);
  // A journal or a lock beside unchanged bytes leaves an opencode store as
  // it was published: a plain run has nothing to read again there.
  const bool bytes_changed = damage() == &UNREADABLE[0] || damage() == &UNREADABLE[1];
  expect_kept_through_rebuilds(data.path(), good.path(), db, bytes_changed || layout().store.agent != "opencode");

  repair(db, original);
  expect_recovered(data.path());
}

INSTANTIATE_TEST_SUITE_P(SqliteStores, UnreadableAfterAGoodRun,
                         ::testing::Combine(::testing::ValuesIn(LAYOUTS), ::testing::ValuesIn(each_of(UNREADABLE))),
                         damaged_layout_name);

// The same for a store its reader has no permission to open: the preflight
// already finds it unreadable.
TEST_P(AfterAGoodRun, AStoreWithoutPermissionsKeepsItsRowsThroughAnEventRebuild) {
  home_.reset();
  QUORL_RUN_UNPRIVILEGED();
  fresh_layout();
  const fs::path db = home() / layout().store.db;
  const std::string original = read_file(db);
  TempDir data, good;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  // What the good run published, compared by content only: a copy stands for
  // a second good run.
  fs::copy(data.path(), good.path(), fs::copy_options::recursive);

  ASSERT_EQ(::chmod(db.c_str(), 0), 0);
  expect_kept_through_rebuilds(data.path(), good.path(), db, true);

  repair(db, original);
  expect_recovered(data.path());
}

INSTANTIATE_TEST_SUITE_P(SqliteStores, AfterAGoodRun, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return layout_name(info.param); });

// A JSON document that an interrupted write left cut short after a good run.
struct CutDocument {
  std::string name;
  std::string agent;
  std::string path;  // below the home
  size_t kept;       // bytes left of its start
  // The agent's rows on a first run over the cut document: what the rest of
  // its store gives (the task list names its task, the settings only name
  // projects); a cut conversation or chat gives none.
  size_t first_run_rows;
};
void PrintTo(const CutDocument& cut, std::ostream* os) { *os << cut.path; }

const std::vector<CutDocument> CUT_DOCUMENTS = {
    {"cline_conversation", "cline", ".cline/data/tasks/1765450800000/api_conversation_history.json", 826, 0},
    {"cline_task_history", "cline", ".cline/data/state/taskHistory.json", 100, 1},
    {"gemini_chat", "gemini", ".gemini/tmp/8f2e41c07b9d3a65/chats/session-2025-09-12T09-14-3c1d9e52.json", 2000, 0},
    {"kimi_settings", "kimi", ".kimi/kimi.json", 100, 3},
};

class CutShort : public BrokenStores, public ::testing::WithParamInterface<CutDocument> {};

TEST_P(CutShort, ADocumentCutShortKeepsItsAgentsRows) {
  const CutDocument& cut = GetParam();
  const fs::path doc = home() / cut.path;
  const std::string original = read_file(doc);
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  std::map<std::string, size_t> others = rows_by_agent(data / "messages.jsonl");
  ASSERT_EQ(others.erase(cut.agent), 1u);

  ASSERT_LT(cut.kept, original.size());
  write_bytes(doc, original.substr(0, cut.kept));
  const std::string before = store_fingerprint(home());
  for (const bool rebuild_events : {false, false, true}) {
    SCOPED_TRACE(rebuild_events ? "rebuilding the events" : "a plain run");
    if (rebuild_events) lose_an_event_proof(data.path());
    EngineRun r = run({"index"}, data.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
    EXPECT_EQ(lines_naming(r.out + r.err, doc).size(), 1u) << r.out << r.err;
  }
  // Without last good rows the other agents are published all the same.
  TempDir cold;
  EngineRun first = run({"index"}, cold.path());
  ASSERT_EQ(first.status, 0) << first.err;
  std::map<std::string, size_t> first_others = rows_by_agent(cold / "messages.jsonl");
  EXPECT_EQ(first_others[cut.agent], cut.first_run_rows);
  first_others.erase(cut.agent);
  EXPECT_EQ(first_others, others);
  EXPECT_EQ(store_fingerprint(home()), before);

  write_bytes(doc, original);
  expect_recovered(data.path());
}

INSTANTIATE_TEST_SUITE_P(Documents, CutShort, ::testing::ValuesIn(CUT_DOCUMENTS),
                         [](const auto& info) { return info.param.name; });

// A cursor store emptied of its conversations, then indexed for cursor alone
// and for every agent: its rows stay through both and through a rebuild of
// the events.
TEST_F(BrokenStores, AnEmptiedCursorStoreKeepsItsRowsThroughAScopedRun) {
  const fs::path db = home() / SAMPLE_SQLITE_STORES[2].db;
  const std::string original = read_file(db);
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  const size_t cursor_rows = rows_by_agent(data / "messages.jsonl")["cursor"];
  ASSERT_GT(cursor_rows, 0u);

  run_sql(db, "DELETE FROM cursorDiskKV;");
  const std::string before = store_fingerprint(home());
  EngineRun scoped = run({"index", "--agent", "cursor"}, data.path());
  ASSERT_EQ(scoped.status, 0) << scoped.err;
  EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), (std::map<std::string, size_t>{{"cursor", cursor_rows}}));
  for (const bool rebuild_events : {false, true}) {
    SCOPED_TRACE(rebuild_events ? "rebuilding the events" : "a plain run");
    if (rebuild_events) lose_an_event_proof(data.path());
    EngineRun r = run({"index"}, data.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
    const std::vector<std::string> named = lines_naming(r.out + r.err, db);
    ASSERT_EQ(named.size(), 1u) << r.out << r.err;
    EXPECT_NE(named[0].find(EMPTY_AFTER_READ), std::string::npos) << named[0];
    expect_reported(data.path(), "cursor", db, "source-empty-after-read");
  }
  EXPECT_EQ(store_fingerprint(home()), before);

  repair(db, original);
  expect_recovered(data.path());
}

// A store reduced to one of its tables, on a first run and after a good one:
// the line that names the store says which of its tables are missing.
struct Reduced {
  size_t store;  // of SAMPLE_SQLITE_STORES
  std::string kept;
  std::vector<std::string> missing;
};
void PrintTo(const Reduced& r, std::ostream* os) { *os << SAMPLE_SQLITE_STORES[r.store].agent << " with " << r.kept; }

class ReducedStore : public BrokenStores, public ::testing::WithParamInterface<Reduced> {
 protected:
  void reduce(const fs::path& db) {
    for (const char* table : {"message", "part", "project", "session", "session_message", "session_v2", "messages",
                              "sessions", "ItemTable", "composerHeaders", "cursorDiskKV"})
      if (table != GetParam().kept) run_sql(db, "DROP TABLE IF EXISTS " + std::string(table) + ";");
  }
  // The one line of `r` that names `db` says what is missing.
  void expect_missing_named(const EngineRun& r, const fs::path& db) {
    const std::vector<std::string> named = lines_naming(r.out + r.err, db);
    ASSERT_EQ(named.size(), 1u) << r.out << r.err;
    const std::vector<std::string>& missing = GetParam().missing;
    std::string list;
    for (const std::string& table : missing) list += (list.empty() ? "" : ", ") + table;
    EXPECT_NE(named[0].find(": missing table" + std::string(missing.size() > 1 ? "s " : " ") + list),
              std::string::npos)
        << named[0];
  }
};

TEST_P(ReducedStore, SaysWhatIsMissing) {
  const SqliteStore& store = SAMPLE_SQLITE_STORES[GetParam().store];
  TempDir plain;
  ASSERT_EQ(run({"index"}, plain.path()).status, 0);
  std::map<std::string, size_t> others = rows_by_agent(plain / "messages.jsonl");
  others.erase(store.agent);

  const fs::path db = home() / store.db;
  const std::string original = read_file(db);
  reduce(db);
  std::string before = store_fingerprint(home());
  TempDir first;
  EngineRun r = run({"index"}, first.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows_by_agent(first / "messages.jsonl"), others);
  expect_missing_named(r, db);
  expect_reported(first.path(), store.agent, db);
  EXPECT_EQ(store_fingerprint(home()), before);

  // After a good run the store keeps its rows, and is named the same way.
  repair(db, original);
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  reduce(db);
  before = store_fingerprint(home());
  r = run({"index"}, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
  expect_missing_named(r, db);
  expect_reported(data.path(), store.agent, db);
  EXPECT_EQ(store_fingerprint(home()), before);

  repair(db, original);
  expect_recovered(data.path());
}

INSTANTIATE_TEST_SUITE_P(SqliteStores, ReducedStore,
                         ::testing::Values(Reduced{0, "session_message", {"session_v2"}},
                                           Reduced{0, "part", {"message", "session"}},
                                           Reduced{1, "sessions", {"messages"}}, Reduced{1, "messages", {"sessions"}},
                                           Reduced{2, "ItemTable", {"cursorDiskKV"}},
                                           Reduced{2, "composerHeaders", {"cursorDiskKV"}}),
                         [](const auto& info) {
                           return SAMPLE_SQLITE_STORES[info.param.store].agent + "_" + info.param.kept;
                         });

// A run that may not publish names the store that stopped it, not the
// unreadable entry of another agent that alone would not have.
TEST_F(BrokenStores, ARefusalNamesTheStoreThatCausedIt) {
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::string published = read_file(data / "messages.jsonl");
  // Without the parse cache there are no last good rows for the published
  // cursor rows that an unreadable store would drop.
  fs::remove(data / ".ingest_cache.bin");
  const fs::path db = home() / SAMPLE_SQLITE_STORES[2].db;
  write_bytes(db, noise(8192));
  const fs::path fifo = home() / ".gemini/antigravity-cli/brain/5e0c2a91-4b7d-4f3e-a1c8-92d64e7b0f35" /
                        ".system_generated/messages/not-a-file.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string before = store_fingerprint(home());

  EngineRun r = run({"index"}, data.path());
  EXPECT_EQ(r.status, 1);
  const std::string error = r.err.substr(std::min(r.err.find("Error: "), r.err.size()));
  EXPECT_NE(error.find("(agent cursor: " + db.string() + " ("), std::string::npos) << r.err;
  EXPECT_EQ(error.find(fifo.string()), std::string::npos) << r.err;
  EXPECT_EQ(read_file(data / "messages.jsonl"), published);
  EXPECT_EQ(store_fingerprint(home()), before);
}

}  // namespace
}  // namespace quorl::testing
