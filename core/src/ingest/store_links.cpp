#include "ingest/store_links.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "ingest/sqlite_identity.h"
#include "ingest/store_env.h"
#include "printable.h"

namespace quorl::ingest {

namespace {

size_t component_count(std::string_view path) {
  size_t n = 0;
  for (PathComponents it(path); it.next();) ++n;
  return n;
}

// How many leading components of `root` a named location covers: those are
// taken as given, a link among them included. Outside them, all but the
// root itself.
size_t trusted_components(std::string_view root, size_t total) {
  const StoreEnv env = store_env();
  std::optional<size_t> trusted;
  auto consider = [&](const std::filesystem::path& base) {
    if (base.empty() || !path_starts_with(root, base.native())) return;
    trusted = std::max(trusted.value_or(0), total - relative_component_count(root, base.native()));
  };
  consider(env.home);
  consider(env.home / ".local" / "share");
  consider(env.home / ".config");
  for (const auto* named : {&env.xdg_data_home, &env.xdg_config_home, &env.appdata, &env.cline_dir,
                            &env.crush_global_data}) {
    if (*named && !(*named)->empty()) consider(std::filesystem::path(**named));
  }
  // The root itself is always looked at, also when it is a named location.
  return std::min(trusted.value_or(total), total - 1);
}

// Whether a root below the link `link` counts as behind it. A link that leads
// nowhere may hide a store (one on a volume not mounted now); a link that
// leads somewhere may well hold another agent's store and not this one, and
// a root that is not there is a store that is not there. Only metadata is
// asked of what lies behind the link.
bool behind_live_link(const char* link, const char* root) {
  struct stat st;
  if (::stat(link, &st) != 0) return true;
  if (::stat(root, &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

std::mutex WARNED_LOCK;
std::set<std::pair<std::string, std::string>, std::less<>> WARNED;  // (agent, link), under WARNED_LOCK

}  // namespace

std::optional<std::filesystem::path> store_root_link(const std::filesystem::path& root) {
  const std::string_view text = root.native();
  const size_t total = component_count(text);
  if (total == 0) return std::nullopt;
  const size_t trusted = trusted_components(text, total);
  std::string so_far;
  so_far.reserve(text.size());
  size_t index = 0;
  for (PathComponents it(text); auto c = it.next();) {
    if (c->kind != PathComponent::Kind::root && !so_far.empty() && so_far.back() != '/') so_far += '/';
    so_far += c->text;
    if (++index <= trusted) {
      // A named location may be a link, followed as given; one that leads
      // nowhere hides whatever was below it (a volume not mounted now).
      if (index < total) {
        auto meta = lstat_metadata_at(AT_FDCWD, so_far.c_str());
        struct stat st;
        if (meta && S_ISLNK(meta->mode) && ::stat(so_far.c_str(), &st) != 0 && errno == ENOENT)
          return std::filesystem::path(so_far);
      }
      continue;
    }
    auto meta = lstat_metadata_at(AT_FDCWD, so_far.c_str());
    if (!meta) return std::nullopt;
    if (S_ISLNK(meta->mode)) {
      if (index < total && !behind_live_link(so_far.c_str(), root.c_str())) return std::nullopt;
      return std::filesystem::path(so_far);
    }
    if (index < total && !S_ISDIR(meta->mode)) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> linked_sqlite_sidecars(const std::filesystem::path& database) {
  std::vector<std::filesystem::path> links;
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path sidecar = sqlite_sidecar(database, suffix);
    struct stat st;
    if (::lstat(sidecar.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) links.push_back(std::move(sidecar));
  }
  return links;
}

void warn_link_not_followed(std::string_view agent, const std::filesystem::path& link) {
  {
    std::lock_guard lock(WARNED_LOCK);
    if (!WARNED.emplace(std::string(agent), link.native()).second) return;
  }
  warn_source_skip(agent, link, SYMLINK_SOURCES_NOT_FOLLOWED);
}

std::optional<std::filesystem::path> linked_store_root(std::string_view agent, const std::filesystem::path& root) {
  auto link = store_root_link(root);
  if (link) warn_link_not_followed(agent, *link);
  return link;
}

SourceReadIssue linked_root_issue(std::string_view agent, const std::filesystem::path& link) {
  return SourceReadIssue{std::string(agent), link.native(), std::string(UNSUPPORTED_LINK),
                         std::string(SYMLINK_SOURCES_NOT_FOLLOWED)};
}

}  // namespace quorl::ingest
