// Sources whose content cannot be used, or that cannot be opened, through the
// built engine on copies of the sample home: each is named exactly once in
// every place a person or the front end looks, with its path and one cause:
// one line of `index`, one `.source-health.json` issue, one issue of
// `stores` and of `stores --paths`. Its agent keeps the rows a good run
// published; once repaired, the next run publishes what a cold index does.
// The home never changes.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "claude_turns.h"
#include "engine_run.h"
#include "home_fingerprint.h"
#include "json/reader.h"
#include "json_issues.h"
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

// One issue as a record or a listing gives it.
struct Issue {
  std::string agent, kind, path, reason;
  bool operator==(const Issue&) const = default;
};

// The issues of `document` naming `path`, anywhere in it.
std::vector<Issue> issues_naming(const std::string& document, const fs::path& path) {
  std::vector<Issue> out;
  EXPECT_TRUE(for_each_issue(document, [&](const json::View& v) {
    if (string_member(v, "path") == path.string())
      out.push_back({issue_agent(v), string_member(v, "kind"), string_member(v, "path"), string_member(v, "reason")});
  })) << document;
  return out;
}

// One source made unusable: what `index` says of it, and what its agent
// publishes.
struct Unusable {
  std::string name;
  std::string agent;
  std::string path;  // the source, below the home
  std::function<void(const fs::path& source)> damage;
  std::string said;  // the line after "  ! {agent}: ", up to the path
  std::string cause;
  // The agent's rows a first run publishes; after a good run it keeps all.
  size_t first_run_rows;
};
void PrintTo(const Unusable& c, std::ostream* os) { *os << c.name; }


constexpr const char* NOT_JSON = "key must be a string at line 1 column 2";
constexpr const char* CURSOR_DB = ".config/Cursor/User/globalStorage/state.vscdb";
constexpr const char* CURSOR_CONVERSATION = "conversation 3b1f6c2e-9a47-4d58-b0e3-71c2d8f4a6e9: ";
constexpr const char* OPENCODE_DB = ".local/share/opencode/opencode.db";

// Replaces the file's bytes.
std::function<void(const fs::path&)> bytes(std::string text) {
  return [text](const fs::path& p) { write_bytes(p, text); };
}
// Runs `statements` on the database.
std::function<void(const fs::path&)> sql(std::string statements) {
  return [statements](const fs::path& p) { run_sql(p, statements); };
}

const std::vector<Unusable> CASES = {
    {"claude transcript not JSON", "claude",
     ".claude/projects/-Users-demo-blog/0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f.jsonl",
     bytes("{not json\n{\"message\": oops\n"), "skipping", NOT_JSON, 3},
    {"codex rollout not JSON", "codex",
     ".codex/sessions/2025/06/02/rollout-2025-06-02T09-14-03-019a3c1e-8d2f-7b40-9a61-3e5f0c7d2b18.jsonl",
     bytes("{not json\n"), "skipping", NOT_JSON, 1},
    {"cline task not JSON", "cline", ".cline/data/tasks/1765450800000/api_conversation_history.json",
     bytes("{not json"), "skipping", NOT_JSON, 0},
    {"gemini chat not JSON", "gemini", ".gemini/tmp/8f2e41c07b9d3a65/chats/session-2025-09-12T09-14-3c1d9e52.json",
     bytes("{not json"), "skipping", NOT_JSON, 0},
    {"gemini chat of another shape", "gemini",
     ".gemini/tmp/8f2e41c07b9d3a65/chats/session-2025-09-12T09-14-3c1d9e52.json", bytes(R"({"messages":{"a":1}})"),
     "skipping", "chat is not a JSON object with an array of messages", 0},
    {"pi session of one line not JSON", "pi",
     ".pi/agent/sessions/--Users-demo-notes-app--/2025-06-02T09-14-03-120Z_3e8a1f52-7c4d-4b9e-a0f1-6d2c8b7e9a10.jsonl",
     bytes("{not json\n"), "skipping", NOT_JSON, 2},
    {"kimi context not JSON", "kimi",
     ".kimi/sessions/bf4d1727a5dfb5ee633313dc26b7b074/4f6c2a90-3b1e-4d7a-9c55-0e8f1a2b3c4d/context.jsonl",
     bytes("{not json\n"), "skipping", NOT_JSON, 1},
    {"antigravity transcript a directory", "antigravity",
     ".gemini/antigravity-cli/brain/5e0c2a91-4b7d-4f3e-a1c8-92d64e7b0f35/.system_generated/logs/transcript.jsonl",
     [](const fs::path& p) {
       fs::remove(p);
       fs::create_directory(p);
     },
     "skipping", "source is a directory, not a file", 0},
    {"cursor conversation of another shape", "cursor", CURSOR_DB,
     sql("UPDATE cursorDiskKV SET value='[1]' WHERE key LIKE 'composerData:%';"), "cannot read",
     std::string(CURSOR_CONVERSATION) + "bad composerData: [1]", 0},
    {"cursor bubble of another shape", "cursor", CURSOR_DB,
     sql("UPDATE cursorDiskKV SET value='[1]' WHERE key = "
         "(SELECT min(key) FROM cursorDiskKV WHERE key LIKE 'bubbleId:%');"),
     "cannot read", std::string(CURSOR_CONVERSATION) + "bubble is not a JSON object: [1]", 0},
    {"crush parts not JSON", "crush", ".crush/crush.db", sql("UPDATE messages SET parts='x';"), "cannot read",
     "session 7f3c2a10-5b4e-4d8a-9c61-2e0f8b1d4a77: expected value at line 1 column 1: x", 0},
    {"opencode values of the wrong types", "opencode", OPENCODE_DB,
     sql("UPDATE part SET data='x', time_created='x'; UPDATE message SET data='x', time_created='x'; "
         "UPDATE session SET time_created='x';"),
     "cannot read", "part row: column 2 holds text, not an integer", 0},
    {"opencode part data not JSON", "opencode", OPENCODE_DB, sql("UPDATE part SET data='x';"), "cannot read",
     "malformed part JSON: prt_09", 0},
    {"opencode message data an empty object", "opencode", OPENCODE_DB, sql("UPDATE message SET data='{}';"),
     "cannot read", "malformed message JSON: msg_05", 0},
    {"opencode message data an array", "opencode", OPENCODE_DB, sql("UPDATE message SET data='[1]';"), "cannot read",
     "malformed message JSON: msg_05", 0},
    {"opencode random bytes", "opencode", OPENCODE_DB, bytes(noise(8192)), "cannot open", "file is not a database", 0},
    {"crush truncated", "crush", ".crush/crush.db",
     [](const fs::path& p) { write_bytes(p, read_file(p).substr(0, 4096)); }, "cannot open",
     "database disk image is malformed", 0},
    {"crush behind a hot journal", "crush", ".crush/crush.db",
     [](const fs::path& p) { write_bytes(p.string() + "-journal", noise(512)); }, "cannot open",
     "rollback journal is active", 0},
};

