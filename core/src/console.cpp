#include "console.h"

#include <cerrno>
#include <cstdio>

namespace quorl {

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

Status write_stdout_locked(std::string_view bytes) {
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    int e = errno ? errno : EIO;
    std::clearerr(stdout);
    return fail(Error::os(e));
  }
  if (std::fflush(stdout) != 0) {
    int e = errno ? errno : EIO;
    std::clearerr(stdout);
    return fail(Error::os(e));
  }
  return {};
}

Status write_stdout(std::string_view bytes) {
  std::lock_guard lock(stdout_lock());
  return write_stdout_locked(bytes);
}

void write_stderr(std::string_view bytes) {
  std::lock_guard lock(stdout_lock());  // keeps stderr lines whole too
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quorl
