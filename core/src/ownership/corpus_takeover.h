#pragma once
// Taking over a `corpus.db` that a build which no longer runs stamped as its
// own: the live file is never opened for writing. A private copy is verified
// (integrity, owner, search schema), switched to the DELETE journal mode,
// restamped in one compare-and-set transaction, verified again and synced;
// only when the live family is still exactly the one that was copied does one
// rename put the copy in place.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "fs/file_identity.h"
#include "ownership/adoption_error.h"
#include "ownership/owner_record.h"
#include "sqlite.h"

namespace quorl::ownership {

struct CorpusAdopted {};

// Valid for readers of the previous search schema but not adoptable: leave it
// in place read-only and record it. `message` is the error that stopped the
// adoption.
struct CorpusRetain {
  std::string message;
  RetainedCorpusDb candidate;
};

using CorpusTakeover = std::variant<CorpusAdopted, AdoptionError, CorpusRetain>;

// True for a regular SQLite 3 file in the rollback-journal format whose
// "-journal", "-wal" and "-shm" are missing or empty.
std::expected<bool, AdoptionError> is_checkpointed_delete_family(const std::filesystem::path& db);

// "UPDATE meta SET value = new WHERE key = 'build_id' AND value = expected":
// the number of rows changed.
SqliteResult<int> swap_build_id(const SqliteConnection& db, std::string_view new_id, std::string_view expected);

// Renames `staged` over `target` when the target's reader identity is still
// `expected` ("corpus.db changed before atomic takeover" otherwise).
Status takeover_corpus_db(const std::filesystem::path& staged, const std::filesystem::path& target,
                          const RegularFileReaderIdentity& expected);

// Moves the owner stamp of the `corpus.db` at `db` from `foreign` to `own`.
CorpusTakeover adopt_foreign_corpus_db(const std::filesystem::path& db, std::string_view own,
                                       std::string_view foreign);

}  // namespace quorl::ownership
