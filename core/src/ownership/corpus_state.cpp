/*
 * Decides who owns `corpus.db` by running one owner query between two observations of the database
 * and its sidecars, and answers BusyOrMoving when these differ. check_corpus_db_state queries
 * either the live file or a staged copy, and both ways end in read_corpus_owner. Settled answers
 * go into a small process-wide list behind one mutex; a reused answer still has to pass the second
 * observation. The journal step works apart from this: it probes, takes the index lock, probes
 * again and lets SQLite roll back.
 */
#include "ownership/corpus_state.h"

#include <mutex>
#include <vector>

#include "fs/file_identity.h"
#include "fs/state_files.h"
#include "ownership/corpus_family.h"
#include "ownership/corpus_snapshot.h"
#include "ownership/freshness_inspection.h"
#include "ownership/index_lock.h"
#include "printable.h"
#include "text.h"

namespace quorl::ownership {

namespace {

using Kind = CorpusOwnerProbe::Kind;

constexpr std::string_view SQLITE_MAGIC{"SQLite format 3\0", 16};
constexpr const char* OWNER_SQL = "SELECT value FROM meta WHERE key = 'build_id' LIMIT 2";
constexpr const char* META_SQL = "SELECT value FROM meta WHERE key = ?1 LIMIT 2";
// Only a handful of databases are ever inspected by one process.
constexpr size_t KEPT_STATE_READS = 8;

CorpusOwnerProbe probe(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }

std::string at(const std::filesystem::path& db) { return " at " + display_path(db); }

CorpusOwnerProbe unreadable(const std::filesystem::path& db, const std::string& error) {
  return probe(Kind::Unreadable, "corpus.db ownership is unreadable" + at(db) + ": " + error);
}

CorpusOwnerProbe busy(const std::filesystem::path& db, const std::string& error) {
  return probe(Kind::BusyOrMoving, "corpus.db ownership is busy or moving" + at(db) + ": " + error);
}

CorpusOwnerProbe schema_invalid(const std::filesystem::path& db, const std::string& error) {
  return probe(Kind::Malformed, "corpus.db schema is invalid" + at(db) + ": " + error);
}

bool busy_or_locked(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// A rollback-journal database: SQLite's magic, write and read versions 1.
bool rollback_header(const EdgeRead& edges) {
  // Byte 19 is the last one looked at, so a head of 19 bytes or fewer is refused before indexing.
  // A WAL database carries 2 in both version bytes and fails here.
  const std::string& h = edges.head;
  return h.size() >= 20 && std::string_view(h).substr(0, 16) == SQLITE_MAGIC && h[18] == 1 && h[19] == 1;
}

// How a failed owner query reads: damaged or foreign content is malformed,
// a lock is busy, anything about the environment is unreadable.
CorpusOwnerProbe classify_owner_read_error(const std::filesystem::path& db, const SqliteError& e, bool in_prepare) {
  // The generic codes and those outside 2 to 26 mean a bad schema, unless prepare failed with a
  // position in the SQL text, which counts as unreadable. SQLITE_BUSY (5) passes both tests and
  // reads as busy; SQLITE_IOERR (10) falls through to the last return.
  const int code = e.code();
  if (code == SQLITE_CORRUPT || code == SQLITE_MISMATCH || code == SQLITE_NOTADB) return schema_invalid(db, e.message);
  if (code == SQLITE_ERROR || code == SQLITE_EMPTY || code == SQLITE_FORMAT || code < 2 || code > 26) {
    if (in_prepare && e.offset >= 0) return unreadable(db, e.message);
    return schema_invalid(db, e.message);
  }
  if (busy_or_locked(code)) return busy(db, e.message);
  return unreadable(db, e.message);
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

// Column 0 of the current row as UTF-8 text, or why it is not.
std::expected<std::string, std::string> column_text(const SqliteStatement& st) {
  // The type is read before the text, since SQLite may convert a value when text is asked for. A
  // numeric build_id is therefore refused rather than turned into a string.
  const int type = st.column_type(0);
  if (type != SQLITE_TEXT)
    return std::unexpected(std::string("Invalid column type ") + storage_class_name(type) + " at index: 0, name: value");
  std::string_view text = st.column_text(0);
  if (!is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 in column 0 (value)"));
  // Copied because callers step the statement again to look for a second row, which ends the life
  // of SQLite's own text buffer.
  return std::string(text);
}

// A state read kept for reuse: the family it was read from and its result.
struct KeptRead {
  std::string path;
  std::string own;
  EdgeRead database;
  FamilyProbe sidecars;
  RegularFileReaderIdentity identity;
  CorpusOwnerProbe result;
};

std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}
std::vector<KeptRead>& kept_reads() {
  static std::vector<KeptRead> reads;
  return reads;
}

// All five parts must match. `own` is one of them because the same owner row is Current for one
// identity and Foreign for another.
std::optional<CorpusOwnerProbe> kept_result(const std::string& path, std::string_view own, const EdgeRead& database,
                                            const FamilyProbe& sidecars, const RegularFileReaderIdentity& identity) {
  std::lock_guard lock(kept_mutex());
  for (const KeptRead& k : kept_reads()) {
    if (k.path == path && k.own == own && file_identity_eq(k.database, database) &&
        edge_reads_eq(k.sidecars, sidecars) && k.identity == identity)
      return k.result;
  }
  return std::nullopt;
}

// Keeps at most one entry per path and `own`. With 8 entries held, a new pair pushes out the
// oldest one; a fresh read of a held pair first drops its old entry, leaving 7, so nothing else is
// evicted.
void keep_result(KeptRead read) {
  std::lock_guard lock(kept_mutex());
  auto& reads = kept_reads();
  std::erase_if(reads, [&](const KeptRead& k) { return k.path == read.path && k.own == read.own; });
  if (reads.size() >= KEPT_STATE_READS) reads.erase(reads.begin());
  reads.push_back(std::move(read));
}

// Only answers that the family's bytes decide are kept; a busy or unreadable
// database may read differently a moment later with the same edges.
bool keepable(Kind kind) {
  return kind == Kind::LegacyUnowned || kind == Kind::Current || kind == Kind::Foreign || kind == Kind::Malformed;
}

// A failed copy and a moved source both read as BusyOrMoving. The query runs on the staged path,
// so its messages name that path rather than `db`.
CorpusOwnerProbe read_owner_from_snapshot(const std::filesystem::path& db, std::string_view own) {
  auto snapshot = snapshot_corpus_db(db);
  if (!snapshot) return probe(Kind::BusyOrMoving, std::move(snapshot).error());
  if (std::holds_alternative<SourceChanged>(*snapshot))
    return probe(Kind::BusyOrMoving, "corpus.db ownership changed before it could be copied" + at(db));
  StagedFilesGuard& guard = std::get<StagedFilesGuard>(*snapshot);
  CorpusOwnerProbe owner = read_corpus_owner(guard.staged_path(), own);
  guard.release();
  return owner;
}

}  // namespace

void forget_corpus_state_reads() {
  std::lock_guard lock(kept_mutex());
  kept_reads().clear();
}

// r1 and s1 are taken before the owner is read, and an owner is returned only if both still match
// afterwards. Sidecars without a database are Malformed, since they have nothing to apply to.
CorpusOwnerProbe check_corpus_db_state(const std::filesystem::path& db, std::string_view own) {
  auto first = read_plain_file_checked(db, FAMILY_EDGE_BYTES);
  if (!first) return unreadable(db, first.error().to_string());
  if (!*first) {
    auto sidecars = probe_corpus_sidecars(db);
    if (!sidecars) return probe(Kind::BusyOrMoving, std::move(sidecars).error());
    for (const auto& s : *sidecars) {
      if (s) return probe(Kind::Malformed, "corpus.db is missing while a sidecar remains" + at(db));
    }
    return probe(Kind::Missing);
  }
  const EdgeRead& r1 = **first;
  auto s1 = probe_corpus_sidecars(db);
  if (!s1) return probe(Kind::BusyOrMoving, std::move(s1).error());
  const auto& journal = (*s1)[0];
  const auto& wal = (*s1)[1];
  // A journal with bytes in it may mean that pages in the main file are half written, so the owner
  // row is not read at all. A zero-length journal holds nothing to roll back and is let through.
  if (journal && journal->len > 0)
    return probe(Kind::BusyOrMoving, "corpus.db has a live rollback journal" + at(with_suffix(db, "-journal")));

  std::optional<RegularFileReaderIdentity> identity;
  // Failing to get an identity is no error here: it only switches off reuse, and the owner is then
  // read afresh and not kept.
  if (auto id = regular_file_reader_identity(db); id && *id) identity = **id;
  std::optional<CorpusOwnerProbe> owner;
  if (identity) owner = kept_result(db.native(), own, r1, *s1, *identity);
  const bool reused = owner.has_value();
  if (!owner) {
    // An in-place read needs both conditions: the header must not say WAL, and no WAL bytes may be
    // waiting that the main file lacks. An empty WAL counts as none.
    if (rollback_header(r1) && (!wal || wal->len == 0))
      owner = read_corpus_owner(db, own);
    else
      owner = read_owner_from_snapshot(db, own);
  }

  // Runs for a reused answer too, as the files could have moved since r1 was taken.
  auto second = read_plain_file_checked(db, FAMILY_EDGE_BYTES);
  if (!second) return unreadable(db, second.error().to_string());
  if (!*second || !file_identity_eq(**second, r1))
    return probe(Kind::BusyOrMoving, "corpus.db ownership changed while it was read" + at(db));
  auto s2 = probe_corpus_sidecars(db);
  if (!s2) return probe(Kind::BusyOrMoving, std::move(s2).error());
  if (!edge_reads_eq(*s1, *s2))
    return probe(Kind::BusyOrMoving, "corpus.db sidecar ownership changed while it was read" + at(db));

  // s1 may be moved from only now, after the comparison with s2. The entry is filed under the
  // first observation, which the second has just confirmed.
  if (!reused && identity && keepable(owner->kind))
    keep_result({db.native(), std::string(own), r1, std::move(*s1), *identity, *owner});
  return std::move(*owner);
}

CorpusOwnerProbe read_corpus_owner(const std::filesystem::path& db, std::string_view own) {
  // An absent file is told apart here as Missing; left to the open below, it would come back as an
  // open error and read as Unreadable.
  auto present = read_plain_file_checked(db, 0);
  if (!present) return unreadable(db, present.error().to_string());
  if (!*present) return probe(Kind::Missing);
  auto canonical = canonical_db_path(db);
  if (!canonical) return probe(Kind::Unreadable, "corpus.db ownership is unreadable: " + canonical.error());

  // SQLITE_OPEN_NOFOLLOW refuses a path with a symbolic link in it, so the parent must already be
  // resolved. A link at the file name itself is kept by canonical_db_path and refused here.
  auto conn = SqliteConnection::open(canonical->native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, 0);
  if (!conn) return busy_or_locked(conn.error().code()) ? busy(db, conn.error().message) : unreadable(db, conn.error().message);
  auto st = conn->prepare(OWNER_SQL);
  if (!st) return classify_owner_read_error(db, st.error(), true);
  auto row = st->step();
  if (!row) return classify_owner_read_error(db, row.error(), false);
  if (!*row) return probe(Kind::LegacyUnowned);
  auto value = column_text(*st);
  if (!value) return schema_invalid(db, value.error());
  auto again = st->step();
  if (!again) return classify_owner_read_error(db, again.error(), false);
  if (*again) return probe(Kind::Malformed, "corpus.db has multiple ownership records" + at(db));
  if (!is_writer_build_id(*value)) return probe(Kind::Malformed, "corpus.db ownership schema is malformed" + at(db));
  if (*value == own) return probe(Kind::Current);
  return probe(Kind::Foreign, std::move(*value));
}

// Resolves only the directory, so the file itself need not exist. For a bare "corpus.db" the
// parent is empty and becomes ".", because canonical fails on an empty path; "data/" has no file
// name and is refused.
std::expected<std::filesystem::path, std::string> canonical_db_path(const std::filesystem::path& db) {
  const std::filesystem::path name = db.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(display_path(db) + " is not a database path");
  std::filesystem::path parent = db.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(parent, ec);
  if (ec) return std::unexpected(display_path(db) + " cannot be resolved: " + os_error_text(ec.value()));
  return resolved / name;
}

std::expected<std::optional<std::filesystem::path>, std::string> probe_rollback_journal(
    const std::filesystem::path& db) {
  std::filesystem::path journal = with_suffix(db, "-journal");
  auto edges = read_plain_file_checked(journal, 0);
  if (!edges)
    return std::unexpected("corpus.db rollback journal at " + display_path(journal) + " is unreadable: " +
                           edges.error().to_string());
  if (!*edges || (*edges)->len == 0) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::move(journal));
}

namespace {

// Steps 4 to 7 of the hot-journal step, under the index lock: the reason to
// serve read-only, or nothing.
std::optional<std::string> roll_back_journal(const std::filesystem::path& db) {
  // Probed again because the caller's probe ran without the lock, and the journal may have been
  // resolved in the meantime.
  auto journal = probe_rollback_journal(db);
  if (!journal) return std::move(journal).error();
  if (!*journal) return std::nullopt;
  const std::string j = display_path(**journal);
  auto canonical = canonical_db_path(db);
  if (!canonical) return "corpus.db rollback journal at " + j + " cannot be rolled back: " + canonical.error();

  auto failed = [&](const SqliteError& e) {
    if (busy_or_locked(e.code())) return "corpus.db has a live rollback journal at " + j + ": " + e.message;
    return "corpus.db rollback journal at " + j + " cannot be rolled back: " + e.message;
  };
  {
    // SQLite rolls a hot journal back when it first takes the lock.
    auto conn = SqliteConnection::open(canonical->native(),
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, 0);
    if (!conn) return failed(conn.error());
    if (auto st = conn->execute("BEGIN EXCLUSIVE; COMMIT"); !st) return failed(st.error());
  }
  // The connection was closed at the end of the block above, so the discard below does not remove
  // a journal under this function's own open handle.
  journal = probe_rollback_journal(db);
  if (!journal) return std::move(journal).error();
  if (!*journal) return std::nullopt;
  if (auto discard = discard_file(**journal)) return discard;
  journal = probe_rollback_journal(db);
  if (!journal) return std::move(journal).error();
  if (!*journal) return std::nullopt;
  return "corpus.db rollback journal at " + j +
         " cannot be rolled back: it survived an exclusive transaction and a discard";
}

}  // namespace

// Probes without the lock first, so a directory with no database or no journal never takes it. A
// journal probe that fails does not end the step: roll_back_journal repeats it under the lock and
// returns its message as the read-only reason.
Result<std::optional<std::string>> resolve_hot_rollback_journal(const std::filesystem::path& data_dir) {
  const std::filesystem::path db = data_dir / CORPUS_DB_FILE;
  auto present = read_plain_file_checked(db, 0);
  if (present && !*present) return std::optional<std::string>();
  auto journal = probe_rollback_journal(db);
  if (journal && !*journal) return std::optional<std::string>();

  auto lock = resolve_index_data_dir();
  if (!lock) return fail(std::move(lock).error());
  std::optional<std::string> outcome = roll_back_journal(db);
  if (auto released = release_index_lock(*lock); !released) return fail(std::move(released).error());
  return outcome;
}

// Returns the text only after a second step found no further row. SQLite and conversion failures
// go through step_error, while duplicates get Rebuild directly.
std::expected<std::optional<std::string>, AdoptionError> read_meta_value(const SqliteConnection& db,
                                                                         std::string_view key) {
  auto step_error = [](const DbFailure& f) { return std::unexpected(adoption_step_error("invalid ownership schema", f)); };
  auto st = db.prepare(META_SQL);
  if (!st) return step_error(DbFailure::prepare(st.error(), META_SQL));
  if (auto bound = st->bind_text(1, key); !bound) return step_error(DbFailure::sqlite(bound.error()));
  auto row = st->step();
  if (!row) return step_error(DbFailure::sqlite(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = column_text(*st);
  if (!value) return step_error(DbFailure::conversion(value.error()));
  auto again = st->step();
  if (!again) return step_error(DbFailure::sqlite(again.error()));
  if (*again) return std::unexpected(AdoptionError::rebuild("multiple " + std::string(key) + " rows"));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace quorl::ownership
