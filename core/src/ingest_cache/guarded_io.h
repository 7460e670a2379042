#pragma once
// The parse cache's guarded file access. Its base, its journal and the running
// executable are read only as regular files, never through a symbolic link, and
// a file whose identity changes between opening and the end of a read is an
// error: the cache must never mix two generations of one file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "error.h"

namespace quorl::ingest_cache {

// A path's own metadata (links not followed), as far as the checks compare it.
struct FileMeta {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_sec = 0;
  int64_t modified_nsec = 0;
  mode_t mode = 0;

  bool is_regular() const;
  bool is_link() const;
  bool operator==(const FileMeta&) const = default;
};

// Same device and inode.
bool same_file(const FileMeta& a, const FileMeta& b);
// Same file, same length and same modification time.
bool same_snapshot(const FileMeta& a, const FileMeta& b);

// An open file descriptor, closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  Result<FileMeta> metadata() const;
  // Reads up to `limit` bytes from the current offset, retrying interrupted
  // and partial reads, until the end of the file or the limit.
  Status read_to_end(std::string& out, uint64_t limit = UINT64_MAX) const;
  // Reads exactly out.size() bytes at `offset`; a short file is unexpected_eof.
  Status read_exact_at(uint64_t offset, std::string& out) const;

 private:
  int fd_ = -1;
};

struct OpenedRegular {
  OpenFile file;
  FileMeta meta;  // taken after opening
};

// The path's own metadata; a link or anything but a regular file fails with
// "ingest cache path is not a regular file" (invalid_input); a missing path
// fails with kind not_found.
Result<FileMeta> regular_metadata(const std::filesystem::path& path);

// Opens the regular file at `path` for reading and proves that the open file is
// the one the path names, before and after the open; otherwise "ingest cache
// path changed while opening" (invalid_data).
Result<OpenedRegular> open_regular_read(const std::filesystem::path& path);

// As open_regular_read, for reading and writing; otherwise "ingest cache
// journal changed while opening".
Result<OpenedRegular> open_regular_journal(const std::filesystem::path& path);

// The whole file, or nothing when it does not exist. Fails with "ingest cache
// path changed while reading" when the file moved, grew or shrank meanwhile.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path);

// At most `limit` bytes from the start, or nothing when the file does not
// exist. Fails with "ingest cache path changed while probing" when the file
// changed meanwhile.
Result<std::optional<std::string>> read_regular_prefix(const std::filesystem::path& path, uint64_t limit);

}  // namespace quorl::ingest_cache
