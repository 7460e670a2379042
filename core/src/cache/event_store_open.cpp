/*
 * Opens the SQLite event store for writing or for reading and upgrades older stores on the way.
 * The writable path creates the file, reads the version and checks the existing tables before it
 * changes any schema; only then does it set the journal mode, create tables, migrate rows and add
 * the index, and a store that was not yet current is checked once more at the end. The read-only
 * path makes the same file, directory and table checks but alters nothing. In both, the directory
 * handle lives until the last check, which confirms that the path still leads to it.
 */
#include "cache/event_store_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <system_error>
#include <vector>

#include "cache/event_files.h"
#include "cache/event_layout.h"
#include "cache/event_sql.h"
#include "cache/event_stats.h"
#include "cache/event_store_validate.h"
#include "digest.h"
#include "fs/dir_handle.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

constexpr const char* CREATION_SCRIPT =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS event_sessions ( name TEXT PRIMARY KEY, agent TEXT NOT NULL, session TEXT NOT NULL, "
    "hash INTEGER NOT NULL, n_events INTEGER NOT NULL, payload BLOB NOT NULL, digest BLOB NOT NULL, "
    "stats BLOB NOT NULL ) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS event_meta ( key TEXT PRIMARY KEY, value BLOB NOT NULL ) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS event_agent_state ( agent TEXT PRIMARY KEY, row_count INTEGER NOT NULL, "
    "root_a INTEGER NOT NULL, root_b INTEGER NOT NULL, calls INTEGER NOT NULL, fails INTEGER NOT NULL, "
    "known INTEGER NOT NULL, subagents INTEGER NOT NULL ) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS event_tool_stats ( agent TEXT NOT NULL, name TEXT NOT NULL, n INTEGER NOT NULL, "
    "fails INTEGER NOT NULL, PRIMARY KEY(agent,name) ) WITHOUT ROWID;";

// Run after the migration and apart from the script above. A store already at the current version
// has passed a check that demands this index, so there the statement changes nothing.
constexpr const char* AGENT_INDEX_SQL = "CREATE INDEX IF NOT EXISTS event_sessions_agent ON event_sessions(agent)";

// Only sizes the page vector. The query in read_migration_page spells out the same number in its
// LIMIT, so change both together.
constexpr int MIGRATION_PAGE = 128;

Error unsupported_version(int64_t version) {
  return Error("unsupported event store version " + std::to_string(version));
}

// SQLite reports 0 for a database whose version was never set, so a newly created store takes the
// same path as an old one at version 0.
Result<int64_t> read_user_version(const SqliteConnection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return sql_fail(stmt.error());
  auto row = stmt->step();
  if (!row) return sql_fail(row.error());
  if (!*row) return fail(no_rows_error());
  return column_i64_strict(*stmt, 0);
}

// The events directory, opened without following a link at its name, with
// the path SQLite is to open it by: the directory's parent resolved through
// the file system and the directory's own name. SQLite opens by path and,
// with NOFOLLOW, refuses a link anywhere in it; the path is checked to reach
// the directory opened here before SQLite sees it, and the caller checks it
// again once SQLite has opened its files, so a store is never opened, nor its
// files created, through a link that replaced the directory.
Result<DirHandle> open_store_dir(const fs::path& events_dir) {
  auto dir = open_dir_nofollow(events_dir);
  if (!dir) return fail(std::move(dir).error());
  // A path with a trailing slash has an empty filename: "a/events/" becomes "a/events", with
  // parent "a". A bare "events" has no parent path, so "." stands in for it.
  const fs::path named = events_dir.has_filename() ? events_dir : events_dir.parent_path();
  const fs::path parent = named.has_parent_path() ? named.parent_path() : fs::path(".");
  std::error_code ec;
  // Only the parent is resolved. The directory's own name is appended as given, so a link in that
  // place is not quietly followed here.
  const fs::path resolved = fs::canonical(parent, ec);
  if (ec) return fail(Error::os(ec.value()).context("cannot resolve directory " + display_path(parent)));
  DirHandle out{std::move(dir->fd), resolved / named.filename()};
  if (auto st = check_dir_unmoved(out); !st) return fail(std::move(st).error());
  return out;
}

// The store file is created owner-only before SQLite sees it, and SQLite
// gives its -wal and -shm the store's mode: payloads hold tool inputs and
// outputs. An existing file is left as it is.
Status create_store_file(const DirHandle& dir) {
  int fd;
  do {
    // O_EXCL makes this call either create the file with mode 0600 or fail with EEXIST, which
    // counts as success below. The new file is empty, and SQLite takes an empty file as a new
    // database.
    fd = ::openat(dir.fd.get(), std::string(EVENT_STORE_FILE).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(Error::last_os().context("cannot create " + display_path(event_store_path(dir.path))));
  }
  ::close(fd);
  return {};
}

// Whether a table of this name exists, letter case ignored.
Result<bool> table_exists(const SqliteConnection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT name FROM sqlite_schema WHERE type='table'");
  if (!stmt) return sql_fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) return false;
    if (eq_ignore_ascii_case(stmt->column_text(0), name)) return true;
  }
}

