#include "ingest/crush/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "console.h"
#include "fs/dir_listing.h"
#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "fs/source_read.h"
#include "ingest/crush/session.h"
#include "ingest/discovery.h"
#include "ingest/crush/tokens.h"
#include "ingest/helpers.h"
#include "ingest/store_env.h"
#include "ingest/source_names.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest/store_links.h"
#include "ingest_cache/source_keys.h"
#include "ingest_cache/token_pass.h"
#include "json/reader.h"
#include "printable.h"

namespace quorl {

namespace {

constexpr std::string_view AGENT = "crush";
constexpr std::string_view READ_FAILED = "source-read-failed";

// Discovery runs for every collection and every token census; an unreferenced
// store is worth one report per process, not one per run.
struct WarnedPaths {
  std::mutex mutex;
  std::set<std::filesystem::path, PathComponentLess> paths;
};
WarnedPaths CRUSH_UNREFERENCED_WARNED;

std::filesystem::path crush_default_dir(const std::filesystem::path& home) { return home / ".local" / "share" / "crush"; }

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// A project-list entry counts only as an object with members; "path" and
// "data_dir" count only as strings.
std::optional<CrushProjectEntry> project_entry(json::View value) {
  if (!value.is_object() || value.size() == 0) return std::nullopt;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto member = value.find(key);
    if (!member) return std::nullopt;
    auto string = member->get_string();
    if (!string) return std::nullopt;
    return std::string(*string);
  };
  return CrushProjectEntry{text("path"), text("data_dir")};
}

// Why `store` holds no database when it exists as something other than a
// regular file or a link: a store that cannot be read, not one that is gone.
// Said once, as the store's read failure.
bool holds_no_file(const std::filesystem::path& store, std::vector<CrushUninspected>* uninspected) {
  auto cause = ingest::database_not_a_file(store);
  if (!cause) return false;
  warn_source(AGENT, store, "cannot read " + display_path(store) + ": " + *cause);
  if (uninspected) uninspected->push_back(CrushUninspected{store, store, std::move(*cause)});
  return true;
}

// Whether a sidecar of the database `store` is a link: the database is then
// not read, and each such link, warned about, joins `linked` (where given) as
// a root of its own.
bool sidecar_linked(const std::filesystem::path& store, std::vector<std::filesystem::path>* linked) {
  std::vector<std::filesystem::path> links = ingest::linked_sqlite_sidecars(store);
  for (std::filesystem::path& link : links) {
    ingest::warn_link_not_followed(AGENT, link);
    if (linked) linked->push_back(std::move(link));
  }
  return !links.empty();
}

enum class ProjectList { read, linked, directory };

// Why a project list was not read; `inspected` is false when the list itself
// could not be looked at, which its directory's own store cannot be either.
struct ListFailure {
  std::string reason;
  bool inspected = true;
  std::filesystem::path named = {};  // what the failure names, where not the list
};

// Reads the project list of `data_dir` and resolves its entries into
// `databases`. Gives the reason when a list exists but cannot be read or
// parsed; a missing list is no failure; a list that is a link is not read
// (warned about and added to `linked`).
//
// Shapes: {"projects": [entry, ...]}, {"projects": {"<project path>": entry}},
// {"<project path>": entry, ...} or [entry, ...], each entry an object such as
// {"path": "/home/u/shop", "data_dir": ".crush"}; other members are ignored.
std::expected<ProjectList, ListFailure> read_project_list(const std::filesystem::path& list,
                                                          const std::filesystem::path& data_dir,
                                                          std::vector<CrushDatabase>& databases,
                                                          std::vector<std::filesystem::path>& linked,
                                                          std::vector<CrushUninspected>& uninspected) {
  auto meta = lstat_metadata(list);
  if (!meta) {
    if (meta.error().kind() == ErrorKind::not_found) return ProjectList::read;
    // Named as the walk names it: by the directory that cannot be searched.
    std::filesystem::path named =
        meta.error().kind() == ErrorKind::permission_denied ? unsearchable_directory(list) : list;
    return std::unexpected(ListFailure{meta.error().message(), false, std::move(named)});
  }
  // A list is read as a store is: never through a link.
  if (S_ISLNK(meta->mode)) {
    ingest::warn_link_not_followed(AGENT, list);
    linked.push_back(list);
    return ProjectList::linked;
  }
  if (S_ISDIR(meta->mode)) {
    warn_source_skip(AGENT, list, DIRECTORY_NOT_A_SOURCE);
    return ProjectList::directory;
  }
  auto read = read_source_bounded(list, CRUSH_PROJECT_LIST_LIMIT, *meta);
  if (!read) return std::unexpected(ListFailure{read.error().message(), true, {}});
  json::Parser parser;
  auto document = parser.parse(read->bytes);
  if (!document) return std::unexpected(ListFailure{document.error().to_string(), true, {}});

  auto take = [&](json::View value, const std::optional<std::string>& default_path) {
    if (auto entry = project_entry(value))
      crush_project_db_path(*entry, default_path, data_dir, databases, &linked, &uninspected);
  };
  auto take_elements = [&](json::View array) {
    for (json::View element : array.elements()) take(element, std::nullopt);
  };
  auto take_members = [&](json::View object) {
    for (json::Member member : object.members()) take(member.value, std::string(member.name()));
  };
  if (document->is_object()) {
    if (auto projects = document->find("projects")) {
      if (projects->is_array()) take_elements(*projects);
      if (projects->is_object()) take_members(*projects);
    } else {
      take_members(*document);
    }
  } else if (document->is_array()) {
    take_elements(*document);
  }
  return ProjectList::read;
}

// Collects the "crush.db" files one directory below `data_dir` that no
// database names. Only the first entries of the listing are examined, so a
// huge directory costs no more than a small one. A linked data directory is
// not listed: its project list was not read either, so nothing could be said
// of what it references.
void scan_unreferenced(const std::filesystem::path& data_dir, const std::vector<CrushDatabase>& databases,
                       std::vector<std::filesystem::path>& unreferenced) {
  DirListing listing(AT_FDCWD, data_dir.c_str());
  if (!listing.is_open()) return;
  for (size_t examined = 0; examined < CRUSH_UNREFERENCED_SCAN_LIMIT; ++examined) {
    const char* name = listing.next();
    if (name == nullptr) break;
    auto entry = lstat_metadata_at(listing.fd(), name);
    if (!entry || !S_ISDIR(entry->mode)) continue;
    std::filesystem::path store = data_dir / name / "crush.db";
    auto meta = lstat_metadata(store);
    if (!meta) {
      if (meta.error().kind() != ErrorKind::not_found) warn_source_skip(AGENT, store, meta.error());
      continue;
    }
    if (S_ISLNK(meta->mode)) {
      ingest::warn_link_not_followed(AGENT, store);
      continue;
    }
    if (!S_ISREG(meta->mode)) continue;
    auto same = [&](const std::filesystem::path& path) { return paths_equal(path, store); };
    if (std::any_of(databases.begin(), databases.end(), [&](const CrushDatabase& db) { return same(db.path); })) {
      continue;
    }
    if (std::none_of(unreferenced.begin(), unreferenced.end(), same)) unreferenced.push_back(std::move(store));
  }
}

void report_unreferenced(const std::vector<std::filesystem::path>& unreferenced) {
  if (unreferenced.empty()) return;
  std::lock_guard lock(CRUSH_UNREFERENCED_WARNED.mutex);
  for (const std::filesystem::path& path : unreferenced) {
    if (!CRUSH_UNREFERENCED_WARNED.paths.insert(path).second) continue;
    write_stderr("  ! crush: " + printable(path) + " exists but is not referenced by projects.json; not ingested\n");
  }
}

}  // namespace

