/*
 * Opens directories so that a link at the last name is refused. open_dir_nofollow opens the parent
 * by path, while open_dir_nofollow_at starts from a parent already open; both then hand over to
 * open_child, which creates the directory if asked and opens it relative to that parent.
 * check_dir_unmoved can later compare the open descriptor with what the path names by then.
 */
#include "fs/dir_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/data_dir.h"
#include "printable.h"

namespace quorl {

namespace {

Error linked_dir_error(const std::filesystem::path& path) {
  return Error(ErrorKind::invalid_input,
               display_path(path) + " is a symbolic link; links inside the data directory are not followed");
}

int open_at(int parent_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<DirHandle> open_child(int parent_fd, const std::filesystem::path& path, const char* name,
                             std::optional<mode_t> create_mode) {
  // EEXIST is let through whatever holds the name; the open below then rejects links and plain
  // files.
  if (create_mode && ::mkdirat(parent_fd, name, *create_mode) != 0 && errno != EEXIST) {
    return fail(Error::last_os().context("cannot create directory " + display_path(path)));
  }
  const int fd = open_at(parent_fd, name);
  if (fd < 0) {
    // Saved first because fstatat can overwrite errno. The extra look is needed since the open's
    // own error need not tell a link from another non-directory.
    const int err = errno;
    struct stat st;
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return fail(linked_dir_error(path));
    }
    return fail(Error::os(err).context("cannot open directory " + display_path(path)));
  }
  return DirHandle{FileHandle(fd), path};
}

}  // namespace

Result<DirHandle> open_dir_nofollow(const std::filesystem::path& dir, std::optional<mode_t> create_mode) {
  // A trailing separator would make the last name empty: "a/events/" is "a/events".
  const std::filesystem::path path = dir.has_filename() ? dir : dir.parent_path();
  const std::filesystem::path parent = path.parent_path();
  FileHandle parent_fd;
  if (!parent.empty()) {
    if (create_mode) {
      if (auto st = fs::create_dir_all(parent); !st) {
        return fail(std::move(st).error().context("cannot create directory " + display_path(parent)));
      }
    }
    int fd;
    do {
      fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::last_os().context("cannot open directory " + display_path(parent)));
    parent_fd = FileHandle(fd);
  }
  // An empty parent means a single relative name, looked up in the working directory.
  return open_child(parent_fd ? parent_fd.get() : AT_FDCWD, path, path.filename().c_str(), create_mode);
}

Result<DirHandle> open_dir_nofollow_at(const DirHandle& parent, std::string_view name,
                                       std::optional<mode_t> create_mode) {
  const std::string leaf(name);
  return open_child(parent.fd.get(), parent.path / leaf, leaf.c_str(), create_mode);
}

Status check_dir_unmoved(const DirHandle& dir) {
  struct stat open_st, path_st;
  if (::fstat(dir.fd.get(), &open_st) != 0) {
    return fail(Error::last_os().context("cannot inspect directory " + display_path(dir.path)));
  }
  // Device and inode together identify a directory, and the open descriptor keeps its inode number
  // from being reused. lstat does not follow the last name, so a link there fails the directory
  // test even if it leads to the same directory.
  if (::lstat(dir.path.c_str(), &path_st) != 0 || !S_ISDIR(path_st.st_mode) || path_st.st_dev != open_st.st_dev ||
      path_st.st_ino != open_st.st_ino) {
    return fail(Error(ErrorKind::invalid_data, display_path(dir.path) + " was replaced while it was in use"));
  }
  return {};
}

}  // namespace quorl
