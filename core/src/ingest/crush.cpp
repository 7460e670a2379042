/*
 * Finds the crush databases on this machine and answers the adapter's questions from that search.
 * Discovery goes through the candidate data directories and then the .crush directory in the home,
 * testing paths with lstat so that a link is warned about instead of followed. It returns the
 * databases sorted and without duplicates, together with the project lists it could not use. Those
 * failures mark the result incomplete, which keeps an empty database list from being taken for an
 * empty store. Each query runs discovery afresh, as no state is kept here.
 */
#include "ingest/crush.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "console.h"
#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"
#include "printable.h"

namespace quorl {

namespace {

constexpr std::string_view AGENT = "crush";
constexpr std::string_view SYMLINK_REASON = "symlink sources are not followed";
// Reading the project list needs the crush reader's JSON mapping, which comes
// with it; until then a present list is reported instead of silently skipped.
constexpr std::string_view PROJECT_LIST_PENDING = "reading the project list is not implemented yet";
constexpr std::string_view TOKENS_PENDING = "crush conversation token snapshot is not implemented yet";

std::filesystem::path crush_default_dir() { return ingest::adapter_home_dir() / ".local" / "share" / "crush"; }

bool set_and_not_empty(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

// The default directory comes last, or alone when the chosen one equals it, so no directory is
// searched twice. With XDG_DATA_HOME=/data and no other variable set, the result is /data/crush
// and then the default.
std::vector<std::filesystem::path> crush_data_dir() {
  std::filesystem::path fallback = crush_default_dir();
  std::filesystem::path chosen = fallback;
  // Merely being set, even to an empty value, makes QUORL_HOME switch off both variables below.
  if (std::getenv("QUORL_HOME") == nullptr) {
    const char* global = std::getenv("CRUSH_GLOBAL_DATA");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty variable counts as unset. This one names the data directory itself, while
    // XDG_DATA_HOME names its parent.
    if (set_and_not_empty(global)) {
      chosen = global;
    } else if (set_and_not_empty(xdg)) {
      chosen = std::filesystem::path(xdg) / "crush";
    }
  }
  if (paths_equal(chosen, fallback)) return {chosen};
  return {chosen, fallback};
}

// True only for an existing path of the wanted kind. A missing path or one of another kind gives
// false without a warning; a link or a failed lstat is warned about. Only the last component is
// tested for being a link, so callers that care about the directories above must test those
// themselves.
bool crush_check_symlink(const std::filesystem::path& path, CrushPathKind kind) {
  auto meta = lstat_metadata(path);
  if (!meta) {
    if (meta.error().kind() != ErrorKind::not_found) warn_source_skip(AGENT, path, meta.error());
    return false;
  }
  if (S_ISLNK(meta->mode)) {
    warn_source_skip(AGENT, path, SYMLINK_REASON);
    return false;
  }
  return kind == CrushPathKind::directory ? S_ISDIR(meta->mode) : S_ISREG(meta->mode);
}

// Tests each directory from `base` down to `path`: for base /d and path /d/a/b these are /d, /d/a
// and /d/a/b. The result `outside` means that nothing was inspected, so the caller may try another
// base; `refused` is final. A path equal to its base is inside once the base passes.
CrushContainment crush_path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  if (!path_starts_with(path.native(), base.native())) return CrushContainment::outside;
  if (!crush_check_symlink(base, CrushPathKind::directory)) return CrushContainment::refused;
  PathComponents below(path.native());
  PathComponents skip(base.native());
  while (skip.next()) below.next();
  std::filesystem::path current = base;
  while (auto component = below.next()) {
    if (component->kind == PathComponent::Kind::current) continue;
    // A component such as ".." could lead back out of the base after the prefix test has passed.
    if (component->kind != PathComponent::Kind::name) return CrushContainment::refused;
    current /= component->text;
    if (!crush_check_symlink(current, CrushPathKind::directory)) return CrushContainment::refused;
  }
  return CrushContainment::inside;
}

void crush_project_db_path(const CrushProjectEntry& entry, const std::optional<std::string>& default_path,
                           const std::filesystem::path& data_dir, std::vector<CrushDatabase>& databases) {
  // The default applies only when the entry has no path at all; an empty path is not replaced and
  // drops the entry.
  const std::optional<std::string>& project = entry.path ? entry.path : default_path;
  if (!project || project->empty()) return;
  if (!entry.data_dir || entry.data_dir->empty()) return;
  std::filesystem::path store_dir;
  if (entry.data_dir->front() == '/') {
    store_dir = *entry.data_dir;
  } else {
    // A relative data_dir needs an absolute project to stand on: "/home/u/shop" with ".crush"
    // gives /home/u/shop/.crush/crush.db.
    if (project->front() != '/') return;
    store_dir = std::filesystem::path(*project) / *entry.data_dir;
  }
  CrushContainment within = crush_path_within(store_dir, data_dir);
  // Only `outside` leads to the second base. A refusal below the data directory stands, even if
  // the project would contain the store too.
  if (within == CrushContainment::outside) within = crush_path_within(store_dir, *project);
  if (within == CrushContainment::refused) return;
  // A store below neither base is still accepted, provided that store_dir itself is a real
  // directory.
  if (within == CrushContainment::outside && !crush_check_symlink(store_dir, CrushPathKind::directory)) return;
  std::filesystem::path store = store_dir / "crush.db";
  if (!crush_check_symlink(store, CrushPathKind::regular_file)) return;
  databases.push_back(CrushDatabase{std::move(store), ingest::project_from_path(*project)});
}

CrushDiscovery crush_discover() {
  CrushDiscovery found;
  for (const std::filesystem::path& dir : crush_data_dir()) {
    if (!crush_check_symlink(dir, CrushPathKind::directory)) continue;
    std::filesystem::path list = dir / "projects.json";
    auto meta = lstat_metadata(list);
    std::optional<std::string> failure;
    if (meta) {
      failure = std::string(PROJECT_LIST_PENDING);
    } else if (meta.error().kind() != ErrorKind::not_found) {
      // A missing list is normal and leaves `failure` unset; any other lstat error is kept as the
      // reason.
      failure = meta.error().message();
    }
    if (failure) {
      write_stderr("  ! crush: cannot read " + printable(list) + ": " + printable(*failure) + "\n");
      // The reason is moved out here, so the message above has to be written first.
      found.failures.emplace_back(list, std::move(*failure));
      found.incomplete = true;
    }
    // The directory's own store is taken even when its project list failed.
    std::filesystem::path global_store = dir / "crush.db";
    if (crush_check_symlink(global_store, CrushPathKind::regular_file)) {
      found.databases.push_back(CrushDatabase{std::move(global_store), "crush"});
    }
  }
  std::filesystem::path home_dir = ingest::adapter_home_dir() / ".crush";
  std::filesystem::path home_store = home_dir / "crush.db";
  // The directory is tested first because lstat on the store would pass through a link at .crush
  // unnoticed.
  if (crush_check_symlink(home_dir, CrushPathKind::directory) &&
      crush_check_symlink(home_store, CrushPathKind::regular_file)) {
    found.databases.push_back(CrushDatabase{std::move(home_store), "crush"});
  }
  // Sorting brings equal paths together, as std::unique requires, and the project name breaks
  // ties. Of two entries for one path with projects "shop" and "crush", the one for "crush" is
  // kept.
  std::stable_sort(found.databases.begin(), found.databases.end(), [](const CrushDatabase& a, const CrushDatabase& b) {
    if (int c = compare_paths(a.path, b.path); c != 0) return c < 0;
    return a.project < b.project;
  });
  auto same_path = [](const CrushDatabase& a, const CrushDatabase& b) { return paths_equal(a.path, b.path); };
  found.databases.erase(std::unique(found.databases.begin(), found.databases.end(), same_path), found.databases.end());
  return found;
}

Result<CollectResult> CrushAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

std::vector<std::filesystem::path> CrushAdapter::source_roots() const {
  std::vector<std::filesystem::path> roots;
  for (CrushDatabase& db : crush_discover().databases) roots.push_back(std::move(db.path));
  return roots;
}

// Judges by the final name alone, without looking at the disk.
bool CrushAdapter::is_source(const std::filesystem::path& path) const {
  auto name = utf8_final_name(path);
  return name && *name == "crush.db";
}

TokenSnapshot CrushAdapter::token_snapshot() const {
  CrushDiscovery found = crush_discover();
  // Empty is claimed only when the search was complete. With a project list present but no
  // database, the result is Unreadable with that list as its one pair.
  if (found.databases.empty() && !found.incomplete) return TokenSnapshot{TokenSnapshot::Empty{}};
  TokenSnapshot::Unreadable unreadable;
  for (CrushDatabase& db : found.databases) unreadable.pairs.emplace_back(std::move(db.path), TOKENS_PENDING);
  for (auto& failure : found.failures) unreadable.pairs.push_back(std::move(failure));
  return TokenSnapshot{std::move(unreadable)};
}

}  // namespace quorl
