#pragma once
// The events store's entry point for the index run: publish the run's events
// unless the delta check proved them unchanged, then make sure every selected
// agent has a current proof.
//
// A run is whole-store when it is `complete` and covers all agents, and
// partial otherwise. A partial run never migrates or rebuilds: it refuses a
// store that still needs migrating (a `.generation` or the older file layout
// without a manifest) and a corrupt store, telling the user to run a full
// index without `--agent`. A whole-store run rebuilds a corrupt store
// (structural, SQLITE_CORRUPT/NOTADB or conversion errors; never busy, I/O,
// constraint or version errors) from the run's events alone, so the caller
// must have re-parsed every live session: the index run asks for a full
// parse whenever the store may need a rebuild.
//
// Rebuild: a complete store is built in `.store-rebuild.tmp.<pid>.<ns>/events`
// inside the events directory, checked, checkpointed to a single file; the
// live store family is renamed aside to `.store.sqlite3.corrupt.<pid>.<ns>`
// (+ "-wal", "-shm", "-journal"), the rebuilt file renamed into place, and
// the set-aside files deleted. A failure before the swap moves them back; a
// failure after it keeps them and names where. A crash can leave the staging
// directory and set-aside files behind; the index run's sweep removes them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <sys/types.h>

#include "cache/event_delta.h"
#include "cache/event_publish.h"
#include "error.h"

namespace quorl {

struct EventPublication {
  uint64_t rows = 0;       // rows in the store
  uint64_t events = 0;     // events of the run's rows
  uint64_t rewritten = 0;  // rows written (0 for an unchanged delta)
  bool complete = false;   // every selected agent has a current proof

  bool operator==(const EventPublication&) const = default;
};

// `delta` is check_event_delta's answer (nothing = changed). An unchanged
// delta opens and writes nothing (with QUORL_DEBUG set it says so on
// standard error) and is complete.
Result<EventPublication> publish_event_delta(const EventDelta& delta, const EventPublishInput& in, bool all_agents);

struct TimedEventPublication {
  Result<EventPublication> result;
  std::chrono::nanoseconds elapsed{0};  // monotonic
};
TimedEventPublication publish_event_delta_timed(const EventDelta& delta, const EventPublishInput& in,
                                                bool all_agents);

// The publish transaction behind the migration gate, with the rebuild of a
// corrupt store in a whole-store run. Errors carry their context:
//   "event store {S} needs a complete migration; run `quorl index --full` without `--agent`"
//   "event store {S} is corrupt; run `quorl index --full` without `--agent` to rebuild it"
//   "cannot update event store {S}: ..."          a failure that is not corruption
//   "cannot rebuild corrupt event store {S}: ..." any failure of the rebuild
Result<EventPublishCounts> open_or_rebuild_event_store(const EventPublishInput& in, bool all_agents);

// One file of the live store family set aside by a rebuild.
struct QuarantinedFile {
  std::filesystem::path source;
  std::filesystem::path quarantine;
};

// Renames each existing member of the live store family (store, -wal, -shm,
// -journal) to its quarantine name for `pid` and `nanos`, in that order. When
// a rename fails, the files moved so far are restored and "cannot quarantine
// corrupt event store {source}: ..." is returned (or the restore's error).
Result<std::vector<QuarantinedFile>> quarantine_event_store(const std::filesystem::path& events_dir, pid_t pid,
                                                            unsigned __int128 nanos);

// Moves the set-aside files back, last first; files already gone are skipped.
// "event store remains quarantined at {path} after publish failure: ..." at
// the first rename that fails.
Status restore_quarantined_files(std::span<const QuarantinedFile> moved);

}  // namespace quorl
