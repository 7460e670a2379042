#include "ingest/opencode/adapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "ingest/helpers.h"
#include "ingest/opencode/reader.h"
#include "ingest/source_names.h"
#include "ingest/store_links.h"
#include "ingest/tree_walk.h"
#include "ingest_cache/stamped_pass.h"
#include "printable.h"
#include "text.h"

namespace quorl {
namespace {

constexpr std::string_view AGENT = "opencode";

// The databases directly inside one data root. A root reached through a link
// is warned about and lists nothing (ingest/store_links.h); so is any
// database name that is a link. A database name that holds something else
// (a directory) goes to `not_files`. Other entries, and anything in
// subdirectories, are passed over.
class DatabaseListing final : public ingest::TreeVisitor {
 public:
  DatabaseListing(const std::filesystem::path& root, std::vector<std::filesystem::path>& files,
                  std::vector<std::filesystem::path>& not_files)
      : root_(root), files_(files), not_files_(not_files) {}

  bool enter(const ingest::TreeEntry& dir) override {
    if (dir.depth == 0) return true;
    if (is_opencode_db(dir.path)) not_files_.emplace_back(dir.path);
    return false;
  }

  void leaf(ingest::TreeEntry& entry) override {
    if (entry.depth == 0) return;
    std::filesystem::path path(std::move(entry.path));
    if (!is_opencode_db(path)) return;
    if (S_ISLNK(entry.metadata.mode)) return ingest::warn_link_not_followed(AGENT, path);
    if (S_ISREG(entry.metadata.mode))
      files_.push_back(std::move(path));
    else
      not_files_.push_back(std::move(path));
  }

  // An entry that cannot be looked at is reported under its root; one that
  // went between its listing and its stat is no longer there, and the root
  // that listed it still is (discovery names a database gone so by its own
  // path).
  void problem(const std::string& path, uint32_t depth, const Error& error) override {
    if (depth == 0) return warn_source_skip(AGENT, path, error);
    if (error.kind() == ErrorKind::not_found) return;
    warn_source_skip(AGENT, root_, error);
  }

