#include "ingest_cache/snapshot_view.h"

#include <algorithm>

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

PathViews coverage_paths(const SourceSnapshotView& view) {
  PathViews out;
  for (const SnapshotAgentView& a : view.agents)
    for (const auto& [path, stamp] : a.files)
      if (!is_sqlite_sidecar(path)) out.push_back(path);
  // Usually listed in order already; a stable sort keeps the first of equals.
  if (!std::is_sorted(out.begin(), out.end(), PathTextLess{})) std::stable_sort(out.begin(), out.end(), PathTextLess{});
  const auto equal = [](std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; };
  out.erase(std::unique(out.begin(), out.end(), equal), out.end());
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

StampViews stat_stamps(const SourceSnapshotView& view) {
  StampViews out;
  for (const SnapshotAgentView& a : view.agents)
    for (const auto& [path, stamp] : a.files) out.emplace_back(path, stamp);
  const auto less = [](const auto& a, const auto& b) { return compare_paths(a.first, b.first) < 0; };
  if (!std::is_sorted(out.begin(), out.end(), less)) std::stable_sort(out.begin(), out.end(), less);
  // Of a run of equal paths the first text stays, with the last stamp.
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && compare_paths(out[kept - 1].first, out[i].first) == 0)
      out[kept - 1].second = out[i].second;
    else
      out[kept++] = out[i];
  }
  out.resize(kept);
  return out;
}

PathViews merge_path_views(const PathViews& first, const PathViews& second) {
  PathViews out;
  out.reserve(first.size() + second.size());
  size_t i = 0, j = 0;
  while (i < first.size() && j < second.size()) {
    const int c = compare_paths(first[i], second[j]);
    if (c <= 0) out.push_back(first[i++]);
    if (c >= 0) {
      if (c > 0) out.push_back(second[j]);
      ++j;
    }
  }
  out.insert(out.end(), first.begin() + static_cast<ptrdiff_t>(i), first.end());
  out.insert(out.end(), second.begin() + static_cast<ptrdiff_t>(j), second.end());
  return out;
}

StampViews::const_iterator find_stamp(const StampViews& stamps, std::string_view path) {
  auto it = std::lower_bound(stamps.begin(), stamps.end(), path,
                             [](const auto& s, std::string_view p) { return compare_paths(s.first, p) < 0; });
  return it != stamps.end() && compare_paths(it->first, path) == 0 ? it : stamps.end();
}

std::set<std::string, std::less<>> cleanly_absent_agents(const SourceSnapshotView& view) {
  std::set<std::string, std::less<>> out;
  if (view.failed) return out;
  for (const SnapshotAgentView& a : view.agents)
    if (a.finished && a.problems == 0 && a.files.empty() && a.tokens.empty()) out.insert(a.agent);
  return out;
}

}  // namespace quorl::ingest_cache
