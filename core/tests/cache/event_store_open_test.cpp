/*
 * Puts store files into many states and checks what the writable and the read-only open make of
 * them. The writable open creates a missing store and migrates an older one; the read-only open
 * does neither, but both refuse a wrong schema. Most tests prepare the file through raw_store,
 * which skips the store's own checks, and let that connection close before the real open. The
 * errors fall into two classes, and is_corrupt_store_error tells damage from a version or file
 * type that is merely refused.
 */
#include "cache/event_store_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "cache/event_layout.h"
#include "cache/event_stats.h"
#include "cache/event_store_fixtures.h"
#include "cache/event_store_validate.h"
#include "digest.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::query_one;
using testing::raw_store;

constexpr std::chrono::seconds BUSY{5};

class EventStoreOpenTest : public ::testing::Test {
 protected:
  // Creates the directory only; the store file is absent until a test or an open makes it.
  void SetUp() override { testing::make_dirs(dirs.events); }
  fs::path store() const { return event_store_path(dirs.events); }

  // A store as the engine creates it, then changed by `tweak`.
  void canonical_then(const std::string& tweak) {
    {
      // The inner block closes this connection before the raw one changes the schema.
      auto conn = open_event_store_writable(dirs.events);
      // On failure this leaves only the helper, so the test itself goes on with a store that was
      // not changed.
      ASSERT_TRUE(conn) << conn.error().to_string();
    }
    if (!tweak.empty()) exec(raw_store(store()), tweak);
  }

  // The errors of both opens, which must both fail.
  std::vector<Error> open_errors() const {
    // An open that wrongly succeeds is recorded as a failure and adds no entry, so loops over the
    // result never read a missing error.
    std::vector<Error> errors;
    auto writable = open_event_store_writable(dirs.events);
    EXPECT_FALSE(writable);
    if (!writable) errors.push_back(writable.error());
    auto readonly = open_event_store_readonly(dirs.events, BUSY);
    EXPECT_FALSE(readonly);
    if (!readonly) errors.push_back(readonly.error());
    return errors;
  }

  testing::EventDirs dirs;
};