std::vector<std::filesystem::path> crush_data_dir() {
  const ingest::StoreEnv env = ingest::store_env();
  std::filesystem::path fallback = crush_default_dir(env.home);
  std::filesystem::path chosen = fallback;
  if (!env.quorl_home) {
    if (set_and_not_empty(env.crush_global_data)) {
      chosen = *env.crush_global_data;
    } else if (set_and_not_empty(env.xdg_data_home)) {
      chosen = std::filesystem::path(*env.xdg_data_home) / "crush";
    }
  }
  if (paths_equal(chosen, fallback)) return {chosen};
  return {chosen, fallback};
}

bool crush_check_symlink(const std::filesystem::path& path, CrushPathKind kind,
                         std::vector<std::filesystem::path>* linked,
                         std::vector<std::pair<std::filesystem::path, std::string>>* unreadable) {
  auto meta = lstat_metadata(path);
  if (!meta) {
    if (meta.error().kind() != ErrorKind::not_found) {
      // Named as the walk of the roots names it: by the directory that
      // cannot be searched.
      std::filesystem::path named =
          meta.error().kind() == ErrorKind::permission_denied ? unsearchable_directory(path) : path;
      warn_source_skip(AGENT, named, meta.error());
      if (unreadable) unreadable->emplace_back(std::move(named), meta.error().to_string());
    }
    return false;
  }
  if (S_ISLNK(meta->mode)) {
    ingest::warn_link_not_followed(AGENT, path);
    if (linked) linked->push_back(path);
    return false;
  }
  return kind == CrushPathKind::directory ? S_ISDIR(meta->mode) : S_ISREG(meta->mode);
}

