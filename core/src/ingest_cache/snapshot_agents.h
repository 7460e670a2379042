#pragma once
// What the parse cache takes from a preflight source snapshot about which
// agents have sources and which source paths it must cover.

#include <filesystem>
#include <set>
#include <string>

#include "ingest/source_snapshot.h"
#include "ingest_cache/snapshot_view.h"

namespace quorl::ingest_cache {

// The agents whose view holds at least one file or token, and those agents'
// file paths except SQLite sidecars (names ending in "-wal", "-shm" or
// "-journal"), which belong to their database, added to the given sets: a
// path already there costs a look-up, not a copy.
void add_expected_sources(const SourceSnapshotView& view, std::set<std::string, std::less<>>& agents,
                          std::set<std::string, PathTextLess>& paths);

}  // namespace quorl::ingest_cache
