#pragma once
// Directories below the data directory that the engine writes into (the
// events directory and the staging directories of a rebuild) are opened
// without following a link at their own name, and the work inside them goes
// through the descriptor: a link planted in their place would otherwise
// carry every creation, replacement and removal to wherever it points. The
// path up to the directory's parent is taken as it stands, links included:
// the user may keep the data directory itself behind one.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"
#include "fs/file_identity.h"

namespace quorl {

// An open directory and the path it was opened by (for messages).
struct DirHandle {
  FileHandle fd;
  std::filesystem::path path;
};

// Opens the directory `dir` as described above. With `create_mode`, a missing
// directory is created first with that mode (less the umask), its missing
// ancestors with 0777. Errors name the path:
//   "{path} is a symbolic link; links inside the data directory are not followed"
//   "cannot create directory {path}: {cause}"
//   "cannot open directory {path}: {cause}"   (ENOTDIR for anything but a directory)
// A missing directory without `create_mode` keeps the not_found kind.
Result<DirHandle> open_dir_nofollow(const std::filesystem::path& dir, std::optional<mode_t> create_mode = std::nullopt);

// The same for `name` inside the directory `parent`.
Result<DirHandle> open_dir_nofollow_at(const DirHandle& parent, std::string_view name,
                                       std::optional<mode_t> create_mode = std::nullopt);

// Whether `dir.path` still leads, without a link at its last name, to the
// directory open at `dir.fd`: "{path} was replaced while it was in use" when
// it does not. For work that can only name files by path (SQLite).
Status check_dir_unmoved(const DirHandle& dir);

}  // namespace quorl