CrushContainment crush_path_within(const std::filesystem::path& path, const std::filesystem::path& base,
                                   std::vector<std::filesystem::path>* linked,
                                   std::vector<std::pair<std::filesystem::path, std::string>>* unreadable) {
  if (!path_starts_with(path.native(), base.native())) return CrushContainment::outside;
  if (!crush_check_symlink(base, CrushPathKind::directory, linked, unreadable)) return CrushContainment::refused;
  PathComponents below(path.native());
  PathComponents skip(base.native());
  while (skip.next()) below.next();
  std::filesystem::path current = base;
  while (auto component = below.next()) {
    if (component->kind == PathComponent::Kind::current) continue;
    if (component->kind != PathComponent::Kind::name) return CrushContainment::refused;
    current /= component->text;
    if (!crush_check_symlink(current, CrushPathKind::directory, linked, unreadable)) return CrushContainment::refused;
  }
  return CrushContainment::inside;
}

void crush_project_db_path(const CrushProjectEntry& entry, const std::optional<std::string>& default_path,
                           const std::filesystem::path& data_dir, std::vector<CrushDatabase>& databases,
                           std::vector<std::filesystem::path>* linked,
                           std::vector<CrushUninspected>* uninspected) {
  const std::optional<std::string>& project = entry.path ? entry.path : default_path;
  if (!project || project->empty()) return;
  if (!entry.data_dir || entry.data_dir->empty()) return;
  std::filesystem::path store_dir;
  if (entry.data_dir->front() == '/') {
    store_dir = *entry.data_dir;
  } else {
    if (project->front() != '/') return;
    store_dir = std::filesystem::path(*project) / *entry.data_dir;
  }
  std::filesystem::path store = store_dir / "crush.db";
  // What could not be inspected on the way hides the store, if there is one,
  // rather than showing that there is none.
  std::vector<std::pair<std::filesystem::path, std::string>> unreadable;
  auto hidden = [&] {
    if (unreadable.empty()) return false;
    if (uninspected)
      uninspected->push_back(
          CrushUninspected{std::move(store), std::move(unreadable.front().first), std::move(unreadable.front().second)});
    return true;
  };
  // Below the home or a data directory the environment names, no link on
  // the way either: the same test that every other store root passes. A
  // link above the project, which the containment below does not look at,
  // hides the store as well as one below it.
  if (auto link = ingest::linked_store_root(AGENT, store)) {
    if (linked) linked->push_back(std::move(*link));
    return;
  }
  CrushContainment within = crush_path_within(store_dir, data_dir, linked, &unreadable);
  if (within == CrushContainment::outside) within = crush_path_within(store_dir, *project, linked, &unreadable);
  if (within == CrushContainment::refused) return (void)hidden();
  if (within == CrushContainment::outside &&
      !crush_check_symlink(store_dir, CrushPathKind::directory, linked, &unreadable))
    return (void)hidden();
  if (!crush_check_symlink(store, CrushPathKind::regular_file, linked, &unreadable)) {
    if (!hidden()) holds_no_file(store, uninspected);
    return;
  }
  if (sidecar_linked(store, linked)) return;
  databases.push_back(CrushDatabase{std::move(store), ingest::project_from_path(*project)});
}

