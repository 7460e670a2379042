#include "ingest/sqlite_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/burst_writer.h"
#include "support/temp_tree.h"
#include "digest.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::append_bytes;
using testing::TempDir;
using testing::set_mtime;
using testing::write_bytes;

// ---- Stores as agents leave them ----

enum class Store {
  rollback,       // rollback-journal mode, nothing beside the database
  wal_kept,       // WAL mode, its log (holding every row) and shared memory left behind
  truncate_kept,  // TRUNCATE mode: its journal left beside it, empty
  persist_kept,   // PERSIST mode: its journal left beside it, the header zeroed
};

// The magic that begins a rollback journal SQLite would roll back.
const std::string JOURNAL_MAGIC("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);

SqliteConnection open_writable(const fs::path& db) {
  auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

void make_store(const fs::path& db, Store kind, int rows) {
  auto c = open_writable(db);
  if (kind == Store::wal_kept) {
    ASSERT_TRUE(c.execute("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0"));
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  }
  if (kind == Store::truncate_kept || kind == Store::persist_kept) {
    ASSERT_TRUE(c.execute(kind == Store::truncate_kept ? "PRAGMA journal_mode=TRUNCATE" : "PRAGMA journal_mode=PERSIST"));
  }
  ASSERT_TRUE(c.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"));
  ASSERT_TRUE(c.execute("BEGIN"));
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(c.execute("INSERT INTO t(body) VALUES ('message body')"));
  ASSERT_TRUE(c.execute("COMMIT"));
  c.close();
  if (kind == Store::wal_kept) {
    ASSERT_TRUE(fs::exists(sqlite_sidecar(db, "-wal")));
    ASSERT_TRUE(fs::exists(sqlite_sidecar(db, "-shm")));
  }
  if (kind == Store::truncate_kept) {
    ASSERT_EQ(fs::file_size(sqlite_sidecar(db, "-journal")), 0u);
  }
  if (kind == Store::persist_kept) {
    const std::string journal = testing::read_file(sqlite_sidecar(db, "-journal"));
    ASSERT_GT(journal.size(), 28u);
    ASSERT_EQ(journal.substr(0, 28), std::string(28, '\0'));
  }
}

struct Rows {
  int64_t count = -1;
  int64_t max_id = -1;
};

SqliteResult<Rows> query_rows(const SqliteConnection& c) {
  auto stmt = c.prepare("SELECT count(*), coalesce(max(id), 0) FROM t");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteError{SQLITE_ERROR, "no row", -1});
  return Rows{stmt->column_int64(0), stmt->column_int64(1)};
}

Rows read_rows(const SqliteConnection& c) {
  auto rows = query_rows(c);
  EXPECT_TRUE(rows) << rows.error().message;
  return rows.value_or(Rows{});
}

// ---- What the store looks like on disk ----

// Every entry under a store: content digest and the inode facts a write, a
// link left behind or a replacement would move. Status-change and access
// times stay out: making and removing hard links moves the former, reading
// the latter. Directory times stay out too: private directories come and go
// beside the database.
struct EntryState {
  std::string sha256;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  mode_t mode = 0;
  nlink_t nlink = 0;
  uid_t uid = 0;
  bool operator==(const EntryState&) const = default;
};

std::map<std::string, EntryState> store_state(const fs::path& root) {
  std::map<std::string, EntryState> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    EntryState s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    if (!S_ISDIR(st.st_mode)) {
      s.size = static_cast<uint64_t>(st.st_size);
      s.mtime_sec = st.st_mtim.tv_sec;
      s.mtime_nsec = st.st_mtim.tv_nsec;
      s.nlink = st.st_nlink;
      if (S_ISREG(st.st_mode)) {
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        std::ifstream(entry.path(), std::ios::binary).read(bytes.data(), st.st_size);
        s.sha256 = sha256_hex(bytes);
      }
    }
    out[fs::relative(entry.path(), root).native()] = s;
  }
  return out;
}

std::vector<std::string> private_dirs(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().native();
    if (name.starts_with(".quorl-sqlite-")) out.push_back(name);
  }
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().native());
  return out;
}

uint64_t inode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether this file system clones files; where it does, snapshots never
// hard-link and the cases about link mode do not apply.
bool clones_files(const fs::path& dir) {
  write_bytes(dir / "clone-probe", "x");
  int src = ::open((dir / "clone-probe").c_str(), O_RDONLY);
  int dst = ::open((dir / "clone-probe-copy").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  bool cloned = src >= 0 && dst >= 0 && ::ioctl(dst, FICLONE, src) == 0;
  ::close(src);
  ::close(dst);
  fs::remove(dir / "clone-probe");
  fs::remove(dir / "clone-probe-copy");
  return cloned;
}

// The access modes of this process's descriptors on the inode of `file`.
std::vector<int> access_modes_on(const fs::path& file) {
  std::vector<int> out;
  struct stat target;
  if (::stat(file.c_str(), &target) != 0) return out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
    std::ifstream info(fs::path("/proc/self/fdinfo") / entry.path().filename());
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        out.push_back(static_cast<int>(std::stol(octal, nullptr, 8)) & O_ACCMODE);
        break;
      }
    }
  }
  return out;
}

