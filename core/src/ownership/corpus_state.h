#pragma once
// Who owns `corpus.db`, the front end's full-text search database in the data
// directory, and whether its files are steady enough to say. The owner is the
// `meta` row "build_id". The engine never writes the live family here and
// never waits for a lock: the database is read in place (read-only, busy
// timeout 0) when it is a rollback-journal database without a live WAL,
// otherwise from a private staging copy; the family is observed before and
// after, and an owner read from a family that moved is never reported.
//
// Within one process a state read is reused while the family's edge reads and
// the database's reader identity are unchanged, so asking again (the verdict
// is asked several times per run) never copies an unchanged WAL database.
//
// The one step that may change files is `resolve_hot_rollback_journal`, which
// lets SQLite roll back a hot journal while the index lock is held.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "ownership/adoption_error.h"
#include "sqlite.h"

namespace quorl::ownership {

struct CorpusOwnerProbe {
  enum class Kind { Missing, LegacyUnowned, Current, Foreign, Malformed, BusyOrMoving, Unreadable };
  Kind kind = Kind::Missing;
  // Foreign: the owner's identity; Malformed, BusyOrMoving, Unreadable: the message.
  std::string text;

  bool operator==(const CorpusOwnerProbe&) const = default;
};

// The state of the `corpus.db` at `db` for the writer identity `own`.
CorpusOwnerProbe check_corpus_db_state(const std::filesystem::path& db, std::string_view own);
// The owner row of one database file (corpus.db or a staged copy); messages name `db`.
CorpusOwnerProbe read_corpus_owner(const std::filesystem::path& db, std::string_view own);
// Forgets the state reads kept for reuse (tests and benchmarks start cold).
void forget_corpus_state_reads();

// The parent directory resolved, the file name kept ("{db} is not a database
// path", "{db} cannot be resolved: {error}").
std::expected<std::filesystem::path, std::string> canonical_db_path(const std::filesystem::path& db);
// The non-empty "-journal" of `db`, nothing, or "corpus.db rollback journal at
// {journal} is unreadable: {error}".
std::expected<std::optional<std::filesystem::path>, std::string> probe_rollback_journal(
    const std::filesystem::path& db);

// The `index` command's hot-journal step for `data_dir`: when a non-empty
// "corpus.db-journal" exists, takes the index lock, lets SQLite roll the
// journal back ("BEGIN EXCLUSIVE; COMMIT"), discards a journal that survives,
// and releases the lock. Gives the reason to serve read-only when the journal
// could not be resolved (the caller prints the read-only notice), nothing when
// the command may go on, or an error when the lock could not be taken or
// released.
Result<std::optional<std::string>> resolve_hot_rollback_journal(const std::filesystem::path& data_dir);

// The value of the `meta` row `key`: nothing without a row; a Rebuild
// "corpus.db adoption declined: multiple {key} rows" for two; any failure as
// the step error "invalid ownership schema".
std::expected<std::optional<std::string>, AdoptionError> read_meta_value(const SqliteConnection& db,
                                                                         std::string_view key);

}  // namespace quorl::ownership