// The test of a store at version 0 or 1 before it is migrated: the tables it
// has, `event_sessions` with its older column list. The two columns the
// migration adds are accepted too, so that a store whose first open or
// migration was interrupted migrates again instead of reading as corrupt.
Status check_legacy_tables(const SqliteConnection& conn, int64_t version) {
  std::vector<EventTable> present;
  for (EventTable table : EVENT_TABLES) {
    // A version 1 store must have these two tables, so they are not looked up first: if one is
    // absent, the column check reports its columns as missing. Any other absent table is skipped,
    // which lets an empty version 0 store pass with nothing in `present`.
    const bool assumed = version == 1 && (table == EventTable::sessions || table == EventTable::meta);
    if (!assumed) {
      auto exists = table_exists(conn, event_table_name(table));
      if (!exists) return fail(std::move(exists).error());
      if (!*exists) continue;
    }
    if (table == EventTable::sessions) {
      auto live = read_event_table_columns(conn, table);
      if (!live) return fail(std::move(live).error());
      const EventTableSpec legacy = legacy_event_sessions_spec();
      std::vector<std::string_view> columns(legacy.columns.begin(), legacy.columns.end());
      // If an earlier run stopped after adding digest, the expected list becomes the six older
      // columns plus digest, and stats is not demanded.
      for (std::string_view added : {std::string_view("digest"), std::string_view("stats")})
        if (live->columns.contains(std::string(added))) columns.push_back(added);
      if (auto st = check_event_table_columns(conn, table, {columns, legacy.primary_key}); !st) return st;
    } else if (auto st = check_event_table_columns(conn, table, event_table_spec(table)); !st) {
      return st;
    }
    present.push_back(table);
  }
  // The agent index is not required here, because the writable open creates it only after the
  // migration.
  return check_event_schema_inventory(conn, present, false);
}

// Holds copies of the column values, because SQLite's own column memory does not outlast the next
// step of the statement.
struct MigrationRow {
  std::string name, agent, session;
  int64_t hash = 0;
  int64_t n_events = 0;
  std::string payload, stats;
};

Result<std::vector<MigrationRow>> read_migration_page(const SqliteConnection& conn, const std::string& cursor) {
  // Paging goes by key, not by offset: each page starts after the last name of the one before.
  // With 300 rows the pages hold 128, 128 and 44, and a fourth, empty page ends the loop. The
  // updates never change a name, so no row moves between pages.
  auto stmt = conn.prepare(
      "SELECT name,agent,session,hash,n_events,payload,stats FROM event_sessions WHERE name>?1 ORDER BY name "
      "LIMIT 128");
  if (!stmt) return sql_fail(stmt.error());
  if (auto st = stmt->bind_text(1, cursor); !st) return sql_fail(st.error());
  std::vector<MigrationRow> page;
  page.reserve(MIGRATION_PAGE);
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) return page;
    MigrationRow r;
    std::string* texts[] = {&r.name, &r.agent, &r.session};
    for (int i = 0; i < 3; ++i) {
      auto v = column_text_strict(*stmt, i);
      if (!v) return fail(std::move(v).error());
      *texts[i] = std::string(*v);
    }
    auto hash = column_i64_strict(*stmt, 3);
    if (!hash) return fail(std::move(hash).error());
    auto n = column_i64_strict(*stmt, 4);
    if (!n) return fail(std::move(n).error());
    auto payload = column_blob_strict(*stmt, 5);
    if (!payload) return fail(std::move(payload).error());
    r.hash = *hash;
    r.n_events = *n;
    r.payload = std::string(*payload);
    auto stats = column_blob_strict(*stmt, 6);
    if (!stats) return fail(std::move(stats).error());
    r.stats = std::string(*stats);
    page.push_back(std::move(r));
  }
}