// Whether this process maps the inode of `file`.
bool mapped(const fs::path& file) {
  const std::string inode = std::to_string(inode_of(file));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, ino;
    fields >> range >> perms >> offset >> device >> ino;
    if (ino == inode) return true;
  }
  return false;
}

// ---- Plain stores ----

TEST(SqliteSnapshot, ReadsARollbackJournalStoreAndRemovesItsDirectoryWhenDropped) {
  TempDir home;
  fs::path store = home / "store dir %41?#\xc3\xa9";
  fs::create_directory(store);
  fs::path db = store / "history.db";
  make_store(db, Store::rollback, 3);
  auto before = store_state(home.path());

  {
    auto snap = open_sqlite_snapshot(db);
    ASSERT_TRUE(snap) << snap.error().message;
    auto rows = read_rows(snap->connection);
    EXPECT_EQ(rows.count, 3);
    EXPECT_EQ(snap->generation, *sqlite_generation_token(db));
    EXPECT_EQ(snap->generation.size(), 72u) << "database without a log";

    const fs::path& dir = snap->dir.dir;
    EXPECT_EQ(dir.parent_path(), store) << "next to the database";
    EXPECT_EQ(names_in(dir), std::set<std::string>{"snapshot.db"});
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(snap->dir.link_mode, inode_of(snap->dir.db) == inode_of(db));
    EXPECT_EQ(snap->dir.sources.size(), 1u);
    EXPECT_TRUE(snap->dir.wal_absent);

    // Moving the snapshot moves the ownership of its directory with it.
    SqliteSnapshot moved = std::move(*snap);
    EXPECT_TRUE(fs::exists(moved.dir.dir));
    EXPECT_EQ(read_rows(moved.connection).count, 3);
  }
  EXPECT_TRUE(private_dirs(store).empty());
  EXPECT_EQ(store_state(home.path()), before);
}

// A store's schema is whatever its directory's writer made it: a table the
// engine queries may be a view that calls functions with side effects.
TEST(SqliteSnapshot, ConnectionsDistrustTheStoresSchema) {
  TempDir home;
  fs::path db = home / "crafted.db";
  {
    auto c = open_writable(db);
    ASSERT_TRUE(c.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
                          "CREATE VIEW part AS SELECT load_extension('/nonexistent/lib') AS data"));
  }
  auto snap = open_sqlite_snapshot(db);
  ASSERT_TRUE(snap) << snap.error().message;
  auto pragma = [&](const char* sql) {
    auto stmt = snap->connection.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return int64_t{-1};
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return stmt->column_int64(0);
  };
  EXPECT_EQ(pragma("PRAGMA trusted_schema"), 0);
  EXPECT_EQ(pragma("PRAGMA query_only"), 1);
  int defensive = -1;
  sqlite3_db_config(snap->connection.get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  EXPECT_EQ(defensive, 1);

  auto view = snap->connection.prepare("SELECT data FROM part");
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().message.find("unsafe use of load_extension()"), std::string::npos) << view.error().message;
  // Not even the private copy may be written.
  auto write = snap->connection.execute("CREATE TEMP TABLE scratch(x)");
  EXPECT_FALSE(write);
}

TEST(SqliteSnapshot, ReadonlyUriEncodesEveryUnsafeByte) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/a/b-c_d.e~/snapshot.db", "file:/a/b-c_d.e~/snapshot.db?mode=ro"},
           {"/a b/%/?/#/&=", "file:/a%20b/%25/%3F/%23/%26%3D?mode=ro"},
           {"C:\\x\\y", "file:C:/x/y?mode=ro"},
           {"/\xc3\xa9", "file:/%C3%A9?mode=ro"},
           {"/bad\xff", std::nullopt},
       }) {
    EXPECT_EQ(sqlite_readonly_uri(c.path), c.want) << c.path;
  }
}

