#include "ingest_cache/snapshot_agents.h"

#include <iterator>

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

void add_expected_sources(const SourceSnapshotView& view, std::set<std::string, std::less<>>& agents,
                          std::set<std::string, PathTextLess>& paths) {
  for (const SnapshotAgentView& agent : view.agents) {
    if (agent.files.empty() && agent.tokens.empty()) continue;
    agents.insert(agent.agent);
    // The files come sorted, so the place of each is next to the last one's.
    auto hint = paths.begin();
    for (const auto& [path, stamp] : agent.files) {
      if (!is_sqlite_sidecar(path)) hint = std::next(paths.insert(hint, path));
    }
  }
}

}  // namespace quorl::ingest_cache
