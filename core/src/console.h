#pragma once
// The process's standard-output lock. Everything that writes to standard
// output from more than one thread (the row stream, human lines, command
// documents) takes it, so each call's bytes arrive whole.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "error.h"

namespace quorl {

std::mutex& stdout_lock();

// Writes all bytes to `out` and flushes it; a failed write or flush is
// returned as the operating-system error.
Status write_and_flush(std::FILE* out, std::string_view bytes);

// Writes all bytes to standard output and flushes, under the lock.
// A failed write or flush is returned as the operating-system error.
Status write_stdout(std::string_view bytes);
// Same, for a caller that already holds `stdout_lock()`.
Status write_stdout_locked(std::string_view bytes);

// Reads a file descriptor (standard input) through one buffer that lives as
// long as the reader, so lines never lose bytes read ahead. Interrupted reads
// are repeated; a descriptor that is not open reads as the end of input.
class InputReader {
 public:
  explicit InputReader(int fd = 0) : fd_(fd) {}

  // Replaces `line` with the bytes up to and including the next line feed,
  // or up to the end of input when none follows; empty at the end of input.
  Status read_line(std::string& line);
  // Appends everything up to the end of input to `out`.
  Status read_to_end(std::string& out);

 private:
  // Refills the buffer; false at the end of input.
  Result<bool> fill();

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Writes all bytes to standard error (unbuffered); failures are ignored.
void write_stderr(std::string_view bytes);

}  // namespace quorl
