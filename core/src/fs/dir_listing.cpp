/*
 * Reads the names in a directory, either all at once or one by one, and removes whole trees. The
 * removal works from directory descriptors and inspects each entry without following links, so a
 * link inside a tree is deleted itself and its destination is left alone. Leaving out "." and ".."
 * also keeps that recursion from turning back on itself.
 */
#include "fs/dir_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorl {

namespace {

// Takes over `d` and closes it at the end or on a read error. Names come in the order readdir
// gives them, unsorted.
Result<std::vector<std::string>> read_names(DIR* d) {
  std::vector<std::string> out;
  for (;;) {
    // readdir gives null both at the end and on an error, and only a changed errno tells them
    // apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(Error::os(err));
      return out;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  }
}

}  // namespace

Result<std::vector<std::string>> list_directory_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::last_os());
  return read_names(d);
}

Result<std::vector<std::string>> list_directory_names_at(int dir_fd) {
  // A descriptor of its own: fdopendir takes over the one it is given, and
  // reading "." anew starts the listing at its beginning.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os());
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return fail(Error::os(err));
  }
  return read_names(d);
}

namespace {

Status remove_tree_at(int parent_fd, const char* name) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::last_os());
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW is needed although fstatat saw a directory: if the name has become a link since,
    // the open fails rather than leave the tree.
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os());
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      const int err = errno;
      ::close(fd);
      return fail(Error::os(err));
    }
    // Names first, removals after: the listing is not disturbed while read.
    std::vector<std::string> names;
    int err = 0;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) {
        err = errno;
        break;
      }
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    Status out;
    if (err != 0) out = fail(Error::os(err));
    // The first failure ends the loop, so later siblings and the directory itself stay. `dir` is
    // open until its children are done, which costs one descriptor for each level of depth.
    for (size_t i = 0; out && i < names.size(); ++i) out = remove_tree_at(::dirfd(dir), names[i].c_str());
    ::closedir(dir);
    if (!out) return out;
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(Error::last_os());
    return {};
  }
  if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return fail(Error::last_os());
  return {};
}

}  // namespace

Status remove_tree_nofollow(const std::filesystem::path& path) { return remove_tree_at(AT_FDCWD, path.c_str()); }

Status remove_tree_nofollow_at(int dir_fd, const char* name) { return remove_tree_at(dir_fd, name); }

DirListing::DirListing(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  dir_ = ::fdopendir(fd);
  if (!dir_) ::close(fd);
}

DirListing::~DirListing() {
  if (dir_) ::closedir(dir_);
}

// The name lives in the stream's own storage, so copy it before calling again. Call this only if
// the constructor got its stream open; null stands for the end and for a read error alike.
const char* DirListing::next() {
  while (dirent* e = ::readdir(dir_)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e->d_name;
  }
  return nullptr;
}

}  // namespace quorl
