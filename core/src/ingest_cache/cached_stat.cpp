#include "ingest_cache/cached_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <limits>
#include <utility>

#include "fs/path_components.h"
#include "ingest/sqlite_identity.h"
#include "ingest_cache/source_stat.h"

namespace quorl::ingest_cache {

namespace {

bool is_link(const FileMetadata& m) { return S_ISLNK(m.mode); }
bool is_dir(const FileMetadata& m) { return S_ISDIR(m.mode); }

std::unexpected<Error> refuse(std::string_view message) {
  return std::unexpected(Error(ErrorKind::invalid_input, std::string(message)));
}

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
  if (is_link(**m)) return refuse("symlink SQLite sidecars are not followed");
  if (!(*m)->is_regular()) return std::optional<FileMetadata>();
  return m;
}

}  // namespace

Result<std::optional<FileMetadata>> source_metadata(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  auto root_meta = lstat_optional(root.native());
  if (!root_meta || !*root_meta) return root_meta;
  if (is_link(**root_meta)) return refuse("symlink source roots are not followed");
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
    if (is_link(**m)) return refuse("symlink source paths are not followed");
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

Result<std::optional<FileStat>> file_stat(const std::filesystem::path& root, const std::filesystem::path& path) {
  const bool database = sqlite_database(path);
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

std::optional<SourceObservation> preflight_file_stat(const std::filesystem::path& path,
                                                     const SourceStatStamp& stamp) {
  if (stamp.content_hashed || sqlite_database(path)) return std::nullopt;
  return SourceObservation{source_key(path), stamp.mtime_ns, stamp.len,
                           CacheIdentity{CacheIdentity::Source{{stamp.change_token}}}};
}

}  // namespace quorl::ingest_cache
