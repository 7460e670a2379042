#include "ingest_cache/snapshot_view.h"

#include "fs/path_components.h"

namespace quorl::ingest_cache {

bool is_sqlite_sidecar(std::string_view path) {
  auto name = final_name_of(path);
  return name && (name->ends_with("-wal") || name->ends_with("-shm") || name->ends_with("-journal"));
}

std::set<std::string, std::less<>> expected_agents(const SourceSnapshotView& view) {
  std::set<std::string, std::less<>> out;
  for (const SnapshotAgentView& a : view.agents)
    if (!a.files.empty() || !a.tokens.empty()) out.insert(a.agent);
  return out;
}

std::set<std::string, PathTextLess> coverage_paths(const SourceSnapshotView& view) {
  std::set<std::string, PathTextLess> out;
  for (const SnapshotAgentView& a : view.agents)
    for (const auto& [path, stamp] : a.files)
      if (!is_sqlite_sidecar(path)) out.insert(out.end(), path);  // listed in order: each goes last
  return out;
}

std::map<std::string, std::vector<ConversationToken>, std::less<>> coverage_tokens(const SourceSnapshotView& view) {
  std::map<std::string, std::vector<ConversationToken>, std::less<>> out;
  for (const SnapshotAgentView& a : view.agents) {
    auto& list = out[a.agent];
    list.insert(list.end(), a.tokens.begin(), a.tokens.end());
  }
  return out;
}

std::map<std::string, SourceStatStamp, PathTextLess> stat_stamps(const SourceSnapshotView& view) {
  std::map<std::string, SourceStatStamp, PathTextLess> out;
  for (const SnapshotAgentView& a : view.agents)
    for (const auto& [path, stamp] : a.files) out.insert_or_assign(out.end(), path, stamp);
  return out;
}

std::set<std::string, std::less<>> cleanly_absent_agents(const SourceSnapshotView& view) {
  std::set<std::string, std::less<>> out;
  if (view.failed) return out;
  for (const SnapshotAgentView& a : view.agents)
    if (a.finished && a.problems == 0 && a.files.empty() && a.tokens.empty()) out.insert(a.agent);
  return out;
}

}  // namespace quorl::ingest_cache
