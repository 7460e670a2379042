#include "ingest_cache/snapshot_view.h"

#include <algorithm>

#include "first_touch.h"
#include "fs/path_components.h"

namespace quorl::ingest_cache {

bool is_sqlite_sidecar(std::string_view path) {
  // A path ending in neither a separator nor a dot ends in its final name, so
  // its last bytes answer without finding that name (a walk back over the
  // whole path, for every listed file).
  if (!path.empty() && path.back() != '/' && path.back() != '.')
    return path.ends_with("-wal") || path.ends_with("-shm") || path.ends_with("-journal");
  auto name = final_name_of(path);
  return name && (name->ends_with("-wal") || name->ends_with("-shm") || name->ends_with("-journal"));
}

std::set<std::string, std::less<>> expected_agents(const SourceSnapshotView& view) {
  std::set<std::string, std::less<>> out;
  for (const SnapshotAgentView& a : view.agents)
    if (!a.files.empty() || !a.tokens.empty()) out.insert(a.agent);
  return out;
}

namespace {

// Sorts `items` by path component order, keeping the first of equal paths
// first, and folds each run of equal paths into its first item with
// `fold(first, later)`. Snapshots list their files in order, so the usual
// input is checked and folded in one pass with one comparison per item.
template <class T, class Path, class Fold>
void sort_and_fold(std::vector<T>& items, Path path_of, Fold fold) {
  const auto less = [&](const T& a, const T& b) { return compare_paths(path_of(a), path_of(b)) < 0; };
  size_t kept = 0;
  size_t i = 0;
  for (; i < items.size(); ++i) {
    const int c = kept == 0 ? -1 : compare_paths(path_of(items[kept - 1]), path_of(items[i]));
    if (c > 0) break;
    if (c == 0)
      fold(items[kept - 1], items[i]);
    else if (kept++ != i)
      items[kept - 1] = items[i];
  }
  if (i < items.size()) {
    // Out of order: drop the slots the fold emptied, sort the folded prefix
    // with the rest (stably, so earlier texts stay first) and fold again.
    items.erase(items.begin() + static_cast<ptrdiff_t>(kept), items.begin() + static_cast<ptrdiff_t>(i));
    std::stable_sort(items.begin(), items.end(), less);
    kept = 0;
    for (i = 0; i < items.size(); ++i) {
      if (kept > 0 && compare_paths(path_of(items[kept - 1]), path_of(items[i])) == 0)
        fold(items[kept - 1], items[i]);
      else
        items[kept++] = items[i];
    }
  }
  items.resize(kept);
}

}  // namespace

PathViews listed_paths(const SourceSnapshotView& view) {
  PathViews out;
  size_t n = 0;
  for (const SnapshotAgentView& a : view.agents) n += a.files.size();
  reserve_touched(out, n);
  for (const SnapshotAgentView& a : view.agents)
    for (const auto& [path, stamp] : a.files)
      if (!is_sqlite_sidecar(path)) out.push_back(path);
  sort_and_fold(out, [](std::string_view p) { return p; }, [](std::string_view&, std::string_view) {});
  return out;
}

AgentPathViews listed_paths_by_agent(const SourceSnapshotView& view) {
  AgentPathViews out;
  for (const SnapshotAgentView& a : view.agents) {
    if (a.files.empty()) continue;
    PathViews& paths = out[a.agent];
    for (const auto& [path, stamp] : a.files)
      if (!is_sqlite_sidecar(path)) paths.push_back(path);
    // An agent's own files come in order: one pass.
    sort_and_fold(paths, [](std::string_view p) { return p; }, [](std::string_view&, std::string_view) {});
  }
  return out;
}

std::map<std::string, std::vector<ConversationToken>, std::less<>> listed_tokens(const SourceSnapshotView& view) {
  std::map<std::string, std::vector<ConversationToken>, std::less<>> out;
  for (const SnapshotAgentView& a : view.agents) {
    auto& list = out[a.agent];
    list.insert(list.end(), a.tokens.begin(), a.tokens.end());
  }
  return out;
}

namespace {

// Of a run of equal paths the first text stays, with the last stamp.
void fold_stamps(StampViews& stamps) {
  sort_and_fold(
      stamps, [](const auto& s) { return s.first; },
      [](auto& first, const auto& later) { first.second = later.second; });
}

}  // namespace

StampViews stat_stamps(const SourceSnapshotView& view) {
  StampViews out;
  size_t n = 0;
  for (const SnapshotAgentView& a : view.agents) n += a.files.size();
  reserve_touched(out, n);
  for (const SnapshotAgentView& a : view.agents) out.insert(out.end(), a.files.begin(), a.files.end());
  fold_stamps(out);
  return out;
}

StampViews stat_stamps(SourceSnapshotView&& view) {
  // The first agent's records become the list: usually one agent holds
  // nearly all files, and its list is not copied.
  StampViews out;
  for (SnapshotAgentView& a : view.agents) {
    if (out.empty())
      out = std::move(a.files);
    else
      out.insert(out.end(), a.files.begin(), a.files.end());
    a.files.clear();
  }
  fold_stamps(out);
  return out;
}

PathViews merge_path_views(const PathViews& first, const PathViews& second) {
  // Two snapshots of one run usually list the same paths.
  if (std::ranges::equal(first, second)) return first;
  PathViews out;
  reserve_touched(out, first.size() + second.size());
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

std::set<std::string, std::less<>> troubled_agents(const SourceSnapshotView& view) {
  std::set<std::string, std::less<>> out;
  for (const SnapshotAgentView& a : view.agents)
    if (a.problems != 0) out.insert(a.agent);
  return out;
}

}  // namespace quorl::ingest_cache
