#pragma once
// A directory listing opened without following a link at its last component,
// for the scans that only count or look one level down and treat a read error
// like the end of the listing. Closed when it goes out of scope.

#include <dirent.h>

namespace quorl {

class DirListing {
 public:
  // Opens `name` relative to the directory `parent_fd` (AT_FDCWD for a path
  // of its own); a link, a missing path or any other failure leaves it closed.
  DirListing(int parent_fd, const char* name);
  ~DirListing();
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }

  // Next entry name other than "." and "..", or nullptr at the end. A read
  // error also ends the listing: what was seen so far stays.
  const char* next();

 private:
  DIR* dir_ = nullptr;
};

}  // namespace quorl