// Stores that must not be snapshotted are refused before a connection
// exists, with no private directory left behind and nothing changed.
TEST(SqliteSnapshot, RefusesStoresItCannotSnapshotSafely) {
  TempDir probe;
  const bool link_mode = !clones_files(probe.path());
  struct Case {
    std::string name;
    Store store;
    std::function<fs::path(const fs::path& db)> arrange;  // returns the path to open
    std::function<std::string(const fs::path& opened)> cause;
    bool needs_link_mode = false;
  };
  auto journal_cause = [](const fs::path&) { return std::string("rollback journal is active"); };
  const std::vector<Case> cases = {
      {"hot rollback journal", Store::rollback,
       [](const fs::path& db) {
         write_bytes(sqlite_sidecar(db, "-journal"), std::string(512, '\xd9'));
         return db;
       },
       journal_cause},
      {"journal path is a directory", Store::rollback,
       [](const fs::path& db) {
         fs::create_directory(sqlite_sidecar(db, "-journal"));
         return db;
       },
       journal_cause},
      {"symlinked database", Store::rollback,
       [](const fs::path& db) {
         fs::path link = db.parent_path() / "link.db";
         fs::create_symlink(db, link);
         return link;
       },
       [](const fs::path&) { return std::string("link.db is not a plain regular file"); }},
      {"symlinked log", Store::wal_kept,
       [](const fs::path& db) {
         fs::path wal = sqlite_sidecar(db, "-wal");
         fs::rename(wal, db.parent_path() / "elsewhere");
         fs::create_symlink(db.parent_path() / "elsewhere", wal);
         return db;
       },
       [](const fs::path&) { return std::string("store.db-wal is not a plain regular file"); }},
      {"missing database", Store::rollback, [](const fs::path& db) { return db.parent_path() / "missing.db"; },
       [](const fs::path&) { return std::string("No such file or directory (os error 2)"); }},
      {"log without shared memory", Store::wal_kept,
       [](const fs::path& db) {
         fs::remove(sqlite_sidecar(db, "-shm"));
         return db;
       },
       [](const fs::path&) { return std::string("the write-ahead log has no shared-memory file store.db-shm"); },
       true},
      {"shared memory without log", Store::rollback,
       [](const fs::path& db) {
         write_bytes(sqlite_sidecar(db, "-shm"), std::string(32768, '\0'));
         return db;
       },
       [](const fs::path&) { return std::string("SQLite SHM exists without its WAL"); }, true},
  };
  for (const auto& c : cases) {
    if (c.needs_link_mode && !link_mode) continue;
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::path db = home / "store.db";
    make_store(db, c.store, 2);
    fs::path opened = c.arrange(db);
    auto before = store_state(home.path());

    auto snap = open_sqlite_snapshot(opened);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().extended_code, SQLITE_CANTOPEN);
    EXPECT_EQ(snap.error().message, c.cause(opened));
    EXPECT_TRUE(private_dirs(home.path()).empty());
    EXPECT_EQ(store_state(home.path()), before);
  }
}

// A writer in TRUNCATE or PERSIST mode keeps its journal between
// transactions, empty or with its header zeroed: SQLite rolls nothing back
// from it, and the store is read as the last commit left it. A writer that
// dies inside a transaction that changed the database leaves a journal
// SQLite would roll back, whatever its mode: refused.
TEST(SqliteSnapshot, ReadsAStoreBesideAJournalSQLiteWouldNotRollBack) {
  struct Case {
    std::string name;
    Store store;
    const char* died_in = nullptr;  // the journal mode of a writer that died inside its transaction
  };
  for (const Case& c : std::initializer_list<Case>{
           {"truncate mode", Store::truncate_kept},
           {"persist mode", Store::persist_kept},
           {"died in delete mode", Store::rollback, "DELETE"},
           {"died in truncate mode", Store::truncate_kept, "TRUNCATE"},
           {"died in persist mode", Store::persist_kept, "PERSIST"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::path db = home / "store.db";
    make_store(db, c.store, 4);
    std::optional<SqliteConnection> writer;
    if (c.died_in) {
      // What a writer that dies now leaves: its database, with pages the
      // transaction changed already, and its journal, as they stand.
      writer = open_writable(db);
      ASSERT_TRUE(writer->execute(("PRAGMA journal_mode=" + std::string(c.died_in) +
                                   "; PRAGMA cache_size=1; BEGIN; UPDATE t SET body = 'changed';"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                                   "INSERT INTO t(body) SELECT printf('%.*c', 3000, 'y') FROM n;")
                                      .c_str()));
      const fs::path crashed = home / "crashed";
      fs::create_directory(crashed);
      fs::copy_file(db, crashed / "store.db");
      fs::copy_file(sqlite_sidecar(db, "-journal"), crashed / "store.db-journal");
      db = crashed / "store.db";
      ASSERT_NE(testing::read_file(sqlite_sidecar(db, "-journal")).substr(0, 8), std::string(8, '\0'));
    }
    const auto before = store_state(db.parent_path());

    auto snap = open_sqlite_snapshot(db);
    if (c.died_in) {
      ASSERT_FALSE(snap);
      EXPECT_EQ(snap.error().message, "rollback journal is active");
    } else {
      ASSERT_TRUE(snap) << snap.error().message;
      EXPECT_EQ(read_rows(snap->connection).count, 4);
      snap = std::unexpected(SqliteError{});
    }
    EXPECT_TRUE(private_dirs(db.parent_path()).empty());
    EXPECT_EQ(store_state(db.parent_path()), before);
  }
}

// A writer in exclusive locking mode keeps its log's index in its own memory:
// no shared-memory file exists while it holds the database. Where snapshots
// link the live log, the refusal names both the missing file and the lock.
TEST(SqliteSnapshot, NamesTheMissingSharedMemoryFileAndTheWritersLock) {
  TempDir probe;
  if (clones_files(probe.path())) GTEST_SKIP() << "a cloned log needs no live shared-memory file";
  TempDir home;
  const fs::path db = home / "store.db";
  make_store(db, Store::rollback, 2);
  testing::BurstWriter writer([&](int control, int report) {
    auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE);
    if (!c || !c->execute("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;"
                          "INSERT INTO t(body) VALUES ('written under the lock')"))
      ::_exit(2);
    if (::write(report, "s", 1) != 1) ::_exit(5);
    char command = 0;
    while (::read(control, &command, 1) == 1 && command != 'q') {
    }
    c->close();
    ::_exit(0);
  });
  ASSERT_TRUE(fs::exists(sqlite_sidecar(db, "-wal")));
  ASSERT_FALSE(fs::exists(sqlite_sidecar(db, "-shm")));
  const auto before = store_state(home.path());

  auto snap = open_sqlite_snapshot(db);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().extended_code, SQLITE_CANTOPEN);
  EXPECT_EQ(snap.error().message,
            "the write-ahead log has no shared-memory file store.db-shm: a writer holds an exclusive lock on the "
            "database");
  EXPECT_TRUE(private_dirs(home.path()).empty());
  EXPECT_EQ(store_state(home.path()), before);
  writer.finish_whole(db);
}