CrushRoots crush_roots() { return CrushRoots{crush_data_dir(), ingest::adapter_home_dir()}; }

namespace {

// Takes `store` as a database when it is a plain regular file with no linked
// sidecar: a link goes to `linked`; a store that could not be inspected, or
// that holds another kind of file, to `uninspected`.
void take_store(const std::filesystem::path& store, const std::string& project, CrushDiscovery& found) {
  std::vector<std::pair<std::filesystem::path, std::string>> unreadable;
  if (crush_check_symlink(store, CrushPathKind::regular_file, &found.linked, &unreadable)) {
    if (!sidecar_linked(store, &found.linked)) found.databases.push_back(CrushDatabase{store, project});
  } else if (!unreadable.empty()) {
    found.uninspected.push_back(
        CrushUninspected{store, std::move(unreadable.front().first), std::move(unreadable.front().second)});
  } else {
    holds_no_file(store, &found.uninspected);
  }
}

}  // namespace

CrushDiscovery crush_discover(const CrushRoots& roots) {
  CrushDiscovery found;
  const std::vector<std::filesystem::path>& candidates = roots.data_dirs;
  // Data directories not searched for unreferenced stores: those reached
  // through a link, and those whose list may well name what lies in them.
  std::vector<bool> not_scanned(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::filesystem::path& dir = candidates[i];
    if (auto link = ingest::linked_store_root(AGENT, dir)) {
      found.linked.push_back(std::move(*link));
      not_scanned[i] = true;
      continue;
    }
    if (!crush_check_symlink(dir, CrushPathKind::directory, &found.linked, &found.failures)) continue;
    std::filesystem::path list = dir / "projects.json";
    auto listed = read_project_list(list, dir, found.databases, found.linked, found.uninspected);
    // What a list that was not read names is not known: its stores may lie
    // anywhere, its directory's included.
    if (!listed || *listed != ProjectList::read) not_scanned[i] = true;
    if (listed && *listed == ProjectList::directory) found.misplaced.push_back(list);
    if (!listed) {
      // Said once however often the stores are looked at in one run.
      ListFailure& failure = listed.error();
      const std::filesystem::path named = failure.named.empty() ? list : failure.named;
      if (named == list) {
        warn_source(AGENT, list, "cannot read " + display_path(list) + ": " + failure.reason);
      } else {
        warn_source_skip(AGENT, named, failure.reason);
      }
      // A directory that cannot be searched hides its own store as it hides
      // the list: one path named, for both.
      if (!failure.inspected) found.uninspected.push_back(CrushUninspected{dir / "crush.db", named, failure.reason});
      found.failures.emplace_back(named, std::move(failure.reason));
      if (!failure.inspected) continue;
    }
    take_store(dir / "crush.db", "crush", found);
  }
  std::filesystem::path home_dir = roots.home / ".crush";
  std::filesystem::path home_store = home_dir / "crush.db";
  if (auto link = ingest::linked_store_root(AGENT, home_store)) {
    found.linked.push_back(std::move(*link));
  } else {
    std::vector<std::pair<std::filesystem::path, std::string>> unreadable;
    if (crush_check_symlink(home_dir, CrushPathKind::directory, &found.linked, &unreadable))
      take_store(home_store, "crush", found);
    else if (!unreadable.empty())
      found.uninspected.push_back(
          CrushUninspected{home_store, std::move(unreadable.front().first), std::move(unreadable.front().second)});
  }

  // A data directory or a project list that cannot be looked at is no proof
  // that the stores it names are gone.
  found.incomplete = !found.failures.empty() || !found.misplaced.empty();
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!not_scanned[i]) scan_unreferenced(candidates[i], found.databases, found.unreferenced);
  }
  std::sort(found.unreferenced.begin(), found.unreferenced.end(), PathComponentLess{});
  report_unreferenced(found.unreferenced);

  std::stable_sort(found.databases.begin(), found.databases.end(), [](const CrushDatabase& a, const CrushDatabase& b) {
    if (int c = compare_paths(a.path, b.path); c != 0) return c < 0;
    return a.project < b.project;
  });
  auto same_path = [](const CrushDatabase& a, const CrushDatabase& b) { return paths_equal(a.path, b.path); };
  found.databases.erase(std::unique(found.databases.begin(), found.databases.end(), same_path), found.databases.end());
  auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) { return paths_equal(a, b); };
  std::sort(found.linked.begin(), found.linked.end(), PathComponentLess{});
  found.linked.erase(std::unique(found.linked.begin(), found.linked.end(), same), found.linked.end());
  // A store found readable by one entry is not hidden by another's failure.
  std::erase_if(found.uninspected, [&](const CrushUninspected& u) {
    return std::ranges::any_of(found.databases, [&](const CrushDatabase& db) { return same(db.path, u.store); });
  });
  std::stable_sort(found.uninspected.begin(), found.uninspected.end(),
                   [](const CrushUninspected& a, const CrushUninspected& b) {
                     return compare_paths(a.store, b.store) < 0;
                   });
  found.uninspected.erase(std::unique(found.uninspected.begin(), found.uninspected.end(),
                                      [&](const CrushUninspected& a, const CrushUninspected& b) {
                                        return same(a.store, b.store);
                                      }),
                          found.uninspected.end());
  return found;
}

