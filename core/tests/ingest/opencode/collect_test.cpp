#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "digest.h"
#include "ingest/opencode/adapter.h"
#include "ingest/stat_collect.h"
#include "ingest/store_home.h"
#include "ingest_cache/ingest_cache.h"
#include "process_capture.h"
#include "sqlite.h"
#include "support/burst_writer.h"
#include "support/read_issues.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::StoreHome;

constexpr std::string_view SCHEMA =
    "CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, title TEXT NOT NULL,"
    " time_created INTEGER NOT NULL);"
    "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,"
    " data TEXT NOT NULL);"
    "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,"
    " time_created INTEGER NOT NULL, data TEXT NOT NULL);";

SqliteConnection open_writable(const fs::path& db) {
  auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

// One question of session `sid`, asked at time `t`, with its answer and one
// tool call.
std::string turn_sql(std::string_view sid, int t, std::string_view question) {
  const std::string s(sid), n = std::to_string(t), q(question);
  return "INSERT INTO message VALUES('" + s + "-u" + n + "','" + s + "'," + n + ",json_object('role','user'));" +
         "INSERT INTO part VALUES('" + s + "-pu" + n + "','" + s + "-u" + n + "','" + s + "'," + n +
         ",json_object('type','text','text','" + q + "'));" + "INSERT INTO message VALUES('" + s + "-a" + n + "','" +
         s + "'," + n + "+1,json_object('role','assistant','modelID','m'));" + "INSERT INTO part VALUES('" + s +
         "-pa" + n + "','" + s + "-a" + n + "','" + s + "'," + n +
         "+1,json_object('type','tool','tool','bash','callID','c" + n +
         "','state',json_object('status','completed','input',json_object('command','ls'),'output','ok')));";
}

// A database holding one session `sid` with one turn.
void make_db(const fs::path& db, std::string_view sid, bool wal = false) {
  fs::create_directories(db.parent_path());
  auto c = open_writable(db);
  if (wal) {
    ASSERT_TRUE(c.execute("PRAGMA journal_mode=WAL"));
  }
  const std::string sql = std::string(SCHEMA) + "INSERT INTO session VALUES('" + std::string(sid) +
                          "',NULL,'/w/app','t',1);" + turn_sql(sid, 10, "question of " + std::string(sid));
  ASSERT_TRUE(c.execute(sql.c_str()));
}

// The store as its agent sees it: every entry under `root` with its type and,
// for files and links, size, modification time, inode and bytes (as a
// digest). A directory's own modification time is left out: while a database
// is read, the private directory of its snapshot lives beside it.
std::string store_state(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string line = fs::relative(it->path(), root).string() + " mode=" + std::to_string(st.st_mode);
    if (!S_ISDIR(st.st_mode)) {
      line += " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec) + " inode=" + std::to_string(st.st_ino);
    }
    if (S_ISREG(st.st_mode)) line += " sha256=" + sha256_hex(testing::read_file(it->path()));
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

struct Collected {
  CollectResult result;
  std::string err;
};

// One collect, checking that it left the store as it found it.
Collected collect(const fs::path& home, IngestCache& cache) {
  const std::string before = store_state(home);
  Collected c;
  c.err = testing::capture_fd(2, [&] { testing::capture_fd(1, [&] { c.result = opencode_collect(cache); }); });
  EXPECT_EQ(store_state(home), before) << "the store changed";
  return c;
}
Collected collect(const StoreHome& home, IngestCache& cache) { return collect(home.path(), cache); }

std::set<std::string> sessions(const CollectResult& r) {
  std::set<std::string> out;
  for (const Message& m : r.messages) out.emplace(m.session.view());
  return out;
}

fs::path data_root(const StoreHome& home) { return home / ".local/share/opencode"; }

TEST(OpencodeCollect, FindsTheDatabasesOfEachRootAndTheNamedOne) {
  StoreHome home;
  const fs::path root = data_root(home);
  make_db(root / "opencode.db", "main");
  make_db(root / "OpenCode-old.DB", "old");
  make_db(root / "custom.db", "custom");
  make_db(root / "opencode.db.bak", "backup");
  make_db(root / "nested/opencode.db", "nested");
  make_db(home / "elsewhere/other.db", "outside");
  testing::make_symlink(root / "opencode.db", root / "opencode-link.db");
  testing::make_symlink(home / "elsewhere/other.db", home / "elsewhere/linked.db");
  const std::string link_warning = "  ! opencode: skipping " + (root / "opencode-link.db").string() +
                                   ": symlink sources are not followed\n";

  struct Case {
    std::optional<std::string> opencode_db;
    std::set<std::string> want;
    std::string extra_err;
  };
  const std::string outside = (home / "elsewhere/other.db").string();
  const std::string linked = (home / "elsewhere/linked.db").string();
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, {"main", "old"}, ""},
           // A bare name is a file of the first root, whatever its name.
           {"custom.db", {"main", "old", "custom"}, ""},
           {"nested/custom.db", {"main", "old"}, ""},
           {"custom.db/", {"main", "old"}, ""},
           // Named and listed: read once.
           {(root / "opencode.db").string(), {"main", "old"}, ""},
           {outside, {"main", "old", "outside"}, ""},
           {linked, {"main", "old"}, "  ! opencode: skipping " + linked + ": symlink sources are not followed\n"},
       }) {
    home.env().set("OPENCODE_DB", c.opencode_db);
    const std::string where = c.opencode_db.value_or("(unset)");
    IngestCache cache = IngestCache::cold();
    Collected r = collect(home, cache);
    EXPECT_EQ(sessions(r.result), c.want) << where;
    EXPECT_EQ(r.result.messages.size(), c.want.size()) << where << ": a database was read twice";
    EXPECT_EQ(r.result.events.size(), c.want.size()) << where;
    // A link is warned about once per process, however often it is met.
    EXPECT_EQ(r.err, (c.opencode_db ? "" : link_warning) + c.extra_err) << where;
  }
}

