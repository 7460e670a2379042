#pragma once
// A directory listing opened without following a link at its last component,
// for the scans that only count or look one level down and treat a read error
// like the end of the listing. Closed when it goes out of scope.

#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace quorl {

// Every entry name of the directory at `dir` other than "." and "..", in the
// order the system lists them (a link at `dir` is followed). Unlike
// `DirListing`, a failure to open or to read the next entry is an error, so
// that a caller never judges a directory by part of its listing; a missing
// directory is a not_found error.
Result<std::vector<std::string>> list_directory_names(const std::filesystem::path& dir);
// The same for the directory open at `dir_fd` (its own offset is not used).
Result<std::vector<std::string>> list_directory_names_at(int dir_fd);

// Removes `path` and, when it is a directory, everything below it, through
// openat/unlinkat relative to each opened directory and never following a
// link: a link is removed as an entry, never entered. A missing path counts as
// removed. The first failure ends the removal and is returned.
Status remove_tree_nofollow(const std::filesystem::path& path);
// The same for the entry `name` of the directory open at `dir_fd`.
Status remove_tree_nofollow_at(int dir_fd, const char* name);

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