namespace {

// The databases the cache holds conversations of that this run neither read
// nor found hidden: nothing at their own path, and no link (ingest/
// store_links.h) or directory that cannot be searched on the way there. A
// link or a failure elsewhere hides only what is still there.
std::vector<std::pair<std::string, std::filesystem::path>> gone_databases(const IngestCache& cache,
                                                                          const ingest_cache::TokenStore& store) {
  using Parts = std::vector<std::pair<std::string, std::filesystem::path>>;
  Parts gone;
  const std::string prefix = ingest_cache::token_source_key(AGENT, {});
  auto seen = [&](std::string_view ns) {
    for (const Parts* parts : {&store.sources, &store.unavailable, &store.emptied, static_cast<const Parts*>(&gone)})
      if (std::ranges::any_of(*parts, [&](const auto& part) { return part.first == ns; })) return true;
    return false;
  };
  const auto& entries = cache.entries();
  for (auto it = entries.lower_bound(std::string_view(prefix)); it != entries.end(); ++it) {
    const std::string_view key = it->first.view();
    if (!key.starts_with(prefix)) break;
    const size_t end = key.find('\0', prefix.size());
    if (end == std::string_view::npos) continue;
    const std::string_view ns = key.substr(prefix.size(), end + 1 - prefix.size());
    if (seen(ns)) continue;
    auto path = crush_namespace_path(ns);
    if (!path) continue;
    auto meta = lstat_metadata(*path);
    if (meta || meta.error().kind() != ErrorKind::not_found || ingest::store_root_link(*path)) continue;
    gone.emplace_back(std::string(ns), std::move(*path));
  }
  return gone;
}

// The databases whose listing differs from the one the run's preflight took
// were written between the two looks: they are being written. Each is held
// back as a store found busy is (marked so for the rest of the run, named by
// its own path with that cause), and the rest of the store is read.
void hold_moved_databases(const IngestCache& cache, CrushTokenSet& set) {
  const auto& preflight = cache.preflight_tokens();
  auto expected = preflight.find(AGENT);
  if (expected == preflight.end() || set.databases.empty()) return;
  using Listed = std::vector<ingest_cache::ConversationToken>;
  std::vector<Listed> listed(set.databases.size()), want(set.databases.size());
  std::vector<std::string> namespaces;
  for (const CrushOpenDatabase& db : set.databases) namespaces.push_back(crush_namespace(db.path));
  for (const ingest_cache::TokenListing& t : set.tokens)
    listed[set.database_index.at(t.cache_id)].emplace_back(t.cache_id, t.token);
  for (const ingest_cache::ConversationToken& t : expected->second)
    for (size_t i = 0; i < namespaces.size(); ++i)
      if (t.first.starts_with(namespaces[i])) want[i].push_back(t);
  std::vector<bool> moved(set.databases.size(), false);
  for (size_t i = 0; i < set.databases.size(); ++i) {
    std::ranges::sort(listed[i]);
    std::ranges::sort(want[i]);
    moved[i] = listed[i] != want[i];
  }
  if (std::ranges::find(moved, true) == moved.end()) return;

  CrushTokenSet kept;
  std::vector<size_t> position(set.databases.size());
  for (size_t i = 0; i < set.databases.size(); ++i) {
    CrushOpenDatabase& db = set.databases[i];
    if (!moved[i]) {
      position[i] = kept.databases.size();
      kept.databases.push_back(std::move(db));
      continue;
    }
    std::string cause = mark_sqlite_store_busy(db.path, 2, "SQLite generation changed while reading");
    kept.unavailable.push_back(CrushUnavailable{namespaces[i], std::move(db.path), "cannot read", std::move(cause)});
  }
  for (ingest_cache::TokenListing& t : set.tokens) {
    const size_t i = set.database_index.at(t.cache_id);
    if (moved[i]) continue;
    kept.database_index.emplace(t.cache_id, position[i]);
    kept.tokens.push_back(std::move(t));
  }
  kept.unavailable.insert(kept.unavailable.end(), std::make_move_iterator(set.unavailable.begin()),
                          std::make_move_iterator(set.unavailable.end()));
  std::ranges::sort(kept.unavailable);
  set = std::move(kept);
}

}  // namespace