// Steps 5 to 8 of the migration, inside the caller's IMMEDIATE transaction.
Status migrate_rows(const SqliteConnection& conn,
                    const std::map<std::string, EventFileStats, std::less<>>& legacy_stats) {
  AgentStatsMap map;
  std::string cursor;
  auto update = conn.prepare("UPDATE event_sessions SET digest=?2, stats=?3 WHERE name=?1");
  if (!update) return sql_fail(update.error());
  for (;;) {
    auto page = read_migration_page(conn, cursor);
    if (!page) return fail(std::move(page).error());
    if (page->empty()) break;
    for (const MigrationRow& row : *page) {
      EventFileStats stats;
      if (auto it = legacy_stats.find(row.name); it != legacy_stats.end()) {
        stats = it->second;
      } else if (auto decoded = decode_event_file_stats(row.stats)) {
        stats = std::move(*decoded);
      }
      // Set after either source is chosen, so the row's agent column wins over whatever name the
      // decoded statistics carry.
      stats.agent = row.agent;
      const Md5Digest digest = md5(row.payload);
      const std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
      SqliteStatement& u = *update;
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must precede them.
      if (auto st = u.reset(); !st) return sql_fail(st.error());
      if (auto st = u.bind_text(1, row.name); !st) return sql_fail(st.error());
      if (auto st = u.bind_blob(2, digest_bytes); !st) return sql_fail(st.error());
      if (auto st = u.bind_blob(3, encode_event_file_stats(stats)); !st) return sql_fail(st.error());
      if (auto st = u.step(); !st) return sql_fail(st.error());
      // Takes the same digest and statistics that were just stored, so the rebuilt totals agree
      // with the rows. The casts keep the bit pattern: a hash of -1 becomes 2^64-1.
      accumulate_event_row(map, row.name, row.session, static_cast<uint64_t>(row.hash),
                           static_cast<uint64_t>(row.n_events), digest_bytes, stats);
      cursor = row.name;
    }
  }
  if (auto st = rebuild_event_stats(conn, map, std::nullopt); !st) return st;
  // The version is stored in the database file and commits together with the rows and totals. If
  // the run stops before COMMIT, the old version remains and the next writable open migrates
  // again.
  if (auto st = execute_sql(conn, "PRAGMA user_version=2"); !st) return st;
  return execute_sql(conn, "COMMIT");
}

}  // namespace

Status migrate_event_store(const SqliteConnection& conn, const fs::path& events_dir, int64_t user_version) {
  // The cast turns a negative version into a huge number, so one comparison lets only 0 and 1
  // through.
  if (static_cast<uint64_t>(user_version) > 1) return {};
  auto columns = read_event_table_columns(conn, EventTable::sessions);
  if (!columns) return fail(std::move(columns).error());
  if (!columns->columns.contains("digest")) {
    // SQLite adds a NOT NULL column only with a non-null default. canonical_shape in the validator
    // accepts exactly the defaults used here and below, so the texts must be changed together.
    if (auto st = execute_sql(conn, "ALTER TABLE event_sessions ADD COLUMN digest BLOB NOT NULL DEFAULT X''"); !st)
      return st;
  }
  if (!columns->columns.contains("stats")) {
    if (auto st = execute_sql(conn, "ALTER TABLE event_sessions ADD COLUMN stats BLOB NOT NULL DEFAULT X'7b7d'");
        !st)
      return st;
  }

  // The older layout's statistics, when present and whole; anything else
  // leaves the rows' own columns (or zeros) to speak.
  std::map<std::string, EventFileStats, std::less<>> legacy_stats;
  if (auto bytes = read_event_path(events_dir / LEGACY_EVENT_STATS_FILE)) {
    if (auto decoded = decode_legacy_stats_file(*bytes)) legacy_stats = std::move(*decoded);
  }

  // IMMEDIATE takes the write lock at once, so another writer cannot change the rows between the
  // page reads and the updates.
  if (auto st = execute_sql(conn, "BEGIN IMMEDIATE"); !st) return st;
  Status status = migrate_rows(conn, legacy_stats);
  // Some SQLite errors end the transaction by themselves, which autocommit mode reveals; a failed
  // COMMIT can leave it open. The rollback's own result is dropped so that the caller gets the
  // first error.
  if (!status && !sqlite3_get_autocommit(conn.get())) (void)conn.execute("ROLLBACK");
  return status;
}

