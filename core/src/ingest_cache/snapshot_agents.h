#pragma once
// What the parse cache takes from a preflight source snapshot about which
// agents have sources and which source paths it must cover.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ingest/source_snapshot.h"
#include "ingest_cache/snapshot_view.h"

namespace quorl::ingest_cache {

// The names of the adapters whose record holds at least one file or token,
// and the paths of those adapters' files except SQLite sidecars (names ending
// in "-wal", "-shm" or "-journal"), which belong to their database. Never fails.
SnapshotAgentsAndPaths current_snapshot_agents(const std::vector<AdapterSnapshot>& adapters);

// The same agents and paths taken from a snapshot's view, added to the given
// sets: a path already there costs a look-up, not a copy.
void add_expected_sources(const SourceSnapshotView& view, std::set<std::string, std::less<>>& agents,
                          std::set<std::string, PathTextLess>& paths);

}  // namespace quorl::ingest_cache
