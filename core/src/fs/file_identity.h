#pragma once
// File identities: the metadata a reader binds its bytes to, the change token
// that tells an edited inode from an untouched one, and the identity record
// under which a regular file was read. The safe readers (fs/source_read.h), the
// source snapshot and the derived-store proofs all compare files through these.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "digest.h"
#include "error.h"

namespace quorl {

// A file time as the kernel reports it. `nsec` of 1,000,000,000 or more marks
// a time the platform could not represent.
struct FileTime {
  int64_t sec = 0;
  uint32_t nsec = 0;

  bool valid() const { return nsec < 1'000'000'000u; }
  bool operator==(const FileTime&) const = default;
};

// What lstat of a path or a stat of an open handle reports, reduced to the
// fields the readers compare.
struct FileMetadata {
  uint64_t device = 0;
  uint64_t inode = 0;
  mode_t mode = 0;  // file type and permission bits
  uint64_t size = 0;
  FileTime modified;
  FileTime changed;  // status-change time

  bool is_regular() const;
};

// Metadata of the path itself, never of a link's target.
Result<FileMetadata> lstat_metadata(const std::filesystem::path& path);
// The same for the entry `name` of the open directory `dir_fd`, so that a walk
// resolves each entry once, relative to the directory it listed.
Result<FileMetadata> lstat_metadata_at(int dir_fd, const char* name);
// Metadata of an open descriptor (statx where the kernel offers it, else fstat).
Result<FileMetadata> handle_metadata(int fd);

// The seven values that identify one state of one file: device, inode, size,
// modification and status-change seconds and nanoseconds, all equal.
bool same_identity(const FileMetadata& a, const FileMetadata& b);

// A descriptor closed when the handle goes out of scope.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the result (a write's last error can surface here).
  Status close();

 private:
  int fd_ = -1;
};

// The change identity of a file: a value derived from its inode metadata, or
// the SHA-256 of its content where metadata cannot be trusted. In bytes the
// form number comes first: 0 Metadata, 1 ContentSha256.
struct ChangeToken {
  enum class Form : uint32_t { Metadata = 0, ContentSha256 = 1 };

  Form form = Form::Metadata;
  uint64_t metadata = 0;  // Metadata form only
  Sha256Digest sha256{};  // ContentSha256 form only

  static ChangeToken from_metadata(uint64_t value) { return {Form::Metadata, value, {}}; }
  static ChangeToken from_sha256(const Sha256Digest& digest) { return {Form::ContentSha256, 0, digest}; }

  // Same form and the same number or the same 32 bytes.
  friend bool operator==(const ChangeToken& a, const ChangeToken& b) {
    if (a.form != b.form) return false;
    return a.form == Form::Metadata ? a.metadata == b.metadata : a.sha256 == b.sha256;
  }
  // Form first, then value.
  friend std::strong_ordering operator<=>(const ChangeToken& a, const ChangeToken& b) {
    if (a.form != b.form) return a.form <=> b.form;
    return a.form == Form::Metadata ? a.metadata <=> b.metadata : a.sha256 <=> b.sha256;
  }
};

// The status-change seconds (as unsigned 64-bit) rotated left by 17 bits, XOR
// the status-change nanoseconds. Any inode change moves it, so an edit that
// restores the modification time still shows.
uint64_t metadata_change_value(FileTime changed);
ChangeToken metadata_change_token(const FileMetadata& metadata);

// The identity under which a regular file was read; times in nanoseconds since
// the Unix epoch. Field order is the stored order.
struct RegularFileReaderIdentity {
  uint64_t len = 0;
  uint64_t modified_ns = 0;
  uint64_t changed_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const RegularFileReaderIdentity&) const = default;
};

// Nanoseconds since the epoch, or nothing when the time lies before the epoch
// or beyond 2^64 - 1 nanoseconds.
std::optional<uint64_t> epoch_nanos(FileTime t);

// The identity of the regular file at `path`, opened without following a link
// and re-checked after its metadata was read. Absent when nothing exists there.
// Errors: those of the checked open and re-check, or invalid data "file
// timestamp is outside proof range".
Result<std::optional<RegularFileReaderIdentity>> regular_file_reader_identity(const std::filesystem::path& path);

}  // namespace quorl