TEST_F(EventStoreOpenTest, CreatesAnOwnerOnlyVersionTwoStore) {
  auto conn = open_event_store_writable(dirs.events);
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ(query_one(*conn, "PRAGMA user_version"), "2");
  EXPECT_EQ(query_one(*conn, "PRAGMA journal_mode"), "wal");
  // event_sessions, event_meta, event_agent_state and event_tool_stats.
  EXPECT_EQ(query_one(*conn, "SELECT count(*) FROM sqlite_schema WHERE type='table'"), "4");
  EXPECT_EQ(query_one(*conn, "SELECT count(*) FROM event_meta"), "0");
  EXPECT_TRUE(check_event_tables(*conn));
  struct stat st;
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventStoreOpenTest, ShapeDifferencesAreStructuralAndNamed) {
  // The message is the whole error text and must be the same from both opens, so rewording an
  // error means changing it here too.
  struct Case {
    const char* what;
    std::string tweak;
    std::string message;
  };
  // SQLite drops a table's indexes along with the table. The agent index must therefore be made
  // again, or the case would trip over the missing index and not over the column type.
  const std::string recreate_sessions =
      "DROP TABLE event_sessions; CREATE TABLE event_sessions ( name TEXT PRIMARY KEY, agent TEXT NOT NULL, "
      "session TEXT NOT NULL, hash {HASH} NOT NULL, n_events INTEGER NOT NULL, payload BLOB NOT NULL, "
      "digest BLOB NOT NULL, stats BLOB NOT NULL ) WITHOUT ROWID; {INDEX}";
  auto sessions = [&](std::string hash, std::string index) {
    std::string sql = recreate_sessions;
    // 6 and 7 are the lengths of the two placeholders. The second position is looked up after the
    // first replacement, which may have moved it.
    sql.replace(sql.find("{HASH}"), 6, hash);
    sql.replace(sql.find("{INDEX}"), 7, index);
    return sql;
  };
  // Each case departs from the canonical schema in one respect, even where SQLite would behave the
  // same: INT and INTEGER have the same affinity, and the trigger does nothing but select a
  // constant. The storage mode in the messages is the object type, then the WITHOUT ROWID flag,
  // then the STRICT flag. The strict table gives 1, 1 and the rowid table 0, 0, and both are
  // refused, as the tables are meant to be WITHOUT ROWID and not STRICT.
  const std::vector<Case> cases = {
      {"extra column", "ALTER TABLE event_meta ADD COLUMN extra INTEGER NOT NULL DEFAULT 0",
       "event store table event_meta has unexpected columns: extra"},
      {"missing table", "DROP TABLE event_meta", "event store table event_meta is missing columns: key, value"},
      {"hash declared INT", sessions("INT", "CREATE INDEX event_sessions_agent ON event_sessions(agent)"),
       "event store table event_sessions column hash has a noncanonical shape"},
      {"primary key order",
       "DROP TABLE event_tool_stats; CREATE TABLE event_tool_stats (agent TEXT NOT NULL, name TEXT NOT NULL, "
       "n INTEGER NOT NULL, fails INTEGER NOT NULL, PRIMARY KEY(name,agent)) WITHOUT ROWID",
       "event store table event_tool_stats has primary key [\"name\", \"agent\"], expected [\"agent\", \"name\"]"},
      {"trigger", "CREATE TRIGGER t1 AFTER INSERT ON event_meta BEGIN SELECT 1; END",
       "event store table event_meta has unexpected trigger t1"},
      {"strict table",
       "DROP TABLE event_tool_stats; CREATE TABLE event_tool_stats (agent TEXT NOT NULL, name TEXT NOT NULL, "
       "n INTEGER NOT NULL, fails INTEGER NOT NULL, PRIMARY KEY(agent,name)) WITHOUT ROWID, STRICT",
       "event store table event_tool_stats has noncanonical storage mode (\"table\", 1, 1)"},
      {"rowid table",
       "DROP TABLE event_meta; CREATE TABLE event_meta (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)",
       "event store table event_meta has noncanonical storage mode (\"table\", 0, 0)"},
      {"check word", "DROP TABLE event_meta; CREATE TABLE event_meta (key TEXT PRIMARY KEY, value BLOB NOT NULL "
                     "check(length(value) > 0)) WITHOUT ROWID",
       "event store table event_meta has forbidden schema token check"},
      {"missing agent index", "DROP INDEX event_sessions_agent",
       "event store table event_sessions has an incomplete index inventory"},
      {"unique agent index",
       "DROP INDEX event_sessions_agent; CREATE UNIQUE INDEX event_sessions_agent ON event_sessions(agent)",
       "event store index event_sessions_agent has a noncanonical shape"},
      {"descending agent index",
       "DROP INDEX event_sessions_agent; CREATE INDEX event_sessions_agent ON event_sessions(agent DESC)",
       "event store index event_sessions_agent has a noncanonical key"},
      {"two-column agent index",
       "DROP INDEX event_sessions_agent; CREATE INDEX event_sessions_agent ON event_sessions(agent, session)",
       "event store index event_sessions_agent has columns [\"agent\", \"session\"], expected [\"agent\"]"},
      {"expression index",
       "DROP INDEX event_sessions_agent; CREATE INDEX event_sessions_agent ON event_sessions(lower(agent))",
       "event store index event_sessions_agent contains an expression"},
      {"another index", "CREATE INDEX extra_idx ON event_sessions(session)",
       "event store table event_sessions has unexpected index extra_idx"},
      {"shadowing view", "DROP INDEX event_sessions_agent; CREATE VIEW event_sessions_agent AS SELECT 1",
       "event store index event_sessions_agent is shadowed by another schema object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from an empty directory, since the tweaks would otherwise pile up and an earlier one
    // could be reported first.
    fs::remove_all(dirs.events);
    testing::make_dirs(dirs.events);
    canonical_then(c.tweak);
    auto writable = open_event_store_writable(dirs.events);
    ASSERT_FALSE(writable);
    EXPECT_EQ(writable.error().to_string(), c.message);
    // Every shape difference counts as corruption, unlike an unknown version.
    EXPECT_TRUE(is_corrupt_store_error(writable.error()));
    auto readonly = open_event_store_readonly(dirs.events, BUSY);
    ASSERT_FALSE(readonly);
    EXPECT_EQ(readonly.error().to_string(), c.message);
  }
}

TEST_F(EventStoreOpenTest, ForbiddenTokensAreWholeWordsAnywhereInTheSql) {
  // Left open before the closing bracket so that each use can append an SQL comment. SQLite keeps
  // the text of CREATE TABLE as written, comments included, so words in a comment reach the token
  // search.
  const std::string meta = "DROP TABLE event_meta; CREATE TABLE event_meta (key TEXT PRIMARY KEY, value BLOB NOT NULL";
  // "checksum" merely begins with the forbidden word "check", so the store must still open.
  canonical_then(meta + " /* checksum, strictly */) WITHOUT ROWID");
  EXPECT_TRUE(open_event_store_writable(dirs.events));
  // Opens the store left by the previous step, which has to be accepted, and then replaces the
  // table again. The capital in "Collate" shows that the search ignores case while the message
  // repeats the word as it was written.
  canonical_then(meta + " /* Collate */) WITHOUT ROWID");
  auto conn = open_event_store_writable(dirs.events);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().to_string(), "event store table event_meta has forbidden schema token Collate");
}