// The live store moves after its files were placed and before they are
// verified: the snapshot fails and its directory goes.
TEST(SqliteSnapshot, FailsWhenTheStoreMovesWhileSnapshotting) {
  TempDir probe;
  const bool link_mode = !clones_files(probe.path());
  struct Case {
    std::string name;
    Store store;
    std::function<void(const fs::path& db)> move;
    std::function<std::string(const fs::path& db)> cause;  // empty: the snapshot succeeds
    bool needs_link_mode = false;
  };
  const std::vector<Case> cases = {
      {"log appears", Store::rollback,
       [](const fs::path& db) { write_bytes(sqlite_sidecar(db, "-wal"), std::string(100, 'w')); },
       [](const fs::path&) { return std::string("SQLite WAL appeared while snapshotting"); }},
      {"empty log appears", Store::rollback, [](const fs::path& db) { write_bytes(sqlite_sidecar(db, "-wal"), ""); },
       [](const fs::path&) { return std::string("SQLite WAL appeared while snapshotting"); }},
      {"rollback journal appears", Store::rollback,
       [](const fs::path& db) { write_bytes(sqlite_sidecar(db, "-journal"), "j"); },
       [](const fs::path&) { return std::string("SQLite rollback journal appeared while snapshotting"); }},
      // A transaction begins by writing its header into the journal kept
      // from the last one.
      {"kept empty journal gets a header", Store::truncate_kept,
       [](const fs::path& db) { write_bytes(sqlite_sidecar(db, "-journal"), JOURNAL_MAGIC + std::string(20, '\1')); },
       [](const fs::path&) { return std::string("SQLite rollback journal appeared while snapshotting"); }},
      {"kept zeroed journal gets a header", Store::persist_kept,
       [](const fs::path& db) {
         std::fstream journal(sqlite_sidecar(db, "-journal"), std::ios::in | std::ios::out | std::ios::binary);
         journal.write(JOURNAL_MAGIC.data(), static_cast<std::streamsize>(JOURNAL_MAGIC.size()));
       },
       [](const fs::path&) { return std::string("SQLite rollback journal appeared while snapshotting"); }},
      {"kept zeroed journal stays", Store::persist_kept, [](const fs::path&) {}, nullptr},
      {"database touched", Store::rollback, [](const fs::path& db) { set_mtime(db, 1'000'000'000); },
       [](const fs::path&) { return std::string("source changed while snapshotting store.db"); }},
      {"database replaced", Store::rollback,
       [](const fs::path& db) {
         fs::copy_file(db, db.parent_path() / "new.db");
         fs::rename(db.parent_path() / "new.db", db);
       },
       [](const fs::path&) { return std::string("source changed while snapshotting store.db"); }},
      {"log grows", Store::wal_kept, [](const fs::path& db) { append_bytes(sqlite_sidecar(db, "-wal"), "frame"); },
       [](const fs::path&) { return std::string("source changed while snapshotting store.db-wal"); }},
      {"shared memory written in place", Store::wal_kept,
       [](const fs::path& db) {
         std::fstream shm(sqlite_sidecar(db, "-shm"), std::ios::in | std::ios::out | std::ios::binary);
         shm.seekp(200);
         shm.write("changed", 7);
       },
       nullptr, true},
      {"shared memory replaced", Store::wal_kept,
       [](const fs::path& db) {
         fs::path shm = sqlite_sidecar(db, "-shm");
         fs::copy_file(shm, db.parent_path() / "other-shm");
         fs::rename(db.parent_path() / "other-shm", shm);
       },
       [](const fs::path&) { return std::string("source changed while snapshotting store.db-shm"); },
       true},
      {"shared memory appears beside no log", Store::rollback,
       [](const fs::path& db) { write_bytes(sqlite_sidecar(db, "-shm"), ""); },
       [](const fs::path&) { return std::string("SQLite SHM appeared without a snapshot WAL"); }, true},
  };
  for (const auto& c : cases) {
    if (c.needs_link_mode && !link_mode) continue;
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::path db = home / "store.db";
    make_store(db, c.store, 4);
    bool moved = false;
    auto snap = open_sqlite_snapshot(db, [&] {
      EXPECT_EQ(private_dirs(home.path()).size(), 1u);
      c.move(db);
      moved = true;
    });
    EXPECT_TRUE(moved);
    if (!c.cause) {
      ASSERT_TRUE(snap) << snap.error().message;
      EXPECT_EQ(read_rows(snap->connection).count, 4);
      continue;
    }
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().extended_code, SQLITE_CANTOPEN);
    EXPECT_EQ(snap.error().message, c.cause(db));
    EXPECT_TRUE(private_dirs(home.path()).empty());
  }
}

// ---- Reading a store that is being written ----

// A snapshot refused because the store moved while it was taken, and a read
// that failed while the store moved on, are made again on a new snapshot; a
// failure that says nothing of a move is not.
TEST(SqliteSnapshot, ReadsAStoreThatMovedWhileItWasReadAgain) {
  struct Case {
    std::string name;
    int moved_snapshots;     // the first attempts whose snapshot sees the store move
    int moving_reads;        // the first reads that fail and move the store as they do
    bool broken = false;     // every read fails, the store still
    bool not_a_database = false;
    int placed, reads;       // calls, in all
    std::optional<std::pair<std::string, std::string>> failure;  // step and cause
  };
  for (const Case& c : std::initializer_list<Case>{
           {"snapshot refused twice", 2, 0, false, false, 3, 1, std::nullopt},
           {"read failed as the store moved", 0, 1, false, false, 2, 2, std::nullopt},
           {"read failed, the store still", 0, 0, true, false, 1, 1, std::pair{"cannot read", "no such table: x"}},
           {"no database", 0, 0, false, true, 1, 0, std::pair{"cannot open", "file is not a database"}},
       }) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path db = home / "store.db";
    make_store(db, Store::rollback, 4);
    if (c.not_a_database) write_bytes(db, std::string(4096, 'x'));
    int placed = 0, reads = 0;
    time_t moved = 1'000'000'000;
    auto got = read_sqlite_store(
        db,
        [&](const SqliteSnapshot& snap) -> std::optional<std::string> {
          EXPECT_EQ(read_rows(snap.connection).count, 4);
          if (++reads <= c.moving_reads) {
            set_mtime(db, ++moved);
            return "moved";
          }
          if (c.broken) return "no such table: x";
          return std::nullopt;
        },
        [&] {
          if (++placed <= c.moved_snapshots) set_mtime(db, ++moved);
        });
    EXPECT_EQ(placed, c.placed);
    EXPECT_EQ(reads, c.reads);
    if (!c.failure) {
      ASSERT_TRUE(got) << got.error().cause;
      EXPECT_EQ(read_rows(got->connection).count, 4);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().step, c.failure->first);
      EXPECT_EQ(got.error().cause, c.failure->second);
      EXPECT_FALSE(got.error().busy);
    }
    EXPECT_FALSE(busy_sqlite_store(db));
    got = std::unexpected(StoreReadFailure{});
    EXPECT_TRUE(private_dirs(home.path()).empty());
  }
}

