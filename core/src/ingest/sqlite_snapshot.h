#pragma once
// Private read-only snapshots of live SQLite stores. An agent's database is
// never opened where it lies: its files are pinned by open handles, placed in
// a private directory (reflink clones, hard links or byte copies), proved not
// to have moved while that happened and while SQLite read the copy's schema,
// and only then is a read-only connection on the copy handed out.
//
// The agent's files are never written. Where a file is shared by hard link,
// SQLite reaches it only through read-only descriptors (the database always;
// the write-ahead log through the snapshot VFS, which opens an existing log
// read-only), and the shared-memory file, which SQLite writes, is always a
// private copy. Checkpoints on close are off for snapshot connections.
//
// The store's schema is not trusted: snapshot connections run only innocuous
// functions from views and triggers, load no extensions, are defensive and
// query only.
//
// Private directories are named ".quorl-sqlite-{pid}-{nanos hex}-{counter hex}",
// mode 0700, next to the database when possible, else in TMPDIR (or /tmp),
// and hold "snapshot.db" with possibly "snapshot.db-wal" and "snapshot.db-shm".
// Leftovers of dead processes older than 6 hours are swept by later snapshots.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fs/file_identity.h"
#include "ingest/sqlite_identity.h"
#include "sqlite.h"

namespace quorl {

// Byte copies into a private directory are limited to this size per file.
inline constexpr uint64_t SNAPSHOT_COPY_LIMIT = 16'777'216;

// One live file pinned while its private image exists.
struct SnapshotSource {
  FileMetadata metadata;  // of the open handle
  std::filesystem::path path;
  FileHandle handle;           // open for reading until the guard is dropped
  bool identity_only = false;  // the shared-memory file: only device and inode are checked
};

// The guard of one private directory. Dropping it removes the directory
// recursively (a failure is ignored) and then closes every source handle.
struct SnapshotDir {
  std::filesystem::path dir;
  std::filesystem::path db;             // dir / "snapshot.db"
  std::vector<SnapshotSource> sources;  // in the order they were pinned
  std::filesystem::path source;         // the live database
  std::string generation;               // taken before anything was copied
  bool wal_absent = false;
  bool shm_absent = false;
  bool link_mode = false;

  SnapshotDir(std::filesystem::path dir, std::filesystem::path source, std::string generation);
  SnapshotDir(SnapshotDir&& other) noexcept;
  SnapshotDir& operator=(SnapshotDir&& other) noexcept;
  SnapshotDir(const SnapshotDir&) = delete;
  SnapshotDir& operator=(const SnapshotDir&) = delete;
  ~SnapshotDir();

 private:
  void release();
};

// A read-only connection on a private image of a live database.
struct SqliteSnapshot {
  // Declared first so that it is destroyed last: the connection closes
  // before its files go.
  SnapshotDir dir;
  SqliteConnection connection;
  // The generation token of the live database taken before the copy (and
  // found unchanged after the connection read the schema). Readers compare a
  // fresh `sqlite_generation_token` with it before and after they read.
  std::string generation;

