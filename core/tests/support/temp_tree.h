#pragma once
// Test support: the one scratch directory of the tests, small file trees and
// file edits, and a fingerprint of a tree that shows whether anything under it
// changed (links never followed).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::testing {

// A fresh directory under TMPDIR (else /tmp), removed with all it holds. Its
// path is the real one (the temporary directory may be reached through a link).
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorl-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp failed";
      std::abort();
    }
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions a test took away so that removal can descend.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating the parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view content = "") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline void make_dirs(const std::filesystem::path& path) { std::filesystem::create_directories(path); }

// Replaces the content of `path` (its directory must exist).
// A fixture that was never written would let a test pass without testing
// anything, so a failed write fails the test.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

inline void append_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot append to " << path;
}

// The whole content of a file; empty when it cannot be read.
// Read in blocks: a character at a time costs seconds on an engine binary
// under the sanitizers.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<size_t>(in.gcount()));
  return out;
}

// Sets the modification time of a path itself (never a link's target).
inline bool set_mtime(const std::filesystem::path& path, time_t sec, long nsec = 0) {
  timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Bytes 0, 1, ..., 250, 0, 1, ...: every window of a file differs from its neighbours.
inline std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The names in a directory (none when it cannot be listed).
inline std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(target, link);
}

// One line per entry below `root` (sorted): relative path, type, mode, size,
// modification time and, for files, the content; for links, the target. A
// directory's size and modification time are left out: while a SQLite store
// is read, the private directory of its snapshot lives beside it, and the
// entries themselves show whatever stays. Entries whose name starts with
// `skip_prefix` (when given) are left out with everything below them. A
// directory the walk may not list keeps its own line and the walk goes on
// past it.
inline std::string tree_fingerprint(const std::filesystem::path& root, std::string_view skip_prefix = {}) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!skip_prefix.empty() && it->path().filename().string().starts_with(skip_prefix)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) {
      lines.push_back(it->path().string() + " vanished");
      continue;
    }
    std::string line = std::filesystem::relative(it->path(), root).string() + " mode=" + std::to_string(st.st_mode);
    if (!S_ISDIR(st.st_mode))
      line += " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      line += " content=" + read_file(it->path());
    } else if (S_ISLNK(st.st_mode)) {
      line += " target=" + std::filesystem::read_symlink(it->path(), ec).string();
    }
    lines.push_back(std::move(line));
  }
  if (ec) lines.push_back("walk error: " + ec.message());
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace quorl::testing