TEST_F(EventStoreOpenTest, UnknownVersionsAndForeignFilesAreRefused) {
  // One above the version the engine writes. Both opens must refuse it and leave it out of the
  // corruption class, since nothing in the file is damaged.
  canonical_then("PRAGMA user_version=3");
  for (const Error& e : open_errors()) {
    EXPECT_EQ(e.to_string(), "unsupported event store version 3");
    EXPECT_FALSE(is_corrupt_store_error(e));
  }

  fs::remove_all(dirs.events);
  // The file has a plausible size but no SQLite header, so this time the refusal does count as
  // corruption.
  testing::write_file(store(), std::string(4096, 'x'));
  auto garbage = open_event_store_writable(dirs.events);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(is_corrupt_store_error(garbage.error())) << garbage.error().to_string();
}

TEST_F(EventStoreOpenTest, ReadOnlyOpenNeedsAnExistingMigratedStore) {
  auto none = open_event_store_readonly(dirs.events, BUSY);
  ASSERT_TRUE(none);
  // There are two layers: the call succeeded, but it holds no connection. A missing store is an
  // ordinary answer for a reader, not an error.
  EXPECT_FALSE(*none);
  // Looking for a store must not create one.
  EXPECT_FALSE(fs::exists(store()));

  // A link to nothing counts as no store; a link to a file is refused.
  fs::create_symlink(dirs.data / "nowhere", store());
  auto dangling = open_event_store_readonly(dirs.events, BUSY);
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(*dangling);
  // Creating the target turns the same link from dangling into one that leads to a regular file.
  testing::write_file(dirs.data / "nowhere", "");
  auto linked = open_event_store_readonly(dirs.events, BUSY);
  ASSERT_FALSE(linked);
  // The message names the link and not the file it points to.
  EXPECT_EQ(linked.error().to_string(), "event store is not a regular file: " + store().string());
  // Without this, raw_store would open the file behind the link and the store path would still be
  // a link.
  fs::remove(store());

  exec(raw_store(store()), "CREATE TABLE event_meta (key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
                           "PRAGMA user_version=1");
  // A read-only open cannot migrate, so version 1, which the writable open accepts, is refused
  // here.
  auto old = open_event_store_readonly(dirs.events, BUSY);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().to_string(), "unsupported event store version 1");
}

TEST_F(EventStoreOpenTest, SidecarsMustBeRegularFiles) {
  canonical_then("");
  const fs::path wal = event_store_sidecar_path(dirs.events, "-wal");
  // Does nothing if closing the store has already removed the log; either way the path is free for
  // the directory.
  fs::remove(wal);
  fs::create_directory(wal);
  for (const Error& e : open_errors()) {
    EXPECT_EQ(e.to_string(), "event store is not a regular file: " + wal.string());
    // A wrong file type says nothing about the content, so it is not reported as corruption.
    EXPECT_FALSE(is_corrupt_store_error(e));
  }
  fs::remove(wal);
  testing::write_file(dirs.data / "real-wal", "");
  fs::create_symlink(dirs.data / "real-wal", wal);
  // The link leads to a regular file and is still refused: the check looks at the path itself and
  // does not follow it.
  EXPECT_FALSE(check_event_store_regular_file(dirs.events));
}

