#pragma once
// The lock-free check that the events store still holds a complete
// publication for the selected agents, from its files alone: no SQLite
// connection is opened. The freshness probe of `index` asks it before taking
// the index lock; nothing means "not proven this way" and sends the run down
// the locked path, never an error.
//
// The store's file family is captured twice around the read of `.generation`,
// the whole seal is taken twice around the comparison with the proofs, and
// every proof is read twice: a writer that commits, checkpoints, rewrites
// `.generation` or replaces a proof meanwhile yields nothing. A change that
// keeps every identity (device, inode, size, both times) goes unnoticed.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "cache/event_files.h"
#include "cache/event_generation.h"
#include "error.h"

namespace quorl {

// One capture of the store's files; the sidecars are absent when missing.
struct EventStoreFamily {
  FileIdentitySeal store;
  std::optional<FileIdentitySeal> wal;
  std::optional<FileIdentitySeal> shm;
  std::optional<FileIdentitySeal> journal;
  FileIdentitySeal generation;
};

// Store and generation are required; a sidecar missing ("not found") is
// absent; any other failure is returned.
Result<EventStoreFamily> capture_event_store_family(const std::filesystem::path& store,
                                                    const std::filesystem::path& wal,
                                                    const std::filesystem::path& shm,
                                                    const std::filesystem::path& journal,
                                                    const std::filesystem::path& generation);

// A seal of the store from its files: the family must be regular files, hold
// no pending write (no journal; -wal and -shm both absent, or both present
// with an empty -wal: "event store sidecar family is incomplete"), and
// `.generation` must be 32 lowercase hex bytes ("event generation is
// malformed"); "event store changed while sealing its files" when the second
// capture differs. The seal's wal is always absent.
Result<EventStoreSeal> seal_event_store_files(const std::filesystem::path& events_dir);

// The sealed publication of `agents` (sorted, de-duplicated), or nothing: for
// an empty list, a repeated name, a missing, foreign or stale proof, proofs
// that do not add up to the store's generation (every agent with published
// events must be selected), or any change during the check. Writes nothing.
std::optional<SealedEventProofs> verify_event_proofs_sealed(const std::filesystem::path& events_dir,
                                                            std::span<const std::string> agents);
// The same, running `between` after the proofs were read and matched with
// the first seal: the seam where a test lets a writer race the check.
std::optional<SealedEventProofs> verify_event_proofs_sealed(const std::filesystem::path& events_dir,
                                                            std::span<const std::string> agents,
                                                            const std::function<void()>& between);

}  // namespace quorl
