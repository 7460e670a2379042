#pragma once
// Safe reading of files the engine does not own: agents' transcripts and
// databases, and the state files of the data directory, any of which another
// process may append to, truncate, rename or replace at any moment.
//
// Every reader here reads only a regular file, never follows a symbolic link
// in the last path component, opens with O_NONBLOCK so a FIFO swapped in can
// neither redirect nor block it, binds its bytes to one file identity checked
// before the open, right after it and after the read, reads a bounded number
// of bytes, and reports a race with a fixed message instead of returning bytes
// from two states of the file. Nothing here creates, writes, locks or retries;
// every handle is closed before return. Safe on any number of threads.
//
// Adapters read the files they parse with `read_source_file` and
// `read_gzip_source_file` of fs/source_text.h, which build on these.
//
// Failures carry a kind that callers classify source problems by:
//   invalid input  "source is not a plain regular file"      (seen by the first lstat)
//   invalid data   "source changed while opening"            (between the stat and the open)
//   invalid data   "source shrank while reading"             (during the read)
//   invalid data   "source length changed while reading"     (during the read)
//   invalid data   "source changed while reading"            (after the read)
//   invalid data   "source exceeds {limit} bytes"            (checked before any byte is read)
//   invalid data   "invalid timestamp"
//   unexpected eof "failed to fill whole buffer"             (edge reads)
// plus the operating system's own errors.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "fs/file_identity.h"

namespace quorl {

// The one size limit of reads that have no limit of their own; lower it here
// to bound every such read at once.
inline constexpr uint64_t SOURCE_FILE_LIMIT = std::numeric_limits<uint64_t>::max();

// Memory for whole-file reads: grown to what a read needs and never
// zero-filled, so a reader that keeps one from file to file touches fresh
// pages only for a file larger than every earlier one. Adapters do not hold
// one themselves: `read_source_file` (fs/source_text.h) lends them one.
class ReadBuffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }

  // Room for at least `n` bytes, the first `keep` of them kept; false when
  // the memory cannot be had (the buffer is then unchanged).
  [[nodiscard]] bool reserve(size_t n, size_t keep = 0);

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// The whole content of a regular file of at most `limit` bytes, or absent
// when nothing exists at the path. Bytes appended while it is read are not
// part of the result; any other change fails.
Result<std::optional<std::string>> read_regular_source(const std::filesystem::path& path, uint64_t limit);

// The same read into the start of `buffer`: the number of bytes read, or
// absent when nothing exists at the path. When the read fails because the file
// moved (a link, directory or special file seen by the lstat, a race between
// the stat and the open, during or after the read), `found`, when given, is set
// to the type bits (S_IFMT) of what stood at the path: S_IFREG for another
// regular file, S_IFLNK for a link the open refused. A caller that reads again
// (fs/moving_sources.h) tells by it a file replaced from one whose place
// something else took.
Result<std::optional<uint64_t>> read_regular_source(const std::filesystem::path& path, uint64_t limit,
                                                    ReadBuffer& buffer, uint32_t* found = nullptr);

// The light re-check after a read of `bytes_read` bytes through `fd`: handle
// and path are regular files with the same device and inode, and the handle is
// at least that long (a file that only grew passes).
Status check_source_unchanged(const std::filesystem::path& path, int fd, uint64_t bytes_read);

// Decompresses gzip data (every member, in order) into at most `limit` bytes;
// more fails with invalid data "decompressed source exceeds {limit} bytes".
Result<std::string> decompress_gzip(std::string_view compressed, uint64_t limit);

// The same into the start of `out`: the number of bytes it holds.
Result<uint64_t> decompress_gzip(std::string_view compressed, uint64_t limit, ReadBuffer& out);

// How `open_no_follow` opens a file.
enum class OpenAccess { read, read_write };

// Opens `path` without following a link in its last component and without
// blocking, so a FIFO swapped in can neither redirect nor block the caller.
// A link or socket found there (ELOOP, ENXIO) means the file was swapped since
// the caller's lstat: invalid data "source changed while opening". Interrupted
// opens are repeated; other failures are the operating system's.
Result<FileHandle> open_no_follow(const std::filesystem::path& path, OpenAccess access = OpenAccess::read);

// Reads from the descriptor's offset until `n` bytes or the end of the file,
// repeating interrupted and partial reads; returns how many bytes were read.
Result<size_t> read_up_to(int fd, char* buf, size_t n);

// As read_up_to, from `offset` on (the descriptor's offset is not moved), so
// that several threads may read one descriptor at once.
Result<size_t> read_up_to_at(int fd, uint64_t offset, char* buf, size_t n);

// Exactly out.size() bytes at `offset` (the descriptor's offset is not moved);
// a file that ends first is unexpected eof "failed to fill whole buffer".
Status read_exact_at(int fd, uint64_t offset, std::string& out);

// A handle opened by `open_regular_checked` with its metadata.
struct CheckedFile {
  FileHandle handle;
  FileMetadata metadata;  // of the handle, identical to the expected identity
};

// Opens `path` for reading only if it still is the regular file described by
// `expected` (metadata the caller obtained earlier, say during a walk). On
// "source changed while opening", `found` (when given) is set as by
// `read_regular_source`.
Result<CheckedFile> open_regular_checked(const std::filesystem::path& path, const FileMetadata& expected,
                                         uint32_t* found = nullptr);

// After reading through a handle of `open_regular_checked`: neither the handle
// nor the path moved away from the expected identity.
Status recheck_regular_identity(const std::filesystem::path& path, int fd, const FileMetadata& expected);

struct BoundedRead {
  std::string bytes;
  uint64_t len = 0;  // equals the expected size
  FileTime modified;
};

// The whole content, when not larger than `limit`, of the file whose metadata
// the caller holds; the size is checked before anything is opened.
Result<BoundedRead> read_source_bounded(const std::filesystem::path& path, uint64_t limit,
                                        const FileMetadata& expected);

// Whether the file whose metadata the caller holds has exactly `bytes` as its
// content, compared a chunk at a time instead of read whole; fails as
// `read_source_bounded` would on the same file.
Result<bool> source_holds_bytes(const std::filesystem::path& path, const FileMetadata& expected,
                                std::string_view bytes);

// The identity of a file and its edges, as `read_plain_file_checked` reads it.
struct FileEdges {
  std::string head;  // the first min(edge, len) bytes
  std::string tail;  // the last edge bytes when len > edge > 0, else empty; may overlap head
  FileTime modified;
  ChangeToken change_token;  // always the Metadata form
  uint64_t len = 0;          // size of the handle when opened
};

// Reads two windows instead of the whole file, so identities of large files
// cost two small reads. Absent when nothing exists at the path. Edge 0 gives
// the identity and change token only.
Result<std::optional<FileEdges>> read_plain_file_checked(const std::filesystem::path& path, uint64_t edge);

// Device, inode and size equal; modification times both valid and equal or
// both invalid; status-change times equal.
bool same_source_metadata(const FileMetadata& a, const FileMetadata& b);

}  // namespace quorl
