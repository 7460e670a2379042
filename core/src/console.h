#pragma once
// The process's standard-output lock. Everything that writes to standard
// output from more than one thread (the row stream, human lines, command
// documents) takes it, so each call's bytes arrive whole.

#include <mutex>
#include <string_view>

#include "error.h"

namespace quorl {

std::mutex& stdout_lock();

// Writes all bytes to standard output and flushes, under the lock.
// A failed write or flush is returned as the operating-system error.
Status write_stdout(std::string_view bytes);
// Same, for a caller that already holds `stdout_lock()`.
Status write_stdout_locked(std::string_view bytes);

// Writes all bytes to standard error (unbuffered); failures are ignored.
void write_stderr(std::string_view bytes);

}  // namespace quorl
