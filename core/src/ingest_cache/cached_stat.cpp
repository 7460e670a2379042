#include "ingest_cache/cached_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <limits>
#include <utility>

#include "fs/path_components.h"
#include "ingest/sqlite_identity.h"
#include "ingest/store_links.h"
#include "ingest_cache/source_stat.h"

namespace quorl::ingest_cache {

namespace {

bool is_link(const FileMetadata& m) { return S_ISLNK(m.mode); }
bool is_dir(const FileMetadata& m) { return S_ISDIR(m.mode); }

std::unexpected<Error> refuse(std::string_view message) {
  return std::unexpected(Error(ErrorKind::invalid_input, std::string(message)));
}

constexpr std::string_view LINKED_ROOT = "symlink source roots are not followed";
constexpr std::string_view LINKED_PATH = "symlink source paths are not followed";
constexpr std::string_view LINKED_SIDECAR = "symlink SQLite sidecars are not followed";

// lstat of a path held as bytes, without building a path object.
Result<FileMetadata> lstat_bytes(const std::string& path) { return lstat_metadata_at(AT_FDCWD, path.c_str()); }

// Not found means absent; every other failure is the caller's error.
using Stat = Result<std::optional<FileMetadata>>;
Stat lstat_optional(const std::string& path) {
  auto m = lstat_bytes(path);
  if (m) return std::optional<FileMetadata>(*m);
  if (m.error().kind() == ErrorKind::not_found) return std::optional<FileMetadata>();
  return std::unexpected(std::move(m.error()));
}

Stat file_root_metadata(const std::filesystem::path& root, const FileMetadata& root_meta,
                        const std::filesystem::path& path) {
  if (source_path_eq(path, root)) return std::optional<FileMetadata>(root_meta);
  if (!source_path_eq(path, sqlite_sidecar(root, "-wal"))) return refuse("cached source escaped its file root");
  std::string sidecar = root.native() + "-wal";
  auto m = lstat_optional(sidecar);
  if (!m || !*m) return m;
  if (is_link(**m)) return refuse(LINKED_SIDECAR);
  if (!(*m)->is_regular()) return std::optional<FileMetadata>();
  return m;
}

}  // namespace

Result<std::optional<FileMetadata>> source_metadata(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  auto root_meta = lstat_optional(root.native());
  if (!root_meta || !*root_meta) return root_meta;
  if (is_link(**root_meta)) return refuse(LINKED_ROOT);
  if ((*root_meta)->is_regular()) return file_root_metadata(root, **root_meta, path);
  if (!is_dir(**root_meta)) return std::optional<FileMetadata>();

  PathComponents ip(path.native()), ir(root.native());
  while (auto cr = ir.next()) {
    auto cp = ip.next();
    if (!cp || !(*cp == *cr)) return refuse("cached source escaped its store root");
  }
  // Each component is stat-ed on its own, so a directory swapped for a link
  // after discovery cannot lead the stat outside the root.
  std::string so_far = root.native();
  auto c = ip.next();
  if (!c) return std::optional<FileMetadata>();
  while (c) {
    if (c->kind != PathComponent::Kind::name) return refuse("cached source path is not normalized");
    if (so_far.empty() || so_far.back() != '/') so_far += '/';
    so_far += c->text;
    auto m = lstat_optional(so_far);
    if (!m || !*m) return m;
    if (is_link(**m)) return refuse(LINKED_PATH);
    c = ip.next();
    if (c) {
      if (!is_dir(**m)) return std::optional<FileMetadata>();
    } else if (!(*m)->is_regular()) {
      return std::optional<FileMetadata>();
    } else {
      return m;
    }
  }
  return std::optional<FileMetadata>();
}

int64_t source_mtime_ns(FileTime modified) {
  if (!modified.valid() || modified.sec < 0) return 0;
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t NS = 1'000'000'000;
  if (modified.sec > (MAX - static_cast<int64_t>(modified.nsec)) / NS) return MAX;
  return modified.sec * NS + static_cast<int64_t>(modified.nsec);
}

Result<std::optional<SingleFileStat>> single_file_stat(const std::filesystem::path& root,
                                                       const std::filesystem::path& path, bool sqlite) {
  auto meta = source_metadata(root, path);
  if (!meta) {
    if (meta.error().kind() == ErrorKind::not_found) return std::optional<SingleFileStat>();
    return std::unexpected(std::move(meta.error()));
  }
  if (!*meta) return std::optional<SingleFileStat>();
  const FileMetadata& m = **meta;
  ChangeToken token;
  if (sqlite) {
    auto t = sqlite_stable_change_token(path, m);
    if (!t) return std::unexpected(std::move(t.error()));
    token = *t;
  } else {
    token = metadata_change_token(m);
  }
  return SingleFileStat{source_mtime_ns(m.modified), m.size, token};
}

bool is_link_refusal(const Error& error) {
  const std::string_view message = error.message();
  return error.kind() == ErrorKind::invalid_input &&
         (message == LINKED_ROOT || message == LINKED_PATH || message == LINKED_SIDECAR);
}

std::optional<std::filesystem::path> first_link_below(const std::filesystem::path& root,
                                                      const std::filesystem::path& path) {
  PathComponents ip(path.native()), ir(root.native());
  while (auto cr = ir.next()) {
    auto cp = ip.next();
    if (!cp || !(*cp == *cr)) return std::nullopt;
  }
  std::string so_far = root.native();
  while (auto c = ip.next()) {
    if (c->kind != PathComponent::Kind::name) return std::nullopt;
    if (so_far.empty() || so_far.back() != '/') so_far += '/';
    so_far += c->text;
    auto m = lstat_bytes(so_far);
    if (!m) return std::nullopt;
    if (is_link(*m)) return std::filesystem::path(so_far);
    if (!is_dir(*m)) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> links_refused(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (auto link = first_link_below(root, path)) return {std::move(*link)};
  if (sqlite_database(path)) return ingest::linked_sqlite_sidecars(path);
  return {};
}

Result<std::optional<FileStat>> file_stat(const std::filesystem::path& root, const std::filesystem::path& path) {
  const bool database = sqlite_database(path);
  // A database is observed with its sidecars or not at all.
  if (database && !ingest::linked_sqlite_sidecars(path).empty()) return refuse(LINKED_SIDECAR);
  auto main = single_file_stat(root, path, database);
  if (!main) return std::unexpected(std::move(main.error()));
  if (!*main) return std::optional<FileStat>();
  FileStat out{(*main)->mtime, (*main)->len, CacheIdentity{CacheIdentity::Source{{(*main)->token}}}};
  if (database) {
    auto wal = single_file_stat(root, sqlite_sidecar(path, "-wal"), true);
    if (!wal) return std::unexpected(std::move(wal.error()));
    if (*wal) {
      out.mtime = std::max(out.mtime, (*wal)->mtime);
      out.size += std::rotl((*wal)->len, 7);
      std::get<CacheIdentity::Source>(out.identity.value).tokens.push_back((*wal)->token);
    }
  }
  return out;
}

Result<std::optional<SourceObservation>> identified_file_stat(const std::filesystem::path& root,
                                                              const std::filesystem::path& path) {
  auto st = file_stat(root, path);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return std::optional<SourceObservation>();
  return SourceObservation{source_key(path), (*st)->mtime, (*st)->size, std::move((*st)->identity)};
}

bool preflight_stamp_serves(std::string_view path, const SourceStatStamp& stamp) {
  return !stamp.content_hashed && !sqlite_database(path);
}

std::optional<SourceObservation> preflight_file_stat(std::string_view path, const SourceStatStamp& stamp) {
  if (!preflight_stamp_serves(path, stamp)) return std::nullopt;
  return SourceObservation{source_key(path), stamp.mtime_ns, stamp.len,
                           CacheIdentity{CacheIdentity::Source{{stamp.change_token}}}};
}

namespace {

// An O_PATH handle of the directory `name` below `dir`, never through a link.
Result<std::optional<FileHandle>> open_dir_at(int dir, const char* name) {
  int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return std::optional<FileHandle>(FileHandle(fd));
  const int err = errno;
  // It changed since its stat: a link now refuses, anything else is gone.
  if (err == ELOOP) return refuse(LINKED_PATH);
  if (err == ENOENT || err == ENOTDIR) return std::optional<FileHandle>();
  return std::unexpected(Error::os(err));
}

// The lstat of `name` in `dir`: not found is absent, a link refuses.
Stat stat_at(int dir, const char* name) {
  auto m = lstat_metadata_at(dir, name);
  if (!m) {
    if (m.error().kind() == ErrorKind::not_found) return std::optional<FileMetadata>();
    return std::unexpected(std::move(m.error()));
  }
  if (is_link(*m)) return refuse(LINKED_PATH);
  return std::optional<FileMetadata>(*m);
}

}  // namespace

bool SourceStatter::open_root() {
  root_checked_ = true;
  auto meta = lstat_optional(root_.native());
  // Anything but a plain directory, or a failure, is left to the path-based
  // stat, which reports it for every path alike.
  if (!meta || !*meta || !is_dir(**meta)) return false;
  int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  FileHandle handle(fd);
  auto held = handle_metadata(handle.get());
  if (!held || held->device != (*meta)->device || held->inode != (*meta)->inode) return false;
  root_fd_ = std::move(handle);
  return true;
}

Result<std::optional<FileMetadata>> SourceStatter::metadata(std::string_view path) {
  if (!root_checked_) open_root();
  if (!root_fd_) return source_metadata(root_, std::filesystem::path(path));

  PathComponents ip(path), ir(root_.native());
  while (auto cr = ir.next()) {
    auto cp = ip.next();
    if (!cp || !(*cp == *cr)) return refuse("cached source escaped its store root");
  }
  // The components below the root, checked in order as the path-based stat
  // meets them; the last one is the file.
  std::string_view names[64];
  size_t n = 0;
  bool deep = false;
  while (auto c = ip.next()) {
    if (n == std::size(names)) {
      deep = true;
      break;
    }
    names[n++] = c->text;
    if (c->kind != PathComponent::Kind::name) break;
  }
  if (deep) return source_metadata(root_, std::filesystem::path(path));
  if (n == 0) return std::optional<FileMetadata>();

  // Collection stops at a "..", so only the last component can be one.
  rel_.clear();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (i > 0) rel_ += '/';
    rel_ += names[i];
  }
  std::string name;
  if (n > 1 && !(dir_fd_ && rel_ == dir_rel_)) {
    // Walk down from the root, each component relative to the one above.
    dir_fd_ = FileHandle();
    FileHandle walked;
    int at = root_fd_.get();
    for (size_t i = 0; i + 1 < n; ++i) {
      name.assign(names[i]);
      auto m = stat_at(at, name.c_str());
      if (!m || !*m) return m;
      if (!is_dir(**m)) return std::optional<FileMetadata>();
      auto opened = open_dir_at(at, name.c_str());
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (!*opened) return std::optional<FileMetadata>();
      walked = std::move(**opened);
      at = walked.get();
    }
    dir_fd_ = std::move(walked);
    dir_rel_ = rel_;
  }
  if (names[n - 1] == "..") return refuse("cached source path is not normalized");
  name.assign(names[n - 1]);
  auto m = stat_at(n == 1 ? root_fd_.get() : dir_fd_.get(), name.c_str());
  if (!m || !*m) return m;
  if (!(*m)->is_regular()) return std::optional<FileMetadata>();
  return m;
}

Result<std::optional<SourceObservation>> SourceStatter::observe(std::string_view path) {
  // A database folds in its log and reads its stable identity: the full path.
  if (sqlite_database(path)) return identified_file_stat(root_, std::filesystem::path(path));
  auto meta = metadata(path);
  if (!meta) {
    if (meta.error().kind() == ErrorKind::not_found) return std::optional<SourceObservation>();
    return std::unexpected(std::move(meta.error()));
  }
  if (!*meta) return std::optional<SourceObservation>();
  const FileMetadata& m = **meta;
  return SourceObservation{source_key(path), source_mtime_ns(m.modified), m.size,
                           CacheIdentity{CacheIdentity::Source{{metadata_change_token(m)}}}};
}

}  // namespace quorl::ingest_cache
