/*
 * Turns a `corpus.db` stamped by another writer into one stamped with `own`, making the changes on
 * a staged copy and then renaming that copy over the live file. adopt_foreign_corpus_db drives the
 * order: shape check, copy, restamp_copy, flush, source recheck, rename, sidecar removal, final
 * owner check. The live file is replaced only at the rename, so an earlier failure leaves it in
 * place. The outcome is adopted, retained, or an error whose kind says decline or rebuild.
 */
#include "ownership/corpus_takeover.h"

#include <unistd.h>

#include "fs/source_read.h"
#include "fs/state_files.h"
#include "ownership/corpus_family.h"
#include "ownership/corpus_snapshot.h"
#include "ownership/corpus_state.h"
#include "ownership/freshness_inspection.h"
#include "ownership/search_schema.h"
#include "printable.h"
#include "text.h"

namespace quorl::ownership {

namespace {

constexpr std::string_view SQLITE_MAGIC{"SQLite format 3\0", 16};
constexpr std::string_view OWNER_UPDATE = "owner update failed";

AdoptionError decline(std::string detail) { return AdoptionError::decline(std::move(detail)); }

// The step errors of the takeover: only the owner update counts a constraint
// violation as a damaged database.
AdoptionError takeover_step_error(std::string_view label, const DbFailure& failure) {
  // adoption_step_error picks the kind first, and only a constraint violation is overruled.
  // SQLITE_CONSTRAINT under "owner commit failed" becomes a Decline, while under OWNER_UPDATE it
  // keeps the kind it was given.
  AdoptionError e = adoption_step_error(label, failure);
  if (label != OWNER_UPDATE && failure.form == DbFailure::Form::Sqlite && failure.error.code() == SQLITE_CONSTRAINT)
    e.kind = AdoptionError::Kind::Decline;
  return e;
}

// Runs `sql` and reads the first column of its first row as text.
std::expected<std::string, AdoptionError> first_text(const SqliteConnection& db, std::string_view label,
                                                     std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(takeover_step_error(label, DbFailure::prepare(st.error(), sql)));
  auto row = st->step();
  if (!row) return std::unexpected(takeover_step_error(label, DbFailure::sqlite(row.error())));
  if (!*row) return std::unexpected(takeover_step_error(label, DbFailure::missing_row()));
  auto text = text_column(*st, 0, false);
  if (!text) return std::unexpected(takeover_step_error(label, DbFailure::conversion(text.error())));
  return std::string(**text);
}

std::expected<void, AdoptionError> run(const SqliteConnection& db, std::string_view label, const char* sql) {
  if (auto done = db.execute(sql); !done) return std::unexpected(takeover_step_error(label, DbFailure::sqlite(done.error())));
  return {};
}

// Folds ASCII capitals by hand, so the locale plays no part. "DELETE" matches; "wal" fails on
// length, and "memory", also 6 letters, fails at its first.
bool is_delete_mode(std::string_view mode) {
  if (mode.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    char c = mode[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "delete"[i]) return false;
  }
  return true;
}

// Steps 5 to 16: the copy verified, normalised and restamped; the connection
// is closed when this returns.
std::expected<std::monostate, CorpusTakeover> restamp_copy(const StagedFilesGuard& guard, std::string_view own,
                                                          std::string_view foreign) {
  auto fail = [](AdoptionError e) { return std::unexpected(CorpusTakeover(std::move(e))); };
  auto canonical = canonical_db_path(guard.staged_path());
  if (!canonical) return fail(decline(canonical.error()));
  auto opened = SqliteConnection::open(canonical->string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                                                 SQLITE_OPEN_NOFOLLOW, 0);
  if (!opened) return fail(takeover_step_error("open failed", DbFailure::sqlite(opened.error())));
  const SqliteConnection& db = *opened;
  if (int rc = sqlite3_busy_timeout(db.get(), 0); rc != SQLITE_OK)
    return fail(takeover_step_error("busy policy failed", DbFailure::sqlite(sqlite_error(db.get(), rc))));

  auto quick = first_text(db, "quick_check failed", "PRAGMA quick_check(1)");
  if (!quick) return fail(std::move(quick.error()));
  if (*quick != "ok") return fail(AdoptionError::rebuild("quick_check: " + *quick));

  auto owner = read_meta_value(db, "build_id");
  if (!owner) return fail(std::move(owner.error()));
  if (!*owner) return fail(AdoptionError::rebuild("missing build_id row"));
  if (!is_writer_build_id(**owner)) return fail(AdoptionError::rebuild("malformed build_id row"));
  if (**owner != foreign) return fail(decline("owner changed while it was copied"));

  // A copy that fails the full check gets a second one with the flag set to true. If that passes
  // and the first failure was not a Decline, the result is CorpusRetain with the first failure's
  // message. The source is rechecked before that because the retained record carries the proof and
  // identity of the live file, not of the copy.
  if (auto full = verify_search_schema(db, false); !full) {
    if (!verify_search_schema(db, true)) return fail(std::move(full.error()));
    auto same = recheck_snapshot_source(guard);
    if (!same) return fail(decline("source family cannot be revalidated: " + same.error()));
    if (!*same) return fail(decline("source family changed during reader validation"));
    if (full.error().kind == AdoptionError::Kind::Decline) return fail(std::move(full.error()));
    return std::unexpected(CorpusTakeover(CorpusRetain{
        std::move(full.error().message), RetainedCorpusDb{**owner, guard.proof(), guard.reader_identity()}}));
  }

  auto mode = first_text(db, "journal normalization failed", "PRAGMA journal_mode=DELETE");
  if (!mode) return fail(std::move(mode.error()));
  if (!is_delete_mode(*mode)) return fail(decline("journal mode remained " + *mode));

  if (auto begun = run(db, "owner transaction failed", "BEGIN IMMEDIATE"); !begun) return fail(std::move(begun.error()));
  auto changed = swap_build_id(db, own, foreign);
  if (!changed) return fail(takeover_step_error(OWNER_UPDATE, DbFailure::sqlite(changed.error())));
  // Anything but one row: the open transaction rolls back when the connection closes.
  if (*changed != 1) return fail(decline(std::to_string(*changed) + " build_id rows"));
  if (auto committed = run(db, "owner commit failed", "COMMIT"); !committed) return fail(std::move(committed.error()));

  auto meta_check = first_text(db, "post-update quick_check failed", "PRAGMA quick_check('meta')");
  if (!meta_check) return fail(std::move(meta_check.error()));
  if (*meta_check != "ok") return fail(decline("post-update quick_check: " + *meta_check));

  // Any failure here is a Decline, even one read_meta_value calls Rebuild, such as several
  // build_id rows.
  auto stamped = read_meta_value(db, "build_id");
  if (!stamped) return fail({AdoptionError::Kind::Decline, std::move(stamped.error().message)});
  if (!*stamped || **stamped != own) return fail(decline("owner changed after update"));
  return std::monostate{};
}

}  // namespace

// True needs both version bytes at 1 and no sidecar with bytes in it; a WAL header gives false
// even without sidecars. A file under 20 bytes, an empty one included, is a Rebuild error rather
// than false.
std::expected<bool, AdoptionError> is_checkpointed_delete_family(const std::filesystem::path& db) {
  auto head = read_plain_file_checked(db, 64);
  if (!head) return std::unexpected(decline("cannot inspect " + display_path(db) + ": " + head.error().to_string()));
  if (!*head) return std::unexpected(decline(display_path(db) + " disappeared"));
  const std::string& h = (*head)->head;
  if (h.size() < 20 || std::string_view(h).substr(0, 16) != SQLITE_MAGIC)
    return std::unexpected(AdoptionError::rebuild(display_path(db) + " is not a SQLite database"));
  if (h[18] != 1 || h[19] != 1) return false;
  for (std::string_view suffix : SIDECAR_SUFFIXES) {
    const std::filesystem::path sidecar = with_suffix(db, suffix);
    auto probe = read_plain_file_checked(sidecar, 0);
    if (!probe)
      return std::unexpected(decline("cannot inspect " + display_path(sidecar) + ": " + probe.error().to_string()));
    if (*probe && (*probe)->len != 0) return false;
  }
  return true;
}

// Compares and swaps in one statement: a row changes only if it still holds `expected`. The count
// returned is 0 when the owner differs and 2 when two rows match, and restamp_copy commits only on
// 1.
SqliteResult<int> swap_build_id(const SqliteConnection& db, std::string_view new_id, std::string_view expected) {
  auto st = db.prepare("UPDATE meta SET value = ?1 WHERE key = 'build_id' AND value = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, new_id); !b) return std::unexpected(b.error());
  if (auto b = st->bind_text(2, expected); !b) return std::unexpected(b.error());
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  return sqlite3_changes(db.get());
}

// The identity must equal the one recorded before the copy, so a replaced or missing target is
// refused. The staged file lies in the target's directory, which lets rename swap it in as one
// step; processes holding the old file open keep seeing the old one.
Status takeover_corpus_db(const std::filesystem::path& staged, const std::filesystem::path& target,
                          const RegularFileReaderIdentity& expected) {
  auto identity = regular_file_reader_identity(target);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity || **identity != expected) return fail("corpus.db changed before atomic takeover");
  if (::rename(staged.c_str(), target.c_str()) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

CorpusTakeover adopt_foreign_corpus_db(const std::filesystem::path& db, std::string_view own,
                                       std::string_view foreign) {
  auto live = is_checkpointed_delete_family(db);
  if (!live) return std::move(live.error());
  if (!*live) return AdoptionError::rebuild("WAL or rollback-journal families rebuild safely");

  auto snapshot = snapshot_corpus_db(db);
  if (!snapshot) return AdoptionError{AdoptionError::Kind::Decline, std::move(snapshot.error())};
  if (std::holds_alternative<SourceChanged>(*snapshot)) return decline("database changed while it was copied");
  const StagedFilesGuard& guard = std::get<StagedFilesGuard>(*snapshot);

  auto copy = is_checkpointed_delete_family(guard.staged_path());
  if (!copy) return std::move(copy.error());
  if (!*copy) return decline("private snapshot is not checkpointed DELETE");

  if (auto restamped = restamp_copy(guard, own, foreign); !restamped) return std::move(restamped.error());

  // Flushed before the rename, so that a crash does not leave the live name on data that never
  // reached the disk.
  if (auto synced = sync_existing_file(guard.staged_path()); !synced)
    return decline("cannot sync private snapshot: " + synced.error().to_string());
  auto normalised = is_checkpointed_delete_family(guard.staged_path());
  if (!normalised) return std::move(normalised.error());
  if (!*normalised) return decline("normalized snapshot retained a live journal");

  // Covers the time since the copy was made: a writer that changed the live family meanwhile would
  // lose its work to the rename.
  auto same = recheck_snapshot_source(guard);
  if (!same || !*same) {
    ::unlink(guard.staged_path().c_str());
    if (!same) return decline("source family cannot be revalidated: " + same.error());
    return decline("source family changed before publish");
  }
  if (auto published = takeover_corpus_db(guard.staged_path(), db, guard.reader_identity()); !published) {
    ::unlink(guard.staged_path().c_str());
    return decline("atomic publish failed: " + published.error().to_string());
  }
  // Sidecars still under the live name belong to the replaced file, and SQLite could apply an old
  // journal to the new one. The rename is not undone if this or a later check fails, so a Decline
  // from here on leaves the new database in place.
  if (auto sidecars = discard_corpus_sidecars(db); !sidecars) return std::move(sidecars.error());
  if (auto published = is_checkpointed_delete_family(db); !published || !*published)
    return decline("published database is not checkpointed DELETE");
  // Reads the live file once more through the full state check; anything but Current, a busy
  // answer included, is a Decline.
  if (check_corpus_db_state(db, own).kind != CorpusOwnerProbe::Kind::Current)
    return decline("published owner verification failed");
  return CorpusAdopted{};
}

}  // namespace quorl::ownership