// A store that moves during every attempt is busy, and stays so for the run:
// a later read, of the store now still, fails at once with the same cause.
// So does a store that a writer holds with its rollback journal throughout
// the patience. Once the run is over the store is read afresh.
TEST(SqliteSnapshot, AStoreMovingOnEveryAttemptIsBusyForTheRun) {
  std::optional<BusyStoresOnce> run{std::in_place};
  TempDir home;
  const fs::path db = home / "store.db", other = home / "other.db", held = home / "held.db";
  for (const fs::path& p : {db, other, held}) make_store(p, Store::rollback, 4);
  int placed = 0, reads = 0;
  const SnapshotReader reader = [&](const SqliteSnapshot&) {
    ++reads;
    return std::optional<std::string>();
  };
  time_t moved = 1'000'000'000;
  auto got = read_sqlite_store(db, reader, [&] {
    ++placed;
    set_mtime(db, ++moved);
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().busy);
  EXPECT_EQ(got.error().step, "cannot read");
  EXPECT_EQ(got.error().cause, "busy, still being written after " + std::to_string(placed) +
                                   " attempt(s): source changed while snapshotting store.db");
  EXPECT_GE(placed, SNAPSHOT_SURE_ATTEMPTS);
  EXPECT_LE(placed, SNAPSHOT_ATTEMPTS);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(busy_sqlite_store(db), got.error().cause);
  EXPECT_TRUE(private_dirs(home.path()).empty());

  placed = 0;
  auto again = read_sqlite_store(db, reader, [&] { ++placed; });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().busy);
  EXPECT_EQ(again.error().cause, got.error().cause);
  EXPECT_EQ(placed, 0);
  EXPECT_EQ(reads, 0);

  EXPECT_TRUE(read_sqlite_store(other, reader));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(busy_sqlite_store(other));

  // A rollback journal beside a database that a writer holds: as a write
  // in progress. One that no writer holds is hot and refused at once.
  write_bytes(sqlite_sidecar(held, "-journal"), "j");
  write_bytes(sqlite_sidecar(other, "-journal"), "j");
  const int writer = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0x40000000;  // SQLite's pending byte, reserved byte and shared range
  lock.l_len = 512;
  ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &lock), 0);
  auto journal = read_sqlite_store(held, reader);
  ::close(writer);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().cause, "busy, still being written after 1 attempt(s): rollback journal is active");
  auto hot = read_sqlite_store(other, reader);
  ASSERT_FALSE(hot);
  EXPECT_FALSE(hot.error().busy);
  EXPECT_EQ(hot.error().step, "cannot open");
  EXPECT_EQ(hot.error().cause, "rollback journal is active");
  EXPECT_EQ(reads, 1);

  run.reset();
  EXPECT_FALSE(busy_sqlite_store(db));
  EXPECT_TRUE(read_sqlite_store(db, reader));
  EXPECT_EQ(reads, 2);
}

