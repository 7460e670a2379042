#include "ingest_cache/snapshot_agents.h"

#include "ingest_cache/snapshot_view.h"

namespace quorl::ingest_cache {

SnapshotAgentsAndPaths current_snapshot_agents(const std::vector<AdapterSnapshot>& adapters) {
  SnapshotAgentsAndPaths out;
  for (const AdapterSnapshot& adapter : adapters) {
    if (adapter.files.empty() && adapter.tokens.empty()) continue;
    out.agents.insert(adapter.name);
    for (const SourceFile& file : adapter.files) {
      if (!is_sqlite_sidecar(file.path)) out.paths.insert(file.path);
    }
  }
  return out;
}

}  // namespace quorl::ingest_cache
