#pragma once
// How the parse cache observes a stat-keyed source: the key it is cached
// under, the path tests that keep every observation inside the adapter's store
// root, and the stat itself, which never follows a symbolic link anywhere
// between the root and the file. A SQLite database's "-wal" sidecar is folded
// into the database's observation, so a write that only reached the log still
// changes it. Stateless; safe on the worker pool.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fs/file_identity.h"
#include "ingest_cache/snapshot_view.h"
#include "ingest_cache/records.h"
#include "ingest_cache/source_keys.h"

namespace quorl::ingest_cache {

// The lstat metadata of a regular file `path` below `root`, stat-ing every
// component from the root down. Nothing when the root, a component or the file
// is missing, when a component is not a directory or when the file is not a
// regular file. Errors (invalid input): "symlink source roots are not
// followed", "symlink source paths are not followed", "cached source escaped
// its store root", "cached source path is not normalized"; for a root that is
// itself a file, which admits only itself and its "-wal" sidecar, "cached
// source escaped its file root" and "symlink SQLite sidecars are not
// followed". Any other failure is the operating system's error.
Result<std::optional<FileMetadata>> source_metadata(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);

// Whether `error` is one of the refusals above for a symbolic link.
bool is_link_refusal(const Error& error);
// The first symbolic link on the way down from `root` to `path` (`path`
// itself included); nothing when there is none, or `path` is not below `root`.
std::optional<std::filesystem::path> first_link_below(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);
// The links for which `path` below `root` was refused: the first on the way
// down, else a database's linked sidecars (ingest/store_links.h).
std::vector<std::filesystem::path> links_refused(const std::filesystem::path& root, const std::filesystem::path& path);

// Modification time in nanoseconds since the epoch: 0 when invalid or before
// the epoch, saturating at the largest signed 64-bit value.
int64_t source_mtime_ns(FileTime modified);

struct SingleFileStat {
  int64_t mtime = 0;
  uint64_t len = 0;
  ChangeToken token;
};
// One file's stat; with `sqlite` the token is the database's stable identity,
// which reads the file's edges (its errors are returned, "SQLite file
// vanished" included).
Result<std::optional<SingleFileStat>> single_file_stat(const std::filesystem::path& root,
                                                       const std::filesystem::path& path, bool sqlite);

// What the cache compares to decide whether a source changed.
struct FileStat {
  int64_t mtime = 0;
  uint64_t size = 0;
  CacheIdentity identity;  // always the Source form
};
// For a database with a "-wal" sidecar: the later mtime, the size plus the
// sidecar's size rotated left by 7 bits (wrapping), and the sidecar's token
// after the database's. A database with a linked sidecar is refused ("symlink
// SQLite sidecars are not followed"): it is read with its sidecars or not at
// all.
Result<std::optional<FileStat>> file_stat(const std::filesystem::path& root, const std::filesystem::path& path);

// One observation of a source: its key and its stat.
struct SourceObservation {
  std::string key;
  int64_t mtime = 0;
  uint64_t size = 0;
  CacheIdentity identity;
};
Result<std::optional<SourceObservation>> identified_file_stat(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

// Observes the sources of one store root one after another with the same
// results as `identified_file_stat`, but keeps the root and the last directory
// it walked open, so that a file beside the previous one costs one stat of its
// own name: the walk down from the root is repeated only when the directory
// changes. Holding the directories open also pins them, so a component swapped
// for a link meanwhile cannot lead a later stat outside the root. One per
// worker; not shared between threads.
class SourceStatter {
 public:
  explicit SourceStatter(const std::filesystem::path& root) : root_(root) {}
  Result<std::optional<SourceObservation>> observe(std::string_view path);
  template <std::same_as<std::filesystem::path> Path>
  Result<std::optional<SourceObservation>> observe(const Path& path) {
    return observe(std::string_view(path.native()));
  }

 private:
  Result<std::optional<FileMetadata>> metadata(std::string_view path);
  bool open_root();

  const std::filesystem::path& root_;
  bool root_checked_ = false;
  // Set when the root is a plain directory held open; otherwise every path
  // takes the path-based stat.
  FileHandle root_fd_;
  FileHandle dir_fd_;   // the last directory walked
  std::string dir_rel_;  // its components below the root, joined by "/"
  std::string rel_;      // scratch for the next path's
};

// The observation that the run's source discovery already took, without any
// file-system access. Nothing for a database file or a content-hashed stamp:
// neither stands for a fresh stat, so the caller stats the file itself.
std::optional<SourceObservation> preflight_file_stat(std::string_view path, const SourceStatStamp& stamp);
// Whether `preflight_file_stat` serves `path` from its stamp.
bool preflight_stamp_serves(std::string_view path, const SourceStatStamp& stamp);
template <std::same_as<std::filesystem::path> Path>
std::optional<SourceObservation> preflight_file_stat(const Path& path, const SourceStatStamp& stamp) {
  return preflight_file_stat(std::string_view(path.native()), stamp);
}

}  // namespace quorl::ingest_cache
