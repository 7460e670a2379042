/*
 * Brings whole files into memory and streams others through a buffer. `load_q8_file` opens a path
 * and passes the descriptor to `load_q8_fd`, which tries `map_readonly` and falls back to
 * `read_whole_file`; either way the result is an `Arena` whose `mapped_` flag tells `release` how
 * to give the bytes back. The buffered reader and writer work on a descriptor they neither open
 * nor close. The writer does not flush on destruction, so callers must call `flush` after their
 * last write.
 */
#include "semantic_q8/arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fs/state_files.h"

namespace quorl::semantic_q8 {

// The source is emptied, or both destructors would release the same bytes.
Arena::Arena(Arena&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Arena& Arena::operator=(Arena&& other) noexcept {
  // Without this test a self-move would release the bytes and then take over a null pointer.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

Arena::~Arena() { release(); }

// Resetting the fields makes a second call harmless. An owned buffer must come from malloc or
// realloc, because it is freed here.
void Arena::release() {
  if (data_ != nullptr) {
    if (mapped_)
      ::munmap(data_, size_);
    else
      std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

Arena Arena::owned(uint8_t* buffer, size_t size) {
  Arena a;
  a.data_ = buffer;
  a.size_ = size;
  return a;
}

Result<Arena> map_readonly(int fd, size_t length) {
  // mmap rejects a zero length, so `load_q8_fd` sends empty files to the reading path instead.
  if (length == 0) return fail("cannot map an empty arena");
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return fail(Error::last_os());
  Arena a;
  a.data_ = static_cast<uint8_t*>(p);
  a.size_ = length;
  a.mapped_ = true;
  return a;
}

Result<Arena> read_whole_file(int fd, size_t expected) {
  // malloc(0) may return null, which the test below would take for a lack of memory.
  size_t cap = std::max<size_t>(expected, 1);
  auto* buf = static_cast<uint8_t*>(std::malloc(cap));
  if (buf == nullptr) return fail(Error::os(ENOMEM));
  size_t len = 0;
  for (;;) {
    // A buffer of exactly the file's size also gets here, because the end shows only in a read
    // that returns 0: a 100-byte file fills 100 bytes, grows to 200, and then ends with `len` 100.
    if (len == cap) {
      // The file grew past its queried size: keep reading until it ends.
      size_t next = cap < SIZE_MAX / 2 ? cap * 2 : SIZE_MAX;
      auto* grown = static_cast<uint8_t*>(std::realloc(buf, next));
      // `next` equals `cap` once the capacity is SIZE_MAX and cannot grow. A failed realloc leaves
      // the old block alive, so which pointer to free depends on the condition that held.
      if (grown == nullptr || next == cap) {
        std::free(grown == nullptr ? buf : grown);
        return fail(Error::os(ENOMEM));
      }
      buf = grown;
      cap = next;
    }
    ssize_t n = ::read(fd, buf + len, std::min(cap - len, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because later calls may overwrite errno.
      int err = errno;
      std::free(buf);
      return fail(Error::os(err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  return Arena::owned(buf, len);
}

Result<FileHandle> open_read_only(const std::filesystem::path& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Result<std::string> read_whole_path(const std::filesystem::path& path) {
  auto fd = open_read_only(path);
  if (!fd) return fail(std::move(fd).error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  // The queried size is just the starting capacity; the read goes on to the real end of the file.
  auto arena = read_whole_file(fd->get(), static_cast<size_t>(st.st_size));
  if (!arena) return fail(std::move(arena).error());
  return std::string(arena->bytes());
}

Result<Arena> load_q8_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  const auto size = static_cast<size_t>(st.st_size);
  if (size != 0) {
    if (auto mapped = map_readonly(fd, size)) return mapped;
  }
  return read_whole_file(fd, size);
}

Result<Arena> load_q8_file(const std::filesystem::path& path) {
  auto fd = open_read_only(path);
  if (!fd) return fail(std::move(fd).error());
  // A map stays valid after its descriptor is closed, so the handle may go out of scope here.
  return load_q8_fd(fd->get());
}

Error unexpected_eof_error() { return Error(ErrorKind::unexpected_eof, "failed to fill whole buffer"); }

BufferedFdReader::BufferedFdReader(int fd) : fd_(fd), buf_(new char[Q8_IO_BUFFER]) {}

Result<std::string_view> BufferedFdReader::fill(size_t n) {
  // The buffer cannot hold more, so callers that need a longer run must use `read_exact`.
  n = std::min(n, Q8_IO_BUFFER);
  if (end_ - pos_ >= n) return std::string_view(buf_.get() + pos_, end_ - pos_);
  // Move the remainder to the front so that a row never straddles the end.
  std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  while (end_ < n) {
    // Asks for all the free space, not just the missing bytes, so that later calls can be served
    // from memory.
    ssize_t got = ::read(fd_, buf_.get() + end_, Q8_IO_BUFFER - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (got == 0) break;
    end_ += static_cast<size_t>(got);
  }
  return std::string_view(buf_.get(), end_);
}

Status BufferedFdReader::read_exact(void* out, size_t n) {
  auto* dst = static_cast<char*>(out);
  while (n > 0) {
    // `fill(1)` returns whatever is buffered, so a request larger than the buffer is copied in
    // pieces. On failure, `out` may already be partly written.
    auto avail = fill(1);
    if (!avail) return fail(std::move(avail).error());
    if (avail->empty()) return fail(unexpected_eof_error());
    size_t take = std::min(n, avail->size());
    std::memcpy(dst, avail->data(), take);
    consume(take);
    dst += take;
    n -= take;
  }
  return {};
}

Result<bool> BufferedFdReader::at_end() {
  auto avail = fill(1);
  if (!avail) return fail(std::move(avail).error());
  return avail->empty();
}

BufferedFdWriter::BufferedFdWriter(int fd) : fd_(fd), buf_(new char[Q8_IO_BUFFER]) {}

Status BufferedFdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Flushes when the buffer is full and more bytes wait; a write that fills it exactly stays
    // buffered.
    if (len_ == Q8_IO_BUFFER) {
      if (auto st = flush(); !st) return st;
    }
    size_t take = std::min(bytes.size(), Q8_IO_BUFFER - len_);
    std::memcpy(buf_.get() + len_, bytes.data(), take);
    len_ += take;
    bytes.remove_prefix(take);
  }
  return {};
}

Status BufferedFdWriter::flush() {
  Status st = write_all(fd_, std::string_view(buf_.get(), len_));
  // The buffer is emptied even when the write failed, so calling `flush` again does not retry
  // those bytes.
  len_ = 0;
  return st;
}

NameStamp take_name_stamp() { return NameStamp{::getpid(), wall_clock_nanos()}; }

}  // namespace quorl::semantic_q8