CollectResult crush_collect(IngestCache& cache, const CrushRoots& roots) {
  CrushDiscovery found = crush_discover(roots);
  CrushTokenSet set = crush_session_tokens(std::move(found.databases));
  hold_moved_databases(cache, set);
  for (const auto& [path, reason] : found.failures) cache.record_source_read_issue(AGENT, path, READ_FAILED, reason);
  // Said on one line with its cause, which the issue records as said.
  for (const CrushUnavailable& u : set.unavailable) {
    warn_source(AGENT, u.path, u.said());
    cache.record_source_read_issue(AGENT, u.path, READ_FAILED, u.cause);
  }
  // Discovery has said these.
  for (const CrushUninspected& u : found.uninspected)
    cache.record_source_read_issue(AGENT, u.path, READ_FAILED, u.cause);
  for (const std::filesystem::path& link : found.linked)
    cache.record_source_read_issue(AGENT, link, ingest::UNSUPPORTED_LINK, std::string(ingest::SYMLINK_SOURCES_NOT_FOLLOWED));
  for (const std::filesystem::path& list : found.misplaced)
    cache.record_source_read_issue(AGENT, list, UNSUPPORTED_FILE_TYPE, std::string(DIRECTORY_NOT_A_SOURCE));

  std::map<std::string_view, std::string_view> token_of;
  for (const ingest_cache::TokenListing& t : set.tokens) token_of.emplace(t.cache_id, t.token);

  ingest_cache::TokenStore store;
  const bool readable = !set.databases.empty();
  // With nothing readable and something known to be missing, the store as a
  // whole could not be enumerated: every cached conversation stays.
  if (readable || (set.unavailable.empty() && found.uninspected.empty() && !found.incomplete)) {
    store.tokens = set.tokens;
    for (const CrushUnavailable& u : set.unavailable) store.unavailable.emplace_back(u.ns, u.path);
    // A store that could not be inspected keeps its conversations as one
    // that could not be opened does.
    for (const CrushUninspected& u : found.uninspected) store.unavailable.emplace_back(crush_namespace(u.store), u.store);
  }
  // A project list could not be read, or a store lies behind a link: a
  // database missing from this listing may only be hidden. Behind a link
  // only: the databases read were listed whole, and a session one of them
  // no longer lists is gone.
  store.preserve_unlisted = found.incomplete || !found.linked.empty();
  store.sources_listed_whole = !found.incomplete;
  store.has_readable_source = readable;
  for (const CrushOpenDatabase& db : set.databases) store.sources.emplace_back(crush_namespace(db.path), db.path);
  // Read whole with no session, or no database file at all where one was.
  std::vector<bool> listed(set.databases.size(), false);
  for (const auto& [id, position] : set.database_index) listed[position] = true;
  for (size_t i = 0; i < set.databases.size(); ++i)
    if (!listed[i]) store.emptied.emplace_back(crush_namespace(set.databases[i].path), set.databases[i].path);
  // What may be hidden is kept; a database that is simply gone is not.
  if (store.preserve_unlisted && store.tokens) store.gone = gone_databases(cache, store);

  // A database with a session that could not be read whole is named once,
  // by its first such session and that session's first problem.
  std::vector<std::pair<std::filesystem::path, std::string>> failed;
  ingest_cache::Pass pass = ingest_cache::collect_token_cached_keyed_partial(
      cache, AGENT, store, [&](std::string_view cache_id, std::string_view session) {
        auto at = set.database_index.find(cache_id);
        if (at == set.database_index.end())
          return std::tuple{std::vector<Message>{}, std::vector<Event>{}, false};
        CrushOpenDatabase& db = set.databases[at->second];
        auto token = token_of.find(cache_id);
        CrushSession read = read_crush_session(db.snapshot.connection, db.path, db.project, session,
                                               token == token_of.end() ? std::string_view() : token->second);
        // A session that holds no rows yet read completely: nothing failed.
        if (!read.complete && std::none_of(failed.begin(), failed.end(),
                                           [&](const auto& f) { return paths_equal(f.first, db.path); }))
          failed.emplace_back(db.path, "session " + std::string(session) + ": " + read.cause);
        return std::tuple{std::move(read.messages), std::move(read.events), read.complete};
      });
  for (auto& [path, cause] : failed) {
    warn_source(AGENT, path, "cannot read " + display_path(path) + ": " + cause);
    cache.record_source_read_issue(AGENT, path, READ_FAILED, std::move(cause));
  }
  return CollectResult{std::move(pass.messages), std::move(pass.events)};
}