TEST(OpencodeCollect, RootsThatCannotBeListedStillRunTheirPass) {
  StoreHome home;
  // Missing: nothing to say.
  {
    IngestCache cache = IngestCache::cold();
    Collected r = collect(home, cache);
    EXPECT_TRUE(r.result.messages.empty());
    EXPECT_EQ(r.err, "");
  }
  // A linked data directory is not followed.
  make_db(home / "real/opencode.db", "main");
  fs::create_directories(home / ".local/share");
  testing::make_symlink(home / "real", data_root(home));
  IngestCache cache = IngestCache::cold();
  Collected r = collect(home, cache);
  EXPECT_TRUE(r.result.messages.empty());
  EXPECT_EQ(r.err, "  ! opencode: skipping " + data_root(home).string() + ": symlink sources are not followed\n");
}

TEST(OpencodeCollect, XdgDataHomeAddsARootUnlessQuorlHomeIsSet) {
  StoreHome home;
  make_db(data_root(home) / "opencode.db", "default");
  make_db(home / "xdg/opencode/opencode.db", "xdg");
  home.env().set("XDG_DATA_HOME", (home / "xdg").string());
  // QUORL_HOME is set by the test home: XDG_DATA_HOME is ignored.
  EXPECT_EQ(opencode_data_dir(), std::vector<fs::path>{data_root(home)});
  home.env().set("QUORL_HOME", std::nullopt);
  home.env().set("HOME", home.path().string());
  EXPECT_EQ(opencode_data_dir(), (std::vector<fs::path>{home / "xdg/opencode", data_root(home)}));
  IngestCache cache = IngestCache::cold();
  Collected r = collect(home, cache);
  ASSERT_EQ(r.result.messages.size(), 2u);
  EXPECT_EQ(r.result.messages[0].session, "xdg") << "the XDG root comes first";
  EXPECT_EQ(r.result.messages[1].session, "default");
  home.env().set("XDG_DATA_HOME", (home / ".local/share").string());
  EXPECT_EQ(opencode_data_dir(), std::vector<fs::path>{data_root(home)});
  home.env().set("XDG_DATA_HOME", "");
  EXPECT_EQ(opencode_data_dir(), std::vector<fs::path>{data_root(home)});
}