Result<SqliteConnection> open_event_store_writable(const fs::path& events_dir) {
  if (auto st = check_event_store_regular_file(events_dir); !st) return fail(std::move(st).error());
  auto dir = open_store_dir(events_dir);
  if (!dir) return fail(std::move(dir).error());
  const fs::path store = event_store_path(dir->path);
  if (auto st = create_store_file(*dir); !st) return fail(std::move(st).error());

  auto conn = SqliteConnection::open(
      store.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      SQLITE_BUSY_TIMEOUT_MS);
  if (!conn) return sql_fail(conn.error());
  auto version = read_user_version(*conn);
  if (!version) return fail(std::move(version).error());
  if (*version > EVENT_STORE_VERSION || *version < 0) return fail(unsupported_version(*version));
  if (*version == EVENT_STORE_VERSION) {
    if (auto st = check_event_tables(*conn); !st) return fail(std::move(st).error());
  } else if (auto st = check_legacy_tables(*conn, *version); !st) {
    return fail(std::move(st).error());
  }
  // The WAL mode stays recorded in the database file, while synchronous holds for this connection
  // only. SQLite cannot switch to WAL inside a transaction, so this comes before the migration.
  if (auto st = execute_sql(*conn, "PRAGMA journal_mode=WAL"); !st) return fail(std::move(st).error());
  if (auto st = execute_sql(*conn, "PRAGMA synchronous=NORMAL"); !st) return fail(std::move(st).error());
  if (auto st = execute_sql(*conn, CREATION_SCRIPT); !st) return fail(std::move(st).error());
  if (auto st = migrate_event_store(*conn, events_dir, *version); !st) return fail(std::move(st).error());
  if (auto st = execute_sql(*conn, AGENT_INDEX_SQL); !st) return fail(std::move(st).error());
  // A new or migrated store must now pass the full check, index included. A store that was already
  // current passed it above.
  if (*version != EVENT_STORE_VERSION) {
    if (auto st = check_event_tables(*conn); !st) return fail(std::move(st).error());
  }
  if (auto st = check_dir_unmoved(*dir); !st) return fail(std::move(st).error());
  return std::move(*conn);
}

Result<std::optional<SqliteConnection>> open_event_store_readonly(const fs::path& events_dir,
                                                                  std::chrono::nanoseconds busy_timeout) {
  struct stat st;
  // stat follows links, so a link to an existing file gets past this line and is refused by the
  // lstat-based check that follows.
  if (::stat(event_store_path(events_dir).c_str(), &st) != 0) return std::optional<SqliteConnection>();
  if (auto ok = check_event_store_regular_file(events_dir); !ok) return fail(std::move(ok).error());
  auto dir = open_store_dir(events_dir);
  if (!dir) return fail(std::move(dir).error());
  // The conversion truncates, so 1.9 ms becomes 1 and anything below 1 ms becomes 0. Negative
  // values are raised to 0 and very long ones capped at INT_MAX, which keeps the cast to int in
  // range.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout).count();
  auto conn = SqliteConnection::open(event_store_path(dir->path).native(),
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                     static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX)));
  if (!conn) return sql_fail(conn.error());
  auto version = read_user_version(*conn);
  if (!version) return fail(std::move(version).error());
  // This connection cannot write and so cannot migrate; an older store has to go through the
  // writable open first.
  if (*version != EVENT_STORE_VERSION) return fail(unsupported_version(*version));
  if (auto ok = check_event_tables(*conn); !ok) return fail(std::move(ok).error());
  if (auto ok = check_dir_unmoved(*dir); !ok) return fail(std::move(ok).error());
  return std::optional<SqliteConnection>(std::move(*conn));
}

}  // namespace quorl