// Older stores: version 1 with only the first six columns of event_sessions.
constexpr const char* V1_SESSIONS =
    "CREATE TABLE event_sessions (name TEXT PRIMARY KEY, agent TEXT NOT NULL, session TEXT NOT NULL, "
    "hash INTEGER NOT NULL, n_events INTEGER NOT NULL, payload BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE event_meta (key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;";

TEST_F(EventStoreOpenTest, MigratesVersionOneAcrossPages) {
  {
    // The block closes this connection before the migration opens the same file.
    auto raw = raw_store(store());
    // These tables have no digest or stats columns, and the two tables of totals do not exist yet,
    // so the migration has to supply them all.
    exec(raw, V1_SESSIONS);
    exec(raw, "PRAGMA user_version=1");
    // 129 rows: two pages of the migration.
    exec(raw,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<129) "
         "INSERT INTO event_sessions SELECT printf('r%03d',i), CASE WHEN i%2 THEN 'claude' ELSE 'codex' END, "
         "'s'||i, i, 1, CAST(printf('p%d',i) AS BLOB) FROM n");
  }
  // The older layout's statistics win for the row they name; its agent is replaced.
  EventFileStats legacy;
  legacy.agent = "someone-else";
  legacy.calls = 2;
  legacy.known = 2;
  legacy.tools = {{"Bash", {2, 0}}};
  // Maps a row name to its statistics. It must be in place before the open, because that is when
  // the migration runs.
  testing::write_file(dirs.events / ".stats", "{\"r001\":" + encode_event_file_stats(legacy) + "}");

  auto conn = open_event_store_writable(dirs.events);
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ(query_one(*conn, "PRAGMA user_version"), "2");
  EXPECT_EQ(query_one(*conn, "SELECT count(*) FROM event_sessions WHERE length(digest)=16"), "129");
  // Row r002 was given the payload "p2", and the digest is the MD5 of the payload bytes.
  std::string want_digest = to_hex(md5("p2"));
  // SQLite's hex() writes capitals, so the expected text is raised to match. The cast matters
  // because toupper is undefined for negative char values.
  for (char& c : want_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(query_one(*conn, "SELECT hex(digest) FROM event_sessions WHERE name='r002'"), want_digest);
  // r001 has an odd number, so its agent column says claude. The column wins over the name in the
  // older file, while the counts are kept.
  legacy.agent = "claude";
  EXPECT_EQ(query_one(*conn, "SELECT CAST(stats AS TEXT) FROM event_sessions WHERE name='r001'"),
            encode_event_file_stats(legacy));
  // Odd numbers from 1 to 129 went to claude and even ones to codex: 65 and 64 rows. A page that
  // was skipped or counted twice would show up here.
  EXPECT_EQ(query_one(*conn, "SELECT row_count FROM event_agent_state WHERE agent='claude'"), "65");
  EXPECT_EQ(query_one(*conn, "SELECT row_count FROM event_agent_state WHERE agent='codex'"), "64");
  // All from r001, the only row with older statistics; the other claude rows add no calls.
  EXPECT_EQ(query_one(*conn, "SELECT calls FROM event_agent_state WHERE agent='claude'"), "2");

  // What the migration wrote is what recomputing from the rows gives.
  AgentStatsMap map;
  // Reads the rows back into a separate map, so the comparison does not lean on the totals that
  // the migration stored.
  ASSERT_TRUE(rescan_event_rows(*conn, map, std::nullopt));
  auto digest = read_agent_event_stats(*conn, "codex");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->inventory_hash, map["codex"].root_a);
  EXPECT_EQ(digest->inventory_hash_b, map["codex"].root_b);
}

