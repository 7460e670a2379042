#pragma once
// The bytes of one q8 file held read-only in memory, and the buffered
// streaming readers and writers the q8 build and loaders use.
//
// An `Arena` is either a private read-only map of the whole file or an owned
// buffer the file was read into; it owns its bytes, never the descriptor. q8
// files are immutable once they stand under their final name, so a map needs
// no lock.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "fs/file_identity.h"

namespace quorl::semantic_q8 {

// Size of the read and write buffers of the streaming helpers.
inline constexpr size_t Q8_IO_BUFFER = 1'048'576;

class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool mapped() const { return mapped_; }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Takes over a malloc'ed buffer of `size` bytes.
  static Arena owned(uint8_t* buffer, size_t size);

 private:
  friend Result<Arena> map_readonly(int fd, size_t length);
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Maps `length` bytes of `fd` privately and read-only from offset 0. A zero
// length fails with "cannot map an empty arena"; a failed map gives the
// operating system's error. Never falls back to reading.
Result<Arena> map_readonly(int fd, size_t length);

// The whole of an open file read into an owned arena: the buffer starts at
// `expected` bytes and grows when the file turns out longer.
Result<Arena> read_whole_file(int fd, size_t expected);

// Opens `path` read-only, following links; interrupted opens are repeated
// and other failures are the operating system's.
Result<FileHandle> open_read_only(const std::filesystem::path& path);
// The whole content of the file at `path` (links followed).
Result<std::string> read_whole_path(const std::filesystem::path& path);

// Maps the whole of an open file, or reads it into memory when it is empty
// or cannot be mapped (the map's error is dropped).
Result<Arena> load_q8_fd(int fd);

// Opens `path` read-only (links followed), maps it whole, or reads it into
// memory when it is empty or cannot be mapped (the map's error is dropped).
// Operating-system errors pass up unchanged; the descriptor is closed before
// return in every case.
Result<Arena> load_q8_file(const std::filesystem::path& path);

// Reads an open file through a 1 MiB buffer. Rows are taken from the buffer
// in place where they fit, so a matrix is not copied a second time.
class BufferedFdReader {
 public:
  explicit BufferedFdReader(int fd);

  // At least `n` (at most Q8_IO_BUFFER) buffered bytes, reading as needed;
  // fewer only at the end of the file. The view stays valid until the next
  // call on the reader.
  Result<std::string_view> fill(size_t n);
  void consume(size_t n) { pos_ += n; }

  // Exactly `n` bytes into `out`; the end of the file first fails with
  // unexpected eof "failed to fill whole buffer".
  Status read_exact(void* out, size_t n);
  // Whether the file has no further byte.
  Result<bool> at_end();

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Writes to an open file through a 1 MiB buffer.
class BufferedFdWriter {
 public:
  explicit BufferedFdWriter(int fd);

  Status write(std::string_view bytes);
  Status flush();

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
};

// "failed to fill whole buffer", the end-of-file error of exact reads.
Error unexpected_eof_error();

// The process id and the wall clock (nanoseconds since the epoch, 0 before
// it), read once per derivation to name its files.
struct NameStamp {
  pid_t pid = 0;
  unsigned __int128 nanos = 0;
};
NameStamp take_name_stamp();

}  // namespace quorl::semantic_q8
