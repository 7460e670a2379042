#include "ingest_cache/snapshot_agents.h"

#include "fs/path_components.h"

namespace quorl::ingest_cache {

namespace {

bool is_sqlite_sidecar_name(const std::filesystem::path& path) {
  auto name = final_name(path);
  if (!name) return false;
  return name->ends_with("-wal") || name->ends_with("-shm") || name->ends_with("-journal");
}

}  // namespace

SnapshotAgentsAndPaths current_snapshot_agents(const std::vector<AdapterSnapshot>& adapters) {
  SnapshotAgentsAndPaths out;
  for (const AdapterSnapshot& adapter : adapters) {
    if (adapter.files.empty() && adapter.tokens.empty()) continue;
    out.agents.insert(adapter.name);
    for (const SourceFile& file : adapter.files) {
      if (!is_sqlite_sidecar_name(file.path)) out.paths.insert(file.path);
    }
  }
  return out;
}

}  // namespace quorl::ingest_cache
