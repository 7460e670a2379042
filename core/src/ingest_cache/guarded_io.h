#pragma once
// The parse cache's guarded file access. Its base, its journal and the running
// executable are read only as regular files, never through a symbolic link, and
// a file whose identity changes between opening and the end of a read is an
// error: the cache must never mix two generations of one file. The opening and
// reading primitives are the shared ones of fs/source_read.h; what is the
// cache's own is which changes count (device, inode, length and modification
// time; not the status-change time) and the texts of its errors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "error.h"
#include "fs/file_identity.h"

namespace quorl::ingest_cache {

// Same device and inode.
bool same_file(const FileMetadata& a, const FileMetadata& b);
// Same file, same length and same modification time (two times the platform
// could not give count as equal).
bool same_snapshot(const FileMetadata& a, const FileMetadata& b);

// Appends up to `limit` bytes from the descriptor's offset to `out`, until the
// end of the file or the limit; the room already reserved in `out` is filled
// first.
Status read_to_end(const FileHandle& file, std::string& out, uint64_t limit = UINT64_MAX);

struct OpenedRegular {
  FileHandle file;
  FileMetadata meta;  // of the path, taken after opening
};

// The path's own metadata; a link or anything but a regular file fails with
// "ingest cache path is not a regular file" (invalid_input); a missing path
// fails with kind not_found.
Result<FileMetadata> regular_metadata(const std::filesystem::path& path);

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

// A file longer than this is read in slices of this length side by side on
// the worker pool, so that its buffer's pages fault there rather than on the
// reading thread.
inline constexpr uint64_t PARALLEL_READ_SLICE = uint64_t{4} << 20;

// The bytes of read_regular_file with the metadata they were read under.
struct RegularRead {
  std::string bytes;
  FileMetadata meta;
};
Result<std::optional<RegularRead>> read_regular_file_snapshot(const std::filesystem::path& path);

// The bytes of a whole file seen through a private read-only mapping of its
// own pages: the base of a large cache costs neither a copy nor fresh memory.
// The engine replaces its cache files only by rename, which leaves a mapped
// file as it was; a file changed in place shows through, and one cut short
// in place faults the process, so a caller proves the file unchanged once it
// has read what it needs. Where a file cannot be mapped it is read whole.
struct MappedRead;
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&&) = delete;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  std::string_view view() const;
  // Keeps the bytes for the rest of the process. A read (not mapped) short
  // file's bytes may move: views taken before must be taken again.
  std::string_view pin() &&;

 private:
  friend Result<std::optional<MappedRead>> map_regular_file_snapshot(const std::filesystem::path& path);
  void* map_ = nullptr;
  size_t size_ = 0;
  std::string read_;  // where the file could not be mapped
};

struct MappedRead {
  MappedBytes bytes;
  FileMetadata meta;  // taken after mapping
};

// As read_regular_file_snapshot, mapped: nothing when the file does not
// exist; "ingest cache path changed while reading" when it moved, grew or
// shrank between opening and mapping.
Result<std::optional<MappedRead>> map_regular_file_snapshot(const std::filesystem::path& path);

// At most `limit` bytes from the start, or nothing when the file does not
// exist. Fails with "ingest cache path changed while probing" when the file
// changed meanwhile.
Result<std::optional<std::string>> read_regular_prefix(const std::filesystem::path& path, uint64_t limit);

}  // namespace quorl::ingest_cache