TEST(OpencodeCollect, ThroughTheParseCache) {
  StoreHome home;
  const fs::path db = data_root(home) / "opencode.db";
  make_db(db, "s1", /*wal=*/true);

  IngestCache cold = IngestCache::cold();
  Collected first = collect(home, cold);
  ASSERT_EQ(first.result.messages.size(), 1u);
  ASSERT_EQ(first.result.events.size(), 1u);
  EXPECT_EQ(first.err, "");

  // Unchanged: served from the cache, no event published again.
  IngestCache warm = testing::next_run_cache(home.path(), cold);
  Collected second = collect(home, warm);
  EXPECT_TRUE(second.result.messages == first.result.messages);
  EXPECT_TRUE(second.result.events.empty());
  EXPECT_TRUE(warm.dirty().empty());

  // A write that lands in the log only is still a change of the database.
  {
    auto c = open_writable(db);
    ASSERT_TRUE(c.execute("PRAGMA wal_autocheckpoint=0"));
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
    ASSERT_TRUE(c.execute(turn_sql("s1", 20, "a second question").c_str()));
  }
  IngestCache third_cache = testing::next_run_cache(home.path(), warm);
  Collected third = collect(home, third_cache);
  ASSERT_EQ(third.result.messages.size(), 2u);
  EXPECT_EQ(third.result.messages[1].text, "a second question");
  EXPECT_EQ(third.result.events.size(), 2u) << "the session's events are rebuilt whole";
}

// A directory where a database should be is a store that cannot be read,
// not one that is gone: named once with that cause on every run, also
// without a cache to serve from, and what it gave stays.
TEST(OpencodeCollect, ADirectoryInADatabasesPlaceIsNamedAndKeepsItsRows) {
  StoreHome home;
  const fs::path db = data_root(home) / "opencode.db";
  make_db(db, "s1");
  IngestCache cold = IngestCache::cold();
  ASSERT_EQ(collect(home, cold).result.messages.size(), 1u);

  fs::remove(db);
  fs::create_directory(db);
  const std::string cause = "the database is a directory, not a file";
  const SourceReadIssue issue{"opencode", db.string(), "source-read-failed", cause};
  IngestCache warm = testing::next_run_cache(home.path(), cold);
  Collected kept = collect(home, warm);
  EXPECT_EQ(sessions(kept.result), std::set<std::string>{"s1"});
  EXPECT_TRUE(kept.err.starts_with("  ! opencode: cannot read " + db.string() + ": " + cause + "\n")) << kept.err;
  ASSERT_FALSE(warm.source_read_issues().empty());
  EXPECT_EQ(warm.source_read_issues().front(), issue);
  EXPECT_TRUE(testing::read_issues_covered(warm));

  IngestCache none = IngestCache::cold();
  Collected cold_run = collect(home, none);
  EXPECT_TRUE(cold_run.result.messages.empty());
  EXPECT_EQ(cold_run.err, "  ! opencode: cannot read " + db.string() + ": " + cause + "\n");
  EXPECT_EQ(none.source_read_issues(), std::vector<SourceReadIssue>{issue});
}

// The sample home's store reads whole, as current opencode lays it out.
TEST(OpencodeCollect, TheSampleHomeReadsAsItsSessionsSay) {
  StoreHome home;
  const fs::path sample = fs::path(QUORL_TESTDATA) / ".." / "examples" / "home";
  home.env().set("QUORL_HOME", sample.string());
  IngestCache cache = IngestCache::cold();
  Collected c = collect(sample, cache);
  const CollectResult& r = c.result;
  EXPECT_EQ(c.err, "");
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].session, "ses_demo_child");
  EXPECT_TRUE(r.messages[0].side);
  EXPECT_EQ(r.messages[0].parent, "ses_demo_main");
  EXPECT_EQ(r.messages[1].text, "The forecast shows 300 degrees for London. Fix the Kelvin conversion.");
  EXPECT_EQ(r.messages[1].project, "weather-cli");
  EXPECT_EQ(r.messages[1].model, "demo-model-large");
  EXPECT_EQ(r.messages[2].turn, 1u);
  std::vector<std::string> events;
  for (const Event& e : r.events) events.push_back(std::string(e.kind) + " " + e.name + " " + e.input);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "tool glob test/**/units*",
                        "tool grep src \u00b7 kelvin",
                        "tool edit {\"filePath\":\"/Users/demo/weather-cli/src/units.ts\",\"newString\":"
                        "\"k - 273.15\",\"oldString\":\"k * 1.8 - 459.67\"}",
                        "tool bash npm test \u00b7 Run the test suite",
                        "subagent_start Find the conversion tests ",
                    }));
}

