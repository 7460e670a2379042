#pragma once
// Private staging copies of `corpus.db`, made beside the live file:
// "{name}.tmp.{pid}.{nanos}.{counter}" with the copied "-journal" and "-wal"
// (never "-shm") as the same name plus the suffix. Each is created new (O_EXCL,
// no link followed, mode 0600) and flushed before use. A copy is handed out
// only when the live family (edge reads of all four members) and the
// database's reader identity were the same before and after the copy; the
// guard keeps those observations so that a later step can prove the live
// files are still the ones that were copied.
//
// Removal is the guard's: it unlinks the staged copy and its three sidecar
// names on every path out. A process killed while it holds a copy leaves
// these names behind for the index run's sweep of dead writers' files.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "fs/file_identity.h"
#include "fs/state_files.h"
#include "ownership/adoption_error.h"
#include "ownership/corpus_family.h"

namespace quorl::ownership {

// Naming attempts per snapshot before giving up on finding a free name.
inline constexpr unsigned STAGING_NAME_ATTEMPTS = 64;

class StagedFilesGuard {
 public:
  StagedFilesGuard(std::filesystem::path staged, std::filesystem::path source, FamilyProbe family,
                   DerivedFileProof proof, RegularFileReaderIdentity reader_identity);
  StagedFilesGuard(StagedFilesGuard&& other) noexcept;
  StagedFilesGuard& operator=(StagedFilesGuard&&) = delete;
  StagedFilesGuard(const StagedFilesGuard&) = delete;
  StagedFilesGuard& operator=(const StagedFilesGuard&) = delete;
  ~StagedFilesGuard();

  const std::filesystem::path& staged_path() const { return staged_; }
  const std::filesystem::path& source_path() const { return source_; }
  // The source family before the copy (database, journal, WAL, shm).
  const FamilyProbe& family() const { return family_; }
  // The source database's proof ("corpus.db") and reader identity before the copy.
  const DerivedFileProof& proof() const { return proof_; }
  const RegularFileReaderIdentity& reader_identity() const { return reader_identity_; }

  // Removes the staged copy and its sidecar names now (failures ignored).
  void release();

 private:
  std::filesystem::path staged_;
  std::filesystem::path source_;
  FamilyProbe family_;
  DerivedFileProof proof_;
  RegularFileReaderIdentity reader_identity_;
  bool active_ = true;
};

// The source family changed before or while it was copied.
struct SourceChanged {};

using CorpusSnapshot = std::variant<StagedFilesGuard, SourceChanged>;

// Copies `db` (with its journal and WAL) privately beside itself, or says the
// source changed, or gives a message ("corpus.db disappeared before its
// private snapshot", "corpus.db adoption declined: cannot create private
// staging sibling: {error}", "corpus.db adoption declined: cannot allocate a
// private staging sibling", "cannot copy {sidecar} into the private ownership
// snapshot: {error}", ...). No staged file survives a failure.
std::expected<CorpusSnapshot, std::string> snapshot_corpus_db(const std::filesystem::path& db);

// True while the live family and reader identity are still those the guard
// recorded; false when anything moved (or the database is gone).
std::expected<bool, std::string> recheck_snapshot_source(const StagedFilesGuard& guard);

// Removes "-journal", "-wal" and "-shm" of `db`, stopping at the first failure
// (a Decline with "cannot discard {path}: {error}").
std::expected<void, AdoptionError> discard_corpus_sidecars(const std::filesystem::path& db);

// Opens an existing file read-write (never creating it), flushes it to stable
// storage and closes it.
Status sync_existing_file(const std::filesystem::path& path);

// The process-wide naming counter (tests plant names it will reach).
std::atomic<uint64_t>& staging_counter();

}  // namespace quorl::ownership