  SqliteSnapshot(SnapshotDir dir, SqliteConnection connection, std::string generation);
  SqliteSnapshot(SqliteSnapshot&&) noexcept = default;
  SqliteSnapshot& operator=(SqliteSnapshot&& other) noexcept;
};

// Moments of a snapshot at which tests move the live store.
struct SnapshotSeams {
  // The private files are in place and not yet verified.
  std::function<void()> placed;
  // A rollback journal that may hold a transaction was found beside the
  // database, and whether a writer holds the database is not yet asked.
  std::function<void()> journal_found;
};

// Opens a private read-only snapshot of the live database at `database`.
// A rollback journal that is empty or whose first byte is zero, as a writer
// in TRUNCATE or PERSIST mode keeps it between transactions, is none: SQLite
// rolls nothing back from it. Any other makes the snapshot refused.
// Refusals and races fail with SQLITE_CANTOPEN and their cause alone, which
// names the file at fault by its name, not its path: "rollback journal is
// active", "source changed while snapshotting {name}-wal", "the write-ahead
// log has no shared-memory file {name}-shm[: a writer holds an exclusive lock
// on the database]". Failures of SQLite itself on the copy come as SQLite
// reports them ("file is not a database"). Callers name the database in front
// of either. Nothing is retried here (`read_sqlite_store` below retries); on
// failure the private directory is already gone.
SqliteResult<SqliteSnapshot> open_sqlite_snapshot(const std::filesystem::path& database);

// The same, calling `placed` once the private files are in place and before
// they are verified for the first time: tests move the live store there.
SqliteResult<SqliteSnapshot> open_sqlite_snapshot(const std::filesystem::path& database,
                                                  const std::function<void()>& placed);

// ---- Stores being written ----
//
// An agent may write its store while the engine reads it. A snapshot refused
// because the store moved while it was taken (a rollback journal beside a
// database that a writer holds, or that went or changed while it was looked
// at, a file or the generation changed), and a read through a snapshot that
// failed while the live store moved on, are made again; a journal that no
// writer holds and that stays is hot, left by one that died, and is no reason
// to wait. The first
// SNAPSHOT_SURE_ATTEMPTS attempts are always made; after them none starts
// later than SNAPSHOT_PATIENCE after the first, and there are at most
// SNAPSHOT_ATTEMPTS. Before each comes a pause of 1, 2, 4, 8 and then 16 ms
// (63 ms in all at most) or, while a rollback journal is there, a wait for it
// to go, which ends with the patience. A store that moved on every attempt is
// busy: its failure is said "busy, still being written after {n} attempt(s):
// {last cause}". While a BusyStoresOnce lives it stays busy, so that every
// look at it in one run (before, while and after reading) finds it so at
// once, with that one cause.
inline constexpr int SNAPSHOT_ATTEMPTS = 8;
inline constexpr int SNAPSHOT_SURE_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds SNAPSHOT_PATIENCE{150};

// The bounded patience of one read of a store.
class StorePatience {
 public:
  StorePatience();
  // After an attempt that found the store moving: waits while `held`
  // (something that holds the store, polled) answers true, else pauses, and
  // answers whether another attempt may start.
  bool again(const std::function<bool()>& held = {});
  // The attempts made, the one under way included.
  int attempts() const { return attempts_; }

 private:
  std::chrono::steady_clock::time_point start_;
  int attempts_ = 1;
};

// While one lives, a file found busy stays so: a read of it fails at once
// with the cause first said, and the run's looks at it agree. A command that
// looks at the stores several times holds one for its whole run. One at a
// time per process; without one, every read tries afresh.
class BusyStoresOnce {
 public:
  BusyStoresOnce();
  ~BusyStoresOnce();
  BusyStoresOnce(const BusyStoresOnce&) = delete;
  BusyStoresOnce& operator=(const BusyStoresOnce&) = delete;
};

// The cause of the file at `path` (a database, or a sidecar whose identity
// could not be taken) after `attempts` attempts that each found it moving,
// the last with `cause`. While a BusyStoresOnce lives the file is marked busy,
// and the cause is the one it was first marked with.
std::string mark_sqlite_store_busy(const std::filesystem::path& path, int attempts, std::string_view cause);
// The cause of a file marked busy while the living BusyStoresOnce has, if any.
std::optional<std::string> busy_sqlite_store(const std::filesystem::path& path);

// Why a store could not be read through a snapshot.
struct StoreReadFailure {
  std::string step;   // "cannot open" (no snapshot) or "cannot read" (a busy store included)
  std::string cause;  // without the path
  bool busy = false;
};

// A read through a snapshot: nothing when it read the store, else the cause
// of its failure. It may run several times, on a new snapshot each time.
using SnapshotReader = std::function<std::optional<std::string>(const SqliteSnapshot&)>;

// Opens a snapshot of the live `database` and reads it with `read`, taking
// both again while the store moves, as above: the snapshot that was read, or
// the failure of the last attempt. A store marked busy fails at once.
std::expected<SqliteSnapshot, StoreReadFailure> read_sqlite_store(const std::filesystem::path& database,
                                                                  const SnapshotReader& read);
// The same, calling `placed` in every attempt as `open_sqlite_snapshot` does:
// tests move the store there.
std::expected<SqliteSnapshot, StoreReadFailure> read_sqlite_store(const std::filesystem::path& database,
                                                                  const SnapshotReader& read,
                                                                  const std::function<void()>& placed);
// The same, calling the seams in every attempt.
std::expected<SqliteSnapshot, StoreReadFailure> read_sqlite_store(const std::filesystem::path& database,
                                                                  const SnapshotReader& read,
                                                                  const SnapshotSeams& seams);

// "file:{path}?mode=ro" with every backslash turned into "/" and every byte
// other than ASCII letters, digits and "-._~/:" percent-encoded with
// uppercase hex digits; absent when the path is not valid UTF-8.
std::optional<std::string> sqlite_readonly_uri(const std::filesystem::path& path);

}  // namespace quorl
