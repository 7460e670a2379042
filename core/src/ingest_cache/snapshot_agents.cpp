#include "ingest_cache/snapshot_agents.h"

#include <iterator>

#include "ingest_cache/snapshot_view.h"

namespace quorl::ingest_cache {

void add_expected_sources(const SourceSnapshotView& view, std::set<std::string, std::less<>>& agents,
                          std::set<std::string, PathTextLess>& paths) {
  for (const SnapshotAgentView& agent : view.agents) {
    if (agent.files.empty() && agent.tokens.empty()) continue;
    agents.insert(agent.agent);
    // The files come sorted, so the place of each is usually right after the
    // last one's; a path already there is not copied.
    const PathTextLess less;
    auto hint = paths.begin();
    for (const auto& [path, stamp] : agent.files) {
      if (is_sqlite_sidecar(path)) continue;
      auto at = (hint == paths.end() || less(path, *hint)) && (hint == paths.begin() || less(*std::prev(hint), path))
                    ? hint
                    : paths.lower_bound(path);
      if (at == paths.end() || less(path, *at)) at = paths.emplace_hint(at, path);
      hint = std::next(at);
    }
  }
}

}  // namespace quorl::ingest_cache
