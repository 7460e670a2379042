#pragma once
// Test helpers for code that writes to the process's standard streams or
// keeps process-wide state.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace quorl::testing {

// Points file descriptor `fd` at `file` (created or truncated).
inline void redirect_fd(int fd, const std::filesystem::path& file) {
  std::fflush(nullptr);
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, fd);
  ::close(out);
}

// Runs `f` with `fd` (1 or 2) redirected to a temporary file; returns the bytes
// written to it.
inline std::string capture_fd(int fd, const std::function<void()>& f) {
  TempDir dir;
  std::fflush(nullptr);
  int saved = ::dup(fd);
  redirect_fd(fd, dir / "captured");
  f();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  return read_file(dir / "captured");
}

// The lines of captured output, sorted: for warnings whose order is not part
// of what a test checks.
inline std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs `f` in a forked child, for state that is set once per process and must
// not leak into other tests. The child reports through files; returns its
// wait status.
inline int run_in_child(const std::function<void()>& f) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    f();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace quorl::testing