// ---- A live opencode writing its database while it is read ----

// The agent: a separate process that appends turns to a WAL database with
// frequent checkpoints, in bursts the test asks for ('b', answered by 'd'),
// idle between bursts with its connection open; 'q' ends it.
constexpr int BURST = 150;

[[noreturn]] void run_writer(const fs::path& db, int control_fd, int report_fd) {
  auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE);
  if (!c || !c->execute("PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=4")) ::_exit(2);
  int t = 100;
  if (::write(report_fd, "s", 1) != 1) ::_exit(5);
  char command = 0;
  while (::read(control_fd, &command, 1) == 1 && command == 'b') {
    for (int n = 0; n < BURST; ++n, t += 10) {
      if (!c->execute(("BEGIN;" + turn_sql("live", t, "question " + std::to_string(t)) + "COMMIT;").c_str()))
        ::_exit(4);
    }
    if (::write(report_fd, "d", 1) != 1) ::_exit(5);
  }
  c->close();
  ::_exit(0);
}

// Every turn the writer committed has its question and its tool event, and
// the turns are whole: what a read returns is one committed state.
void expect_consistent(const CollectResult& r, size_t turns, const std::string& where) {
  ASSERT_EQ(r.messages.size(), turns) << where;
  for (size_t i = 0; i < r.messages.size(); ++i) {
    EXPECT_EQ(r.messages[i].turn, i) << where;
    EXPECT_EQ(r.messages[i].text, "question " + std::to_string(100 + 10 * i)) << where;
  }
}

TEST(OpencodeCollect, ALiveWriterNeverSeesItsStoreChangedByTheReader) {
  StoreHome home;
  const fs::path db = data_root(home) / "opencode.db";
  fs::create_directories(db.parent_path());
  {
    auto c = open_writable(db);
    ASSERT_TRUE(c.execute("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(c.execute((std::string(SCHEMA) + "INSERT INTO session VALUES('live',NULL,'/w/app','t',1);").c_str()));
  }
  testing::BurstWriter writer([&](int control, int report) { run_writer(db, control, report); });

  // While it writes, each run either reads one committed state (a prefix of
  // the turns) or keeps what the cache had and reads again next run.
  IngestCache cache = IngestCache::cold();
  size_t last = 0;
  for (int burst = 0; burst < 4; ++burst) {
    writer.send('b');
    while (!writer.burst_done()) {
      CollectResult r;
      testing::capture_fd(2, [&] { testing::capture_fd(1, [&] { r = opencode_collect(cache); }); });
      if (r.messages.empty()) continue;  // unreadable while moving, nothing cached yet
      ASSERT_GE(r.messages.size(), last) << "an older state than one read before";
      ASSERT_EQ(r.messages.back().text, "question " + std::to_string(100 + 10 * (r.messages.size() - 1)));
      for (size_t i = 0; i < r.messages.size(); ++i) ASSERT_EQ(r.messages[i].turn, i);
      last = r.messages.size();
      cache = testing::next_run_cache(home.path(), cache);
    }
    // Standing still: the next run reads every committed turn.
    IngestCache run_cache = testing::next_run_cache(home.path(), cache);
    Collected still = collect(home, run_cache);
    expect_consistent(still.result, size_t(BURST) * (burst + 1), "after burst " + std::to_string(burst));
    last = still.result.messages.size();
    cache = testing::next_run_cache(home.path(), run_cache);
  }

  // Idle with its connection open: reads leave every byte and inode of the
  // store as they were (collect compares them).
  for (int i = 0; i < 2; ++i) {
    IngestCache cold = IngestCache::cold();
    Collected r = collect(home, cold);
    expect_consistent(r.result, size_t(BURST) * 4, "idle");
    EXPECT_EQ(r.err, "");
  }
  writer.finish_whole(db);
}

}  // namespace
}  // namespace quorl