 private:
  const std::filesystem::path& root_;
  std::vector<std::filesystem::path>& files_;
  std::vector<std::filesystem::path>& not_files_;
};

void sort_unique(std::vector<std::filesystem::path>& files) {
  std::ranges::sort(files, PathComponentLess{});
  // std::unique rather than the ranges form, whose subrange clang 14 cannot
  // check against libstdc++ 12 (the fuzz build compiles this file with it).
  files.erase(std::unique(files.begin(), files.end(), [](const auto& a, const auto& b) { return paths_equal(a, b); }),
              files.end());
}

bool listed(const std::vector<std::filesystem::path>& files, const std::filesystem::path& path) {
  return std::ranges::any_of(files, [&](const auto& f) { return paths_equal(f, path); });
}

}  // namespace

std::vector<std::filesystem::path> opencode_data_dir() {
  std::filesystem::path home = ingest::adapter_home_dir();
  std::filesystem::path fallback = home / ".local" / "share" / "opencode";
  std::filesystem::path base = home / ".local" / "share";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (std::getenv("QUORL_HOME") == nullptr && xdg != nullptr && *xdg != '\0') base = xdg;
  std::filesystem::path candidate = base / "opencode";
  if (paths_equal(candidate, fallback)) return {candidate};
  return {candidate, fallback};
}

std::optional<std::filesystem::path> opencode_db_override(const std::filesystem::path& first_root) {
  const char* value = std::getenv("OPENCODE_DB");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view text(value);
  if (text.front() == '/') return std::filesystem::path(text);
  // Only a bare file name is taken relative to the data root.
  PathComponents components(text);
  auto first = components.next();
  if (!first || first->kind != PathComponent::Kind::name || components.next()) return std::nullopt;
  std::string shown = lossy_utf8(text);
  if (shown.find('/') != std::string::npos || shown.find('\\') != std::string::npos) return std::nullopt;
  return first_root / text;
}

bool is_opencode_db(const std::filesystem::path& path) {
  auto name = utf8_final_name(path);
  if (!name) return false;
  std::string lowered = ascii_lower(*name);
  return lowered.size() >= 8 && lowered.starts_with("opencode") && lowered.ends_with(".db") &&
         lowered.find(".bak") == std::string::npos && lowered.find(".corrupted") == std::string::npos;
}

bool opencode_check_symlink(const std::filesystem::path& path) {
  if (ingest::linked_store_root(AGENT, path)) return false;
  auto meta = lstat_metadata(path);
  if (!meta) {
    if (meta.error().kind() != ErrorKind::not_found) warn_source_skip(AGENT, path, meta.error());
    return false;
  }
  return S_ISREG(meta->mode);
}

std::vector<std::filesystem::path> opencode_list_databases(const std::filesystem::path& root,
                                                           std::vector<std::filesystem::path>* not_files) {
  std::vector<std::filesystem::path> files, others;
  DatabaseListing listing(root, files, others);
  ingest::walk_tree(root, listing, ingest::TreeWalkOptions{.store_of = AGENT});
  sort_unique(files);
  if (not_files) {
    sort_unique(others);
    not_files->insert(not_files->end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  }
  return files;
}

CollectResult opencode_collect(IngestCache& cache) {
  // The environment is read once here, never by the parse workers.
  const std::vector<std::filesystem::path> roots = opencode_data_dir();
  const std::optional<std::filesystem::path> explicit_db = opencode_db_override(roots.front());

  std::vector<ingest_cache::Pass> passes;
  std::vector<std::filesystem::path> seen;
  auto run = [&](const std::filesystem::path& root, const std::vector<std::filesystem::path>& files) {
    // Every pass runs, also with an empty list, so that it judges the rows
    // cached under its root.
    passes.push_back(ingest_cache::collect_cached_for(
        cache, AGENT, root, files, [](const std::filesystem::path& db) { return ingest::read_opencode_db(db); }));
  };
  // A database name that holds no database file is a store that cannot be
  // read, not one that is gone: named once, and its last good rows stay
  // (the pass keeps what the cache holds of a path it finds no file at).
  auto no_database = [&](const std::filesystem::path& path) {
    auto cause = ingest::database_not_a_file(path);
    if (!cause) return;
    warn_source(AGENT, path, "cannot read " + display_path(path) + ": " + *cause);
    cache.record_source_read_issue(AGENT, path, "source-read-failed", std::move(*cause));
  };
  for (const std::filesystem::path& root : roots) {
    std::vector<std::filesystem::path> not_files;
    std::vector<std::filesystem::path> files = opencode_list_databases(root, &not_files);
    for (const std::filesystem::path& path : not_files) no_database(path);
    if (explicit_db && path_starts_with(explicit_db->native(), root.native()) && !listed(files, *explicit_db) &&
        opencode_check_symlink(*explicit_db)) {
      files.push_back(*explicit_db);
      sort_unique(files);
    }
    for (const auto& f : files) {
      if (!listed(seen, f)) seen.push_back(f);
    }
    run(root, files);
  }
  if (explicit_db && !listed(seen, *explicit_db)) {
    std::vector<std::filesystem::path> files;
    if (opencode_check_symlink(*explicit_db))
      files.push_back(*explicit_db);
    else
      no_database(*explicit_db);
    run(*explicit_db, files);
  }

  CollectResult out;
  for (ingest_cache::Pass& p : passes) {
    out.messages.insert(out.messages.end(), std::make_move_iterator(p.messages.begin()),
                        std::make_move_iterator(p.messages.end()));
  }
  for (ingest_cache::Pass& p : passes) {
    out.events.insert(out.events.end(), std::make_move_iterator(p.events.begin()),
                      std::make_move_iterator(p.events.end()));
  }
  return out;
}

Result<CollectResult> OpencodeAdapter::collect(IngestCache& cache) const { return opencode_collect(cache); }

std::vector<std::filesystem::path> OpencodeAdapter::source_roots() const {
  std::vector<std::filesystem::path> roots = opencode_data_dir();
  if (auto explicit_db = opencode_db_override(roots.front())) roots.push_back(std::move(*explicit_db));
  return roots;
}

bool OpencodeAdapter::is_source(const std::filesystem::path& path) const {
  if (is_opencode_db(path)) return true;
  auto explicit_db = opencode_db_override(opencode_data_dir().front());
  return explicit_db && paths_equal(path, *explicit_db);
}

std::filesystem::path OpencodeAdapter::store_root() const { return opencode_data_dir().front(); }

}  // namespace quorl
