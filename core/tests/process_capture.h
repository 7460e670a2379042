#pragma once
// Test helpers for code that writes to the process's standard streams or
// keeps process-wide state.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace quorl::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory, removed with its contents at scope exit.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorl-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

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