Result<CollectResult> CrushAdapter::collect(IngestCache& cache) const { return crush_collect(cache, crush_roots()); }

std::vector<std::filesystem::path> CrushAdapter::source_roots() const {
  CrushDiscovery found = crush_discover();
  std::vector<std::filesystem::path> roots;
  for (CrushDatabase& db : found.databases) roots.push_back(std::move(db.path));
  // A link is a root of its own: whoever walks the roots meets it and
  // reports it, and finds nothing behind it. So is what could not be
  // inspected on the way to a store: the walk meets the same failure.
  for (std::filesystem::path& link : found.linked) roots.push_back(std::move(link));
  // A directory that cannot be searched is walked as a root too, to meet
  // the failure there.
  auto met_by_walk = [](const std::filesystem::path& path) {
    auto meta = lstat_metadata(path);
    return !meta || S_ISDIR(meta->mode);
  };
  for (CrushUninspected& u : found.uninspected)
    if ((u.path != u.store && met_by_walk(u.path)) || !lstat_metadata(u.path)) roots.push_back(std::move(u.path));
  for (auto& [path, reason] : found.failures)
    if (met_by_walk(path)) roots.push_back(std::move(path));
  return roots;
}

bool CrushAdapter::is_source(const std::filesystem::path& path) const {
  auto name = utf8_final_name(path);
  return name && *name == "crush.db";
}

std::vector<std::filesystem::path> CrushAdapter::watch_roots() const {
  std::vector<std::filesystem::path> roots = source_roots();
  for (const std::filesystem::path& dir : crush_data_dir()) {
    // A data directory that cannot be looked at is a root of its own
    // already, named as discovery names it.
    auto meta = lstat_metadata(dir);
    if (meta || meta.error().kind() == ErrorKind::not_found) roots.push_back(dir / "projects.json");
  }
  return roots;
}

bool CrushAdapter::is_watched(const std::filesystem::path& path) const {
  auto name = utf8_final_name(path);
  return name && (*name == "crush.db" || *name == "projects.json");
}

TokenSnapshot CrushAdapter::token_snapshot() const { return crush_snapshot_tokens(crush_roots(), false); }

TokenSnapshot CrushAdapter::intake_token_snapshot() const { return crush_snapshot_tokens(crush_roots(), true); }

}  // namespace quorl