// A live journal beside a database that no writer holds is hot, unless it
// went, or no longer holds a transaction, by the time that was asked: its
// writer committed meanwhile, and the store is read again. One that changes
// at every look is a store being written.
TEST(SqliteSnapshot, AJournalThatGoesWhileItIsLookedAtIsAWrite) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& journal)> commit;  // at each look that finds the journal live
    std::optional<std::string> cause;                      // of the failure; none when read
  };
  const std::string moving = "busy, still being written after {n} attempt(s): rollback journal is active";
  for (const Case& c : std::initializer_list<Case>{
           {"deleted", [](const fs::path& j) { fs::remove(j); }, std::nullopt},
           {"emptied", [](const fs::path& j) { write_bytes(j, ""); }, std::nullopt},
           {"header zeroed",
            [](const fs::path& j) {
              std::fstream journal(j, std::ios::in | std::ios::out | std::ios::binary);
              journal.write(std::string(28, '\0').data(), 28);
            },
            std::nullopt},
           {"stays", [](const fs::path&) {}, "rollback journal is active"},
           {"written at every look", [](const fs::path& j) { append_bytes(j, "page"); }, moving},
       }) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path db = home / "store.db", journal = sqlite_sidecar(db, "-journal");
    make_store(db, Store::rollback, 4);
    write_bytes(journal, JOURNAL_MAGIC + std::string(500, '\1'));
    int found = 0, reads = 0;
    auto got = read_sqlite_store(
        db,
        [&](const SqliteSnapshot& snap) {
          ++reads;
          EXPECT_EQ(read_rows(snap.connection).count, 4);
          return std::optional<std::string>();
        },
        SnapshotSeams{{}, [&] {
                        ++found;
                        c.commit(journal);
                      }});
    if (!c.cause) {
      ASSERT_TRUE(got) << got.error().cause;
      EXPECT_EQ(found, 1);
      EXPECT_EQ(reads, 1);
    } else {
      ASSERT_FALSE(got);
      std::string cause = *c.cause;
      if (auto at = cause.find("{n}"); at != std::string::npos) cause.replace(at, 3, std::to_string(found));
      EXPECT_EQ(got.error().cause, cause);
      EXPECT_EQ(got.error().busy, cause != "rollback journal is active");
      EXPECT_GE(found, got.error().busy ? SNAPSHOT_SURE_ATTEMPTS : 1);
      EXPECT_LE(found, got.error().busy ? SNAPSHOT_ATTEMPTS : 1);
      EXPECT_EQ(reads, 0);
    }
    got = std::unexpected(StoreReadFailure{});
    EXPECT_TRUE(private_dirs(home.path()).empty());
  }
}

// ---- A store written by a live agent ----

// The agent: a separate process that inserts rows into a WAL-mode store with
// frequent checkpoints, in bursts the test asks for, so that the test knows
// when the store moves and when it stands still. It reports 's' once started,
// answers 'b' with a burst of inserts followed by 'd', and stays idle between
// bursts with its connection open; 'q' (or a closed pipe) ends it.
constexpr int BURST = 64;

[[noreturn]] void run_writer(const fs::path& db, int control_fd, int report_fd) {
  auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE);
  if (!c || !c->execute("PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=8")) ::_exit(2);
  auto insert = c->prepare("INSERT INTO t(body) VALUES (printf('row %d %.*c', ?1, 300, 'x'))");
  if (!insert) ::_exit(3);
  int i = 0;
  auto insert_row = [&] {
    if (!insert->bind_int64(1, i++) || !insert->step() || !insert->reset()) ::_exit(4);
  };
  insert_row();
  if (::write(report_fd, "s", 1) != 1) ::_exit(5);
  char command = 0;
  while (::read(control_fd, &command, 1) == 1 && command == 'b') {
    for (int n = 0; n < BURST; ++n) insert_row();
    if (::write(report_fd, "d", 1) != 1) ::_exit(5);
  }
  insert = SqliteStatement();
  c->close();
  ::_exit(0);
}

