#include "ingest/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingest/store_links.h"
#include "text.h"

namespace quorl::ingest {

namespace {

constexpr size_t PARALLEL_STAT_MIN = 48;

std::string join_name(const std::string& dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined += dir;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// What one directory held: its names in listing order with each entry's
// metadata, or why it could not be opened. The names share one buffer: a
// store lists thousands, and a string each is an allocation each.
struct Listing {
  std::optional<Error> open_error;  // nothing was listed
  std::string names;                // each name followed by a NUL
  std::vector<uint32_t> name_at;    // where each name starts in `names`
  std::vector<FileMetadata> metas;
  std::vector<std::pair<size_t, Error>> meta_errors;  // by entry, ascending
  std::optional<Error> read_error;  // the listing stopped early; what came before stays

  size_t size() const { return name_at.size(); }
  std::string_view name(size_t i) const {
    const size_t end = i + 1 < name_at.size() ? name_at[i + 1] - 1 : names.size() - 1;
    return std::string_view(names).substr(name_at[i], end - name_at[i]);
  }
};

void read_listing(const std::string& path, Listing& out) {
  out.open_error.reset();
  out.names.clear();
  out.name_at.clear();
  out.metas.clear();
  out.meta_errors.clear();
  out.read_error.reset();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.open_error = Error::last_os();
    return;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    out.open_error = Error::last_os();
    ::close(fd);
    return;
  }
  const int dir_fd = ::dirfd(listing);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      // A read error would repeat on the next call: the rest of this
      // directory is given up, what was listed stays.
      if (errno != 0) out.read_error = Error::last_os();
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    out.name_at.push_back(static_cast<uint32_t>(out.names.size()));
    out.names += name;
    out.names += '\0';
  }
  // The metadata of a large directory is taken on the pool: a store of
  // thousands of transcripts spends most of its walk in these calls. The
  // results are consumed in listing order, so nothing depends on scheduling.
  const size_t n = out.size();
  out.metas.resize(n);
  std::vector<int> failed;  // the system error of each entry, 0 for none
  const auto stat_range = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      auto meta = lstat_metadata_at(dir_fd, out.names.c_str() + out.name_at[i]);
      if (meta) {
        out.metas[i] = *meta;
      } else {
        failed[i] = meta.error().os_errno();
      }
    }
  };
  failed.assign(n, 0);
  if (n >= PARALLEL_STAT_MIN) {
    // Isolated, so that a waiting walker never picks up an unrelated task
    // of its caller.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 16),
                        [&](const tbb::blocked_range<size_t>& r) { stat_range(r.begin(), r.end()); });
    });
  } else {
    stat_range(0, n);
  }
  for (size_t i = 0; i < n; ++i)
    if (failed[i] != 0) out.meta_errors.emplace_back(i, Error::os(failed[i]));
  ::closedir(listing);
}

class Walk {
 public:
  explicit Walk(TreeVisitor& visitor) : visitor_(visitor), all_names_(visitor.meets_names_not_utf8()) {}

  void run(TreeEntry root) {
    stack_.push_back(std::move(root));
    while (!stack_.empty()) {
      TreeEntry entry = std::move(stack_.back());
      stack_.pop_back();
      if (!S_ISDIR(entry.metadata.mode)) {
        visitor_.leaf(entry);
        continue;
      }
      auto ahead = ahead_.find(entry.path);
      std::unique_ptr<Listing> listing;
      if (ahead != ahead_.end()) {
        listing = std::move(ahead->second);
        ahead_.erase(ahead);
      }
      if (visitor_.enter(entry)) list_directory(entry, std::move(listing));
    }
  }

 private:
  // Children are pushed in reverse name order, so the depth-first walk meets
  // them in name order.
  void list_directory(const TreeEntry& dir, std::unique_ptr<Listing> listed) {
    const uint32_t depth = dir.depth + 1;
    if (!listed) read_listing(dir.path, scratch_);
    const Listing& listing = listed ? *listed : scratch_;
    if (listing.open_error) return visitor_.problem(dir.path, dir.depth, *listing.open_error);
    children_.clear();
    auto error = listing.meta_errors.begin();
    for (size_t i = 0; i < listing.size(); ++i) {
      const bool met = all_names_ || is_valid_utf8(listing.name(i));
      if (error != listing.meta_errors.end() && error->first == i) {
        if (met) visitor_.problem(join_name(dir.path, listing.name(i)), depth, error->second);
        ++error;
        continue;
      }
      if (!met) continue;
      std::string child = join_name(dir.path, listing.name(i));
      children_.push_back({std::move(child), listing.metas[i], depth});
    }
    if (listing.read_error) visitor_.problem(dir.path, dir.depth, *listing.read_error);
    const size_t name_at = dir.path.size() + (dir.path.empty() || dir.path.back() == '/' ? 0 : 1);
    std::sort(children_.begin(), children_.end(), [name_at](const TreeEntry& a, const TreeEntry& b) {
      return std::string_view(a.path).substr(name_at) > std::string_view(b.path).substr(name_at);
    });
    list_subdirectories_ahead();
    for (TreeEntry& child : children_) stack_.push_back(std::move(child));
  }

  // Lists the subdirectories just found side by side on the pool, where the
  // visitor allows it: a store of many small directories would otherwise
  // wait on them one after another.
  void list_subdirectories_ahead() {
    std::vector<const TreeEntry*> dirs;
    for (const TreeEntry& child : children_) {
      if (S_ISDIR(child.metadata.mode) && visitor_.list_ahead(child)) dirs.push_back(&child);
    }
    if (dirs.size() < 2) return;
    std::vector<std::unique_ptr<Listing>> listings(dirs.size());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, dirs.size(), [&](size_t i) {
        listings[i] = std::make_unique<Listing>();
        read_listing(dirs[i]->path, *listings[i]);
      });
    });
    for (size_t i = 0; i < dirs.size(); ++i) ahead_.emplace(dirs[i]->path, std::move(listings[i]));
  }

  TreeVisitor& visitor_;
  const bool all_names_;
  std::vector<TreeEntry> stack_;
  std::vector<TreeEntry> children_;  // of the directory being listed
  Listing scratch_;                  // of a directory not listed ahead
  std::unordered_map<std::string, std::unique_ptr<Listing>> ahead_;  // listed before they were entered
};

}  // namespace

void walk_tree(const std::filesystem::path& root, TreeVisitor& visitor, const TreeWalkOptions& options) {
  if (!options.store_of.empty()) {
    if (auto link = linked_store_root(options.store_of, root)) return visitor.linked_root(link->native());
  }
  if (!visitor.meets_names_not_utf8() && !is_valid_utf8(root.native())) return;
  auto meta = lstat_metadata(root);
  if (!meta) {
    if (!options.quiet_missing_root || meta.error().kind() != ErrorKind::not_found) {
      visitor.problem(root.native(), 0, meta.error());
    }
    return;
  }
  Walk(visitor).run(TreeEntry{root.native(), *meta, 0});
}

}  // namespace quorl::ingest
