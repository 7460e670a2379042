#pragma once
// What an indexed home must keep: the agents' stores are read only.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_tree.h"

namespace quorl::testing {

// The home as the agents left it: every file's bytes and times and every
// directory's entries. A directory's own times are left out, because private
// SQLite snapshots are made (and removed) beside the databases they copy.
// Entries whose name starts with `skip_prefix` (when given) are left out.
inline std::string store_fingerprint(const std::filesystem::path& home, std::string_view skip_prefix = {}) {
  std::string out;
  std::istringstream lines(tree_fingerprint(home, skip_prefix));
  for (std::string line; std::getline(lines, line);) {
    struct stat st{};
    const std::filesystem::path path = home / line.substr(0, line.find(" mode="));
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) line = line.substr(0, line.find(" mtime="));
    out += line + "\n";
  }
  return out;
}

}  // namespace quorl::testing