TEST(SqliteSnapshot, SnapshotsALiveWalStoreWithoutWritingIt) {
  TempDir home;
  fs::path db = home / "live.db";
  {
    auto c = open_writable(db);
    ASSERT_TRUE(c.execute("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"));
  }
  testing::BurstWriter writer([&](int control, int report) { run_writer(db, control, report); });

  // While it writes: every snapshot either reads a consistent state, no older
  // than the one read before, or fails while the store is moving. Between
  // bursts the store stands still, and then a snapshot has to succeed.
  int consistent = 0;
  int64_t last_count = 0;
  for (int burst = 0; burst < 6; ++burst) {
    writer.send('b');
    while (!writer.burst_done()) {
      // A token read can itself race the writer; that too means movement.
      auto before = sqlite_generation_token(db);
      if (!before) continue;
      auto snap = open_sqlite_snapshot(db);
      if (!snap) {
        auto after = sqlite_generation_token(db);
        EXPECT_TRUE(!after || *after != *before) << "failed while the store stood still: " << snap.error().message;
        continue;
      }
      // As a reader does: what was read counts only when the store did not
      // move meanwhile. A checkpoint of the agent may pull pages from under a
      // read, which then fails or sees two states.
      auto rows = query_rows(snap->connection);
      auto now = sqlite_generation_token(db);
      if (!now || *now != snap->generation) continue;
      ASSERT_TRUE(rows) << "failed while the store stood still: " << rows.error().message;
      ASSERT_GT(rows->count, 0);
      EXPECT_EQ(rows->count, rows->max_id) << "rows from two states of the store";
      EXPECT_GE(rows->count, last_count);
      last_count = rows->count;
      ++consistent;
    }
    auto snap = open_sqlite_snapshot(db);
    ASSERT_TRUE(snap) << "failed while the store stood still: " << snap.error().message;
    auto rows = query_rows(snap->connection);
    ASSERT_TRUE(rows) << "failed while the store stood still: " << rows.error().message;
    auto now = sqlite_generation_token(db);
    EXPECT_TRUE(now && *now == snap->generation) << "the store moved between bursts";
    EXPECT_EQ(rows->count, rows->max_id) << "rows from two states of the store";
    EXPECT_EQ(rows->count, 1 + BURST * (burst + 1)) << "the snapshot sees every committed row";
    EXPECT_GE(rows->count, last_count);
    last_count = rows->count;
    ++consistent;
  }
  EXPECT_GE(consistent, 6);
  EXPECT_TRUE(private_dirs(home.path()).empty());

  // Idle, connection open, log and shared memory in place: snapshots
  // succeed and leave every byte and inode of the store as it was.
  const auto before = store_state(home.path());
  const fs::path live_shm = sqlite_sidecar(db, "-shm");
  int64_t paused_count = -1;
  for (int i = 0; i < 4; ++i) {
    auto snap = open_sqlite_snapshot(db);
    ASSERT_TRUE(snap) << snap.error().message;
    Rows rows = read_rows(snap->connection);
    if (paused_count < 0) paused_count = rows.count;
    EXPECT_EQ(rows.count, paused_count);
    EXPECT_GE(rows.count, last_count);
    // Whatever reaches the agent's database and log is read-only.
    for (const fs::path& live : {db, sqlite_sidecar(db, "-wal")}) {
      auto modes = access_modes_on(live);
      if (snap->dir.link_mode) {
        EXPECT_GE(modes.size(), 2u) << "our pin and SQLite's own descriptor on " << live;
      }
      for (int mode : modes) EXPECT_EQ(mode, O_RDONLY) << live;
    }
    if (snap->dir.link_mode) {
      EXPECT_EQ(inode_of(snap->dir.db), inode_of(db));
      EXPECT_EQ(inode_of(sqlite_sidecar(snap->dir.db, "-wal")), inode_of(sqlite_sidecar(db, "-wal")));
      ASSERT_TRUE(fs::exists(sqlite_sidecar(snap->dir.db, "-shm")));
      EXPECT_NE(inode_of(sqlite_sidecar(snap->dir.db, "-shm")), inode_of(live_shm)) << "shared memory is copied";
    }
    // The agent's shared memory is pinned read-only and never mapped.
    for (int mode : access_modes_on(live_shm)) EXPECT_EQ(mode, O_RDONLY);
    EXPECT_FALSE(mapped(live_shm));
  }
  EXPECT_EQ(store_state(home.path()), before);
  EXPECT_TRUE(private_dirs(home.path()).empty());

  // The agent finishes cleanly and its store is whole.
  writer.finish_whole(db);
  auto c = open_writable(db);
  EXPECT_GE(read_rows(c).count, paused_count);
}