TEST_F(EventStoreOpenTest, InterruptedMigrationsRunAgain) {
  // A store as an unfinished migration leaves it. Where the SQL sets no user_version, it stays at
  // SQLite's default of 0.
  struct Case {
    const char* what;
    std::string sql;
  };
  const std::vector<Case> cases = {
      // Version 1 whose column additions committed before the migration stopped.
      {"v1 with added columns",
       std::string(V1_SESSIONS) +
           "ALTER TABLE event_sessions ADD COLUMN digest BLOB NOT NULL DEFAULT X'';"
           "ALTER TABLE event_sessions ADD COLUMN stats BLOB NOT NULL DEFAULT X'7B7D';"
           "PRAGMA user_version=1;"},
      // Version 0 whose first open ended between the creation script and the migration.
      {"v0 after the creation script",
       "CREATE TABLE event_sessions ( name TEXT PRIMARY KEY, agent TEXT NOT NULL, session TEXT NOT NULL, "
       "hash INTEGER NOT NULL, n_events INTEGER NOT NULL, payload BLOB NOT NULL, digest BLOB NOT NULL, "
       "stats BLOB NOT NULL ) WITHOUT ROWID;"
       "CREATE TABLE event_meta ( key TEXT PRIMARY KEY, value BLOB NOT NULL ) WITHOUT ROWID;"},
      {"v0 with a capitalised table", "CREATE TABLE EVENT_SESSIONS (name TEXT PRIMARY KEY, agent TEXT NOT NULL, "
                                      "session TEXT NOT NULL, hash INTEGER NOT NULL, n_events INTEGER NOT NULL, "
                                      "payload BLOB NOT NULL) WITHOUT ROWID;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dirs.events);
    testing::make_dirs(dirs.events);
    exec(raw_store(store()), c.sql);
    // The column list depends on the case. The search text ends in a comma, so it matches only the
    // table that declares digest without a default, where the insert has to supply digest and
    // stats. In the first case "DEFAULT" follows instead, and the defaults fill both columns. The
    // lower-case table name also finds EVENT_SESSIONS, because SQLite ignores case in table names.
    exec(raw_store(store()), "INSERT INTO event_sessions (name,agent,session,hash,n_events,payload" +
                                 std::string(c.sql.find("digest BLOB NOT NULL,") != std::string::npos
                                                 ? ",digest,stats) VALUES('r1','pi','s',1,1,X'00',X'',X'7b7d')"
                                                 : ") VALUES('r1','pi','s',1,1,X'00')"));
    auto conn = open_event_store_writable(dirs.events);
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(query_one(*conn, "PRAGMA user_version"), "2");
    // The row is counted once, even where part of the migration had already been done.
    EXPECT_EQ(query_one(*conn, "SELECT row_count FROM event_agent_state WHERE agent='pi'"), "1");
    // With no older statistics to draw on, the row gets zero counts under the agent from its own
    // column, although n_events is 1.
    EXPECT_EQ(query_one(*conn, "SELECT CAST(stats AS TEXT) FROM event_sessions"),
              "{\"agent\":\"pi\",\"calls\":0,\"fails\":0,\"known\":0,\"subagents\":0,\"tools\":{}}");
  }
}

TEST_F(EventStoreOpenTest, LegacyTestRefusesBeforeChangingAnything) {
  // Claims version 1 but lacks the payload column, which the migration cannot make up.
  exec(raw_store(store()),
       "CREATE TABLE event_sessions (name TEXT PRIMARY KEY, agent TEXT NOT NULL, session TEXT NOT NULL, "
       "hash INTEGER NOT NULL, n_events INTEGER NOT NULL) WITHOUT ROWID;"
       "CREATE TABLE event_meta (key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
       "PRAGMA user_version=1");
  auto conn = open_event_store_writable(dirs.events);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().to_string(), "event store table event_sessions is missing columns: payload");
  EXPECT_TRUE(is_corrupt_store_error(conn.error()));
  // The journal mode WAL is recorded in the database file and would still show here. Finding
  // SQLite's default means the refusal came before the switch to WAL, so the legacy test has to
  // stay ahead of that step.
  EXPECT_EQ(query_one(raw_store(store()), "PRAGMA journal_mode"), "delete");
}

}  // namespace
}  // namespace quorl
