#pragma once
// Tidying the data directory for an index run: the leftovers of writers that
// died between writing a temporary sibling and renaming (or linking) it, the
// crash-safe promotion of the validated source snapshot, and the removal of
// the front end's files that a full publication makes stale.
//
// The sweep removes only what a provably dead process left, and never follows
// a link:
//   {known}.tmp.{pid}.{ns}                    a state file's temporary sibling, or
//                                             a claim file's being written whole
//   corpus.db.tmp.{pid}.{ns}[.{n}][-journal|-wal|-shm]
//                                             a private corpus.db copy and its sidecars
//   .embeddings.{pid}.{ns}.tmp, .groups.{pid}.{ns}.tmp
//                                             q8 files being written
//   events/.store-rebuild.tmp.{pid}.{ns}/     an events store being rebuilt (the tree)
//   events/.store.sqlite3.corrupt.{pid}.{ns}[-wal|-shm|-journal]
//                                             a corrupt events store set aside

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quorl::index_run {

// The process id of a staging name of the data directory, or nothing when the
// name is not one the sweep may remove.
std::optional<uint32_t> staging_name_pid(std::string_view name);
// The same for a name inside the events directory; `directory` says whether
// the name must be a directory (a rebuild) or a regular file.
std::optional<uint32_t> events_staging_name_pid(std::string_view name, bool& directory);

// Never fails: a listing or removal error prints one warning and ends the sweep.
void sweep_stale_staging_files(const std::filesystem::path& data_dir);

struct ValidatedSnapshot {
  std::string snapshot;         // encoded source snapshot
  std::string policy_identity;  // harness policy identity bytes
  // The inventory of a publication made past unread sources, which differs
  // from what the run observed: the staged snapshot stays as that
  // observation, for the next run to compare with its own.
  bool past_unread = false;
  // Only the inventory of what the run published: the sources could not be
  // confirmed (a store found busy by the second observation, a run with rows
  // on), so the policy snapshot and the staged snapshot stay for the next run
  // to validate again. The inventory must still change: the publication
  // holds rows the last one did not list.
  bool inventory_only = false;
};

struct PromotionReport {
  bool policy_written = false;
  bool snapshot_promoted = false;  // moved from the staged file by a rename
};

// Makes the validated snapshot and policy identity the published ones; without
// one nothing is written; of an inventory only, only the snapshot.
Result<PromotionReport> publish_source_snapshot(const std::optional<ValidatedSnapshot>& validated,
                                                const std::filesystem::path& snapshot_path,
                                                const std::filesystem::path& policy_path,
                                                const std::filesystem::path& pending_path);

// Removes emotions.jsonl, vibe/index.json and .reindex.sig of the data
// directory (missing files are fine); `vibe` is opened without following a link.
Status remove_reindex_artifacts(const std::filesystem::path& data_dir);

// Sets the modification time of an existing file (access time kept); does
// nothing unless enabled and given nanoseconds.
Status set_file_mtime(const std::filesystem::path& path, int64_t seconds, std::optional<uint32_t> nanos, bool enabled);

}  // namespace quorl::index_run
