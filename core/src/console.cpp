/*
 * Writes whole byte runs to the standard streams under one process-wide mutex, and reads lines or
 * the rest of a descriptor through a buffer. Both read calls take the unread bytes from pos_ on,
 * then have fill() fetch more, so they can be mixed on one reader.
 */
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorl {

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

Status write_and_flush(std::FILE* out, std::string_view bytes) {
  // fwrite and fflush need not set errno, so it is cleared first and a failure that leaves it 0 is
  // reported as EIO.
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    int e = errno ? errno : EIO;
    std::clearerr(out);
    return fail(Error::os(e));
  }
  if (std::fflush(out) != 0) {
    int e = errno ? errno : EIO;
    std::clearerr(out);
    return fail(Error::os(e));
  }
  return {};
}

Status write_stdout_locked(std::string_view bytes) { return write_and_flush(stdout, bytes); }

Status write_stdout(std::string_view bytes) {
  std::lock_guard lock(stdout_lock());
  return write_stdout_locked(bytes);
}

Result<bool> InputReader::fill() {
  constexpr size_t CHUNK = 64 * 1024;
  // Only unread bytes are kept, moved to the front; new ones go after them, and buf_ then shrinks
  // to what was really read.
  buf_.erase(0, pos_);
  pos_ = 0;
  const size_t old = buf_.size();
  buf_.resize(old + CHUNK);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + old, CHUNK);
    if (n >= 0) {
      buf_.resize(old + static_cast<size_t>(n));
      return n > 0;
    }
    if (errno == EINTR) continue;
    const int e = errno;
    buf_.resize(old);
    if (e == EBADF) return false;
    return fail(Error::os(e));
  }
}

Status InputReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    const char* start = buf_.data() + pos_;
    const size_t avail = buf_.size() - pos_;
    if (const void* nl = std::memchr(start, '\n', avail)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      line.append(start, len);
      pos_ += len;
      return {};
    }
    // No line feed yet: the partial line goes to the caller, so fill() can drop it and a long line
    // is not searched twice.
    line.append(start, avail);
    pos_ = buf_.size();
    auto more = fill();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
  }
}

Status InputReader::read_to_end(std::string& out) {
  for (;;) {
    out.append(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    auto more = fill();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
  }
}

void write_stderr(std::string_view bytes) {
  std::lock_guard lock(stdout_lock());  // keeps stderr lines whole too
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quorl
