#include "fs/dir_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace quorl {

DirListing::DirListing(int parent_fd, const char* name) {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  dir_ = ::fdopendir(fd);
  if (!dir_) ::close(fd);
}

DirListing::~DirListing() {
  if (dir_) ::closedir(dir_);
}

const char* DirListing::next() {
  while (dirent* e = ::readdir(dir_)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e->d_name;
  }
  return nullptr;
}

}  // namespace quorl
