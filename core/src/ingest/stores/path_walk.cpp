#include "ingest/stores/path_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "printable.h"

namespace quorl {

namespace {

constexpr std::string_view SYMLINK_REASON = "symlink sources are not followed";
constexpr std::string_view FILE_TYPE_REASON = "source is not a regular file or directory";

uint64_t mtime_ms(const FileTime& t) {
  if (!t.valid() || t.sec < 0) return 0;
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  const uint64_t sec = static_cast<uint64_t>(t.sec);
  if (sec > MAX / 1000) return MAX;
  const uint64_t ms = sec * 1000;
  const uint64_t frac = t.nsec / 1'000'000u;
  return ms > MAX - frac ? MAX : ms + frac;
}

std::string join_name(const std::string& dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined += dir;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

class StoreWalk {
 public:
  explicit StoreWalk(const Adapter& adapter) : adapter_(adapter), agent_(adapter.name()) {}

  std::optional<StorePaths> run() {
    for (const std::filesystem::path& root : adapter_.source_roots()) walk(root.native());
    if (files_.empty() && issues_.empty()) return std::nullopt;

    std::stable_sort(files_.begin(), files_.end(), [](const Found& a, const Found& b) {
      return compare_paths(std::string_view(a.path), std::string_view(b.path)) < 0;
    });
    StorePaths out{std::string(agent_), adapter_.fingerprint(), {}, std::move(issues_)};
    out.paths.reserve(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) {
      // A file reached through two roots is one file; the later time wins.
      if (i > 0 && compare_paths(std::string_view(files_[i - 1].path), std::string_view(files_[i].path)) == 0) {
        out.paths.back().second = std::max(out.paths.back().second, files_[i].mtime_ms);
        continue;
      }
      out.paths.emplace_back(display_path(std::filesystem::path(files_[i].path)), files_[i].mtime_ms);
    }
    std::sort(out.issues.begin(), out.issues.end());
    out.issues.erase(std::unique(out.issues.begin(), out.issues.end()), out.issues.end());
    return out;
  }

 private:
  struct Found {
    std::string path;
    uint64_t mtime_ms;
  };
  struct Pending {
    std::string path;
    std::optional<FileMetadata> metadata;  // absent for the root
  };

  void record(const std::string& path, std::string_view kind, std::string_view reason) {
    warn_source_skip(agent_, std::filesystem::path(path), reason);
    issues_.push_back(source_issue(agent_, std::filesystem::path(path), kind, reason));
  }

  // The warning shows the outermost message; the issue names the root cause.
  void record_io(const std::string& path, const Error& error) {
    warn_source_skip(agent_, std::filesystem::path(path), error);
    issues_.push_back(io_error_code(agent_, std::filesystem::path(path), error));
  }

  // Depth first with an explicit stack; each entry is lstat'ed once, relative
  // to the directory that listed it, so no link is ever followed.
  void walk(const std::string& root) {
    std::vector<Pending> stack;
    stack.push_back({root, std::nullopt});
    while (!stack.empty()) {
      Pending entry = std::move(stack.back());
      stack.pop_back();
      const bool is_root = !entry.metadata;
      if (is_root) {
        auto meta = lstat_metadata(entry.path);
        if (!meta) {
          // A store that does not exist is no problem.
          if (meta.error().kind() != ErrorKind::not_found) record_io(entry.path, meta.error());
          continue;
        }
        entry.metadata = *meta;
      }
      const FileMetadata& meta = *entry.metadata;
      if (S_ISDIR(meta.mode)) {
        if (!is_sqlite_staging_name(std::filesystem::path(entry.path))) list_directory(entry.path, stack);
      } else if (S_ISREG(meta.mode)) {
        if (adapter_.is_source(std::filesystem::path(entry.path))) {
          files_.push_back({std::move(entry.path), mtime_ms(meta.modified)});
        }
      } else if (S_ISLNK(meta.mode)) {
        record(entry.path, "unsupported-link", SYMLINK_REASON);
      } else if (is_root || adapter_.is_source(std::filesystem::path(entry.path))) {
        record(entry.path, "unsupported-file-type", FILE_TYPE_REASON);
      }
    }
  }

  void list_directory(const std::string& dir, std::vector<Pending>& stack) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      record_io(dir, Error::last_os());
      return;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      Error error = Error::last_os();
      ::close(fd);
      record_io(dir, error);
      return;
    }
    const int dir_fd = ::dirfd(listing);
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        // The rest of this directory is given up; what was listed stays.
        if (errno != 0) record_io(dir, Error::last_os());
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      std::string child = join_name(dir, name);
      auto meta = lstat_metadata_at(dir_fd, entry->d_name);
      if (!meta) {
        record_io(child, meta.error());
        continue;
      }
      stack.push_back({std::move(child), *meta});
    }
    ::closedir(listing);
  }

  const Adapter& adapter_;
  std::string_view agent_;
  std::vector<Found> files_;
  std::vector<SourceIssue> issues_;
};

}  // namespace

std::optional<StorePaths> walk_store_paths(const Adapter& adapter) { return StoreWalk(adapter).run(); }

std::vector<StorePaths> probe_store_paths() {
  std::vector<StorePaths> out;
  for (const Adapter* adapter : ADAPTERS) {
    if (auto found = walk_store_paths(*adapter)) out.push_back(std::move(*found));
  }
  return out;
}

}  // namespace quorl
