#pragma once
// Helpers for the index lock tests: small file edits and forked helper
// processes, next to the shared scratch directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_tree.h"

namespace lock_test {

namespace fs = std::filesystem;

using quorl::testing::read_file;
using quorl::testing::TempDir;
using quorl::testing::write_bytes;

// Sets the modified time `offset_ms` from now (negative: in the past).
inline void set_mtime_offset(const fs::path& p, long long offset_ms) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec + offset_ms * 1000000LL;
  struct timespec times[2];
  times[0] = times[1] = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Runs `body` in a child process and returns its pid; the child exits with
// the body's result without running the parent's exit handlers.
inline pid_t spawn(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  return pid;
}

// Exit status of a child, or -1 when it did not exit normally.
inline int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pid that belonged to a process that has exited and been collected.
inline pid_t dead_pid() {
  pid_t pid = spawn([] { return 0; });
  wait_exit(pid);
  return pid;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Blocks until one byte arrives or the writing end closes; true for a byte.
inline bool wait_byte(int fd) {
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

inline void send_byte(int fd) {
  char c = 'x';
  (void)!::write(fd, &c, 1);
}

// Reads one line from the pipe, byte by byte so nothing after it is consumed.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// Reads until end of file.
inline std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace lock_test