class UnusableSources : public FreshHomeTest {
 protected:
  // Exactly one line of `err`, one issue of the record and one of each
  // `stores` listing name `source`, all with the same cause.
  void expect_named_once(const fs::path& data, const std::string& err, const std::string& agent,
                         const fs::path& source, const std::string& said, const std::string& cause) const {
    const std::string line = "  ! " + agent + ": " + said + " " + source.string() + ": " + cause;
    EXPECT_EQ(warning_lines(err), std::vector<std::string>{line}) << err;
      auto same_cause = [&](const std::vector<Issue>& got, const std::string& where) {
      ASSERT_EQ(got.size(), 1u) << where;
      EXPECT_EQ(got[0].agent, agent) << where;
      EXPECT_EQ(got[0].reason, cause) << where;
    };
    same_cause(issues_naming(read_file(data / ".source-health.json"), source),
               read_file(data / ".source-health.json"));
    EngineRun summary = run({"stores"}, data);
    ASSERT_EQ(summary.status, 0) << summary.err;
    same_cause(issues_naming(summary.out, source), summary.out);
    EngineRun paths = run({"stores", "--paths"}, data);
    ASSERT_EQ(paths.status, 0) << paths.err;
    same_cause(issues_naming(paths.out, source), paths.out);
  }
};

class EachUnusable : public UnusableSources, public ::testing::WithParamInterface<Unusable> {};

TEST_P(EachUnusable, IsNamedOnceWithItsCauseAndKeepsWhatWasPublished) {
  const Unusable& c = GetParam();
  const fs::path source = home() / c.path;
  TempDir saved;
  fs::copy(source, saved / "source", fs::copy_options::recursive);
  std::map<std::string, size_t> cold = sample_rows_by_agent();

  for (const bool after_a_good_run : {false, true}) {
    SCOPED_TRACE(after_a_good_run ? "after a good run" : "first run");
    TempDir data;
    std::vector<std::string> published;
    if (after_a_good_run) {
      ASSERT_EQ(run({"index"}, data.path()).status, 0);
      published = sorted_rows(data / "messages.jsonl");
    }
    c.damage(source);
    const std::string before = store_fingerprint(home());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE("run " + std::to_string(attempt));
      EngineRun r = run({"index"}, data.path());
      ASSERT_EQ(r.status, 0) << r.err;
      expect_named_once(data.path(), r.err, c.agent, source, c.said, c.cause);
      if (after_a_good_run) {
        EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
      } else {
        std::map<std::string, size_t> want = cold;
        want[c.agent] = c.first_run_rows;
        if (want[c.agent] == 0) want.erase(c.agent);
        EXPECT_EQ(rows_by_agent(data / "messages.jsonl"), want);
      }
    }
    EXPECT_EQ(store_fingerprint(home()), before);

    fs::remove_all(source);
    fs::remove(source.string() + "-journal");
    fs::copy(saved / "source", source, fs::copy_options::recursive);
    expect_next_run_as_cold(data.path());
  }
}

INSTANTIATE_TEST_SUITE_P(Content, EachUnusable, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return case_name(info.param.name); });

