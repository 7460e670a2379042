#pragma once
// What the parse cache takes from a preflight source snapshot about which
// agents have sources and which source paths it must cover.

#include <vector>

#include "ingest/source_snapshot.h"

namespace quorl::ingest_cache {

// The names of the adapters whose record holds at least one file or token,
// and the paths of those adapters' files except SQLite sidecars (names ending
// in "-wal", "-shm" or "-journal"), which belong to their database. Never fails.
SnapshotAgentsAndPaths current_snapshot_agents(const std::vector<AdapterSnapshot>& adapters);

}  // namespace quorl::ingest_cache
