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
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

class Walk {
 public:
  explicit Walk(TreeVisitor& visitor) : visitor_(visitor) {}

  void run(TreeEntry root) {
    stack_.push_back(std::move(root));
    while (!stack_.empty()) {
      TreeEntry entry = std::move(stack_.back());
      stack_.pop_back();
      if (!S_ISDIR(entry.metadata.mode)) {
        visitor_.leaf(entry);
      } else if (visitor_.enter(entry)) {
        list_directory(entry);
      }
    }
  }

 private:
  // Children are pushed in reverse name order, so the depth-first walk meets
  // them in name order.
  void list_directory(const TreeEntry& dir) {
    const uint32_t depth = dir.depth + 1;
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return visitor_.problem(dir.path, dir.depth, Error::last_os());
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      Error error = Error::last_os();
      ::close(fd);
      return visitor_.problem(dir.path, dir.depth, error);
    }
    const int dir_fd = ::dirfd(listing);
    names_.clear();
    std::optional<Error> read_error;
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        // A read error would repeat on the next call: the rest of this
        // directory is given up, what was listed stays.
        if (errno != 0) read_error = Error::last_os();
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names_.emplace_back(name);
    }
    // The metadata of a large directory is taken on the pool: a store of
    // thousands of transcripts spends most of its walk in these calls. The
    // results are consumed in listing order, so nothing depends on scheduling.
    metas_.assign(names_.size(), FileMetadata{});
    const auto stat_range = [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) metas_[i] = lstat_metadata_at(dir_fd, names_[i].c_str());
    };
    if (names_.size() >= PARALLEL_STAT_MIN) {
      // Isolated, so that a waiting walker never picks up an unrelated task
      // of its caller.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, names_.size(), 16),
                          [&](const tbb::blocked_range<size_t>& r) { stat_range(r.begin(), r.end()); });
      });
    } else {
      stat_range(0, names_.size());
    }
    ::closedir(listing);
    children_.clear();
    for (size_t i = 0; i < names_.size(); ++i) {
      std::string child = join_name(dir.path, names_[i]);
      if (!metas_[i]) {
        visitor_.problem(child, depth, metas_[i].error());
        continue;
      }
      children_.push_back({std::move(child), *metas_[i], depth});
    }
    if (read_error) visitor_.problem(dir.path, dir.depth, *read_error);
    const size_t name_at = dir.path.size() + (dir.path.empty() || dir.path.back() == '/' ? 0 : 1);
    std::sort(children_.begin(), children_.end(), [name_at](const TreeEntry& a, const TreeEntry& b) {
      return std::string_view(a.path).substr(name_at) > std::string_view(b.path).substr(name_at);
    });
    for (TreeEntry& child : children_) stack_.push_back(std::move(child));
  }

  TreeVisitor& visitor_;
  std::vector<TreeEntry> stack_;
  std::vector<TreeEntry> children_;  // of the directory being listed
  std::vector<std::string> names_;   // of the directory being listed
  std::vector<Result<FileMetadata>> metas_;
};

}  // namespace

void walk_tree(const std::filesystem::path& root, TreeVisitor& visitor, const TreeWalkOptions& options) {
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