// A store its agent is writing: a rollback journal beside the database while
// a writer holds it, as at any moment of a write, here for as long as the
// test likes. Read again within the engine's patience, it is found busy: a
// plain run, and a full one whose census found it so, keep its last good
// rows, publish another agent's change, exit 0 and name it once as busy.
// Once the writer is done, the next run publishes what a cold index does and
// the one after is unchanged. (opencode's full run has no census that could
// find its store busy, and nothing to serve it from.)
class HeldByAWriter : public UnusableSources, public ::testing::WithParamInterface<SqliteStore> {};

TEST_P(HeldByAWriter, IsBusyKeepsItsRowsAndStopsNoRun) {
  const SqliteStore& store = GetParam();
  const fs::path db = home() / store.db;
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::map<std::string, size_t> published = rows_by_agent(data / "messages.jsonl");
  fs::create_directories(home() / ".claude/projects/-home-dev-gen");
  write_bytes(home() / ".claude/projects/-home-dev-gen/busy-0001.jsonl", turn_of("busy-0001", 1, 0));
  if (store.agent == "opencode") {  // read again only when it changed
    ASSERT_TRUE(set_mtime(db, 1'700'000'000));
  }
  const std::string cause = "busy, still being written after 1 attempt(s): rollback journal is active";
  std::vector<std::vector<std::string>> runs = {{"index"}};
  if (store.agent != "opencode") runs.push_back({"index", "--full"});
  {
    write_bytes(db.string() + "-journal", noise(512));
    StoreLock writer(db);
    const std::string before = store_fingerprint(home());
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(args.back());
      EngineRun r = run(args, data.path());
      ASSERT_EQ(r.status, 0) << r.err;
      expect_named_once(data.path(), r.err, store.agent, db, "cannot read", cause);
      std::map<std::string, size_t> got = rows_by_agent(data / "messages.jsonl");
      EXPECT_EQ(got[store.agent], published.at(store.agent));
      EXPECT_EQ(got["claude"], published.at("claude") + 1);
    }
    EXPECT_EQ(store_fingerprint(home()), before);
  }
  fs::remove(db.string() + "-journal");
  expect_next_run_as_cold(data.path());
  EngineRun after = run({"index"}, data.path());
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("unchanged since last index"), std::string::npos) << after.out;
}

INSTANTIATE_TEST_SUITE_P(Stores, HeldByAWriter, ::testing::ValuesIn(SAMPLE_SQLITE_STORES),
                         [](const auto& info) { return info.param.agent; });

// A crush store in write-ahead-log mode held by a writer with exclusive
// locking keeps no shared-memory file: the line says so, and the lock.
TEST_F(UnusableSources, AnExclusivelyLockedLogIsNamedWithItsCause) {
  const fs::path db = home() / ".crush/crush.db";
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; "
                           "UPDATE sessions SET title = title;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(h);
    ASSERT_FALSE(fs::exists(db.string() + "-shm"));
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    EngineRun r = run({"index"}, data.path());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_named_once(data.path(), r.err, "crush", db, "cannot open",
                      "the write-ahead log has no shared-memory file crush.db-shm: a writer holds an exclusive lock "
                      "on the database");
    EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
    sqlite3_close(h);
  }
}

// Unprivileged: a cursor store at mode 000 is one issue, its path said once.
TEST_F(UnusableSources, AnUnreadableCursorStoreIsOneIssue) {
  home_.reset();
  QUORL_RUN_UNPRIVILEGED();
  fresh_home();
  const fs::path db = home() / ".config/Cursor/User/globalStorage/state.vscdb";
  TempDir data;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  const std::vector<std::string> published = sorted_rows(data / "messages.jsonl");
  ASSERT_EQ(::chmod(db.c_str(), 0), 0);
  EngineRun r = run({"index"}, data.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_named_once(data.path(), r.err, "cursor", db, "skipping",
                    "cannot read freshness identity: Permission denied (os error 13)");
  EXPECT_EQ(sorted_rows(data / "messages.jsonl"), published);
  for (const Issue& i : issues_naming(read_file(data / ".source-health.json"), db))
    EXPECT_EQ(i.reason.find(db.string()), std::string::npos) << i.reason;
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  expect_next_run_as_cold(data.path());
}

// The record itself a link while a store is broken: the run fails naming it.
TEST_F(UnusableSources, ALinkedRecordIsNamed) {
  TempDir data, elsewhere;
  ASSERT_EQ(run({"index"}, data.path()).status, 0);
  write_bytes(home() / ".crush/crush.db", noise(8192));
  write_bytes(elsewhere / "record.json", R"({"code":"source-unreadable","issues":[]})");
  fs::create_symlink(elsewhere / "record.json", data / ".source-health.json");
  EngineRun r = run({"index"}, data.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find((data / ".source-health.json").string()), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_symlink(data / ".source-health.json"));
  EXPECT_EQ(read_file(elsewhere / "record.json"), R"({"code":"source-unreadable","issues":[]})");
}

}  // namespace
}  // namespace quorl::testing