// Worker threads snapshot at the same time: every one gets a directory of
// its own in the same place.
TEST(SqliteSnapshot, ConcurrentSnapshotsGetDistinctDirectories) {
  TempDir home;
  constexpr int THREADS = 4;
  for (int t = 0; t < THREADS; ++t) make_store(home / ("s" + std::to_string(t) + ".db"), Store::rollback, t + 1);
  std::vector<std::thread> threads;
  std::vector<int> failures(THREADS, 0);
  std::vector<std::set<std::string>> seen(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      fs::path db = home / ("s" + std::to_string(t) + ".db");
      std::vector<SqliteSnapshot> open;
      for (int i = 0; i < 5; ++i) {
        auto snap = open_sqlite_snapshot(db);
        if (!snap || read_rows(snap->connection).count != t + 1) {
          ++failures[t];
          continue;
        }
        seen[t].insert(snap->dir.dir.filename().native());
        open.push_back(std::move(*snap));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(failures[t], 0);
    all.insert(seen[t].begin(), seen[t].end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * 5));
  EXPECT_TRUE(private_dirs(home.path()).empty());
}

// ---- Leftovers of dead engines ----

struct Leftover {
  std::string name;
  std::vector<std::string> files = {"snapshot.db", "snapshot.db-wal"};
  mode_t mode = 0700;
  int64_t age_seconds = 7 * 3600;
  bool directory = true;
};

void make_leftover(const fs::path& parent, const Leftover& l) {
  fs::path dir = parent / l.name;
  if (!l.directory) {
    write_bytes(dir, "");
  } else {
    fs::create_directory(dir);
    for (const auto& f : l.files) {
      if (f == "symlink:snapshot.db") {
        fs::create_symlink("/etc/hostname", dir / "snapshot.db");
      } else {
        write_bytes(dir / f, "bytes");
      }
    }
    ::chmod(dir.c_str(), l.mode);
  }
  set_mtime(dir, ::time(nullptr) - l.age_seconds);
}

std::string dead(std::string_view rest) { return ".quorl-sqlite-2147483647-" + std::string(rest); }

TEST(SqliteSnapshot, SweepsOnlyOldLeftoversOfDeadProcesses) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    Leftover leftover;
    bool removed;
  };
  const std::vector<Case> cases = {
      {{dead("1a2b-0")}, true},
      {{dead("ABCDEF-ff"), {"snapshot.db", "snapshot.db-wal", "snapshot.db-shm"}}, true},
      {{".quorl-sqlite-+2147483646-1-2", {}}, true},
      {{dead("1-1"), {"snapshot.db", "notes"}}, false},
      {{dead("1-2"), {"snapshot.db", "snapshot.db-wal", "snapshot.db-shm", "snapshot.db-journal"}}, false},
      {{dead("1-3"), {"symlink:snapshot.db"}}, false},
      {{dead("1-4"), {"snapshot.db"}, 0750}, false},
      {{dead("1-5"), {"snapshot.db"}, 0700, 5 * 3600}, false},
      {{dead("1-6"), {"snapshot.db"}, 0700, -7 * 3600}, false},
      {{dead("1-7"), {}, 0700, 7 * 3600, false}, false},
      {{".quorl-sqlite-" + me + "-1-8"}, false},
      {{".quorl-sqlite-4294967295-1-9"}, false},
      {{".quorl-sqlite-4294967296-1-a"}, false},
      {{dead("1-b-c")}, false},
      {{dead("1-xyz")}, false},
      {{dead("-1")}, false},
      {{".quorl-sqlite-x1-1-1"}, false},
  };
  TempDir home;
  fs::path db = home / "store.db";
  make_store(db, Store::rollback, 1);
  for (const auto& c : cases) make_leftover(home.path(), c.leftover);
  if (::geteuid() == 0) {
    make_leftover(home.path(), {dead("1-f")});
    ASSERT_EQ(::lchown((home / dead("1-f")).c_str(), 65534, 65534), 0);
    set_mtime(home / dead("1-f"), ::time(nullptr) - 7 * 3600);
  }

  ASSERT_TRUE(open_sqlite_snapshot(db));
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(home / c.leftover.name)), c.removed) << c.leftover.name;
  }
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(home / dead("1-f"))) << "another user's directory";
  }
}

TEST(SqliteSnapshot, SweepRemovesAtMostEightLeftoversPerCall) {
  TempDir home;
  fs::path db = home / "store.db";
  make_store(db, Store::rollback, 1);
  for (int i = 0; i < 10; ++i) make_leftover(home.path(), {dead("1-" + std::to_string(i))});
  ASSERT_TRUE(open_sqlite_snapshot(db));
  EXPECT_EQ(private_dirs(home.path()).size(), 2u);
  ASSERT_TRUE(open_sqlite_snapshot(db));
  EXPECT_TRUE(private_dirs(home.path()).empty());
}

// ---- A database directory that refuses the private directory ----

// Sets the immutable flag on a directory for the scope of one test.
class ImmutableDir {
 public:
  explicit ImmutableDir(const fs::path& dir) : dir_(dir) { ok_ = set(true); }
  ~ImmutableDir() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path dir_;
  bool ok_ = false;
};

class TmpDirOverride {
 public:
  explicit TmpDirOverride(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The database's own directory refuses the private directory and the
// temporary directory lies on another file system: files are copied, up to
// the copy limit.
TEST(SqliteSnapshot, CopiesIntoTheTemporaryDirectoryOnAnotherFileSystem) {
  TempDir home;
  fs::path other_fs = "/dev/shm";
  struct stat a, b;
  if (::stat(other_fs.c_str(), &b) != 0 || ::stat(home.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  std::string pattern = (other_fs / "quorl-snapshot-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path tmp = pattern;
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{tmp};

  fs::path db = home / "store.db";
  make_store(db, Store::wal_kept, 5);
  fs::path big = home / "big.db";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(4096, 'b');
  }
  fs::resize_file(big, 20'000'000);
  auto before = store_state(home.path());

  ImmutableDir immutable(home.path());
  if (!immutable.ok()) GTEST_SKIP() << "cannot make a directory immutable here";
  TmpDirOverride override_tmp(tmp);
  {
    auto snap = open_sqlite_snapshot(db);
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->dir.dir.parent_path(), tmp);
    EXPECT_FALSE(snap->dir.link_mode);
    EXPECT_NE(inode_of(snap->dir.db), inode_of(db));
    EXPECT_EQ(read_rows(snap->connection).count, 5) << "the rows live in the copied log";
    EXPECT_EQ(snap->dir.sources.size(), 2u) << "database and log; shared memory is not copied";
  }
  auto refused = open_sqlite_snapshot(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "big.db cannot be cloned safely");
  EXPECT_TRUE(private_dirs(tmp).empty());
  EXPECT_EQ(store_state(home.path()), before);
}

}  // namespace
}  // namespace quorl
