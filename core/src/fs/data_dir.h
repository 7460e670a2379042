#pragma once
// The data directory that holds all of the engine's state, its preparation for
// the `index` command, and the guard with which writers refuse to write into
// the directory that the front end declared read-only (QUORL_DATA_READONLY).
//
// Paths are byte strings; a path is absolute when its first byte is "/".
// Nothing here caches: every caller resolves again and sees the same answer
// for the same environment and working directory.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"

namespace quorl::fs {

// The process's working directory. Fails (with the system error) when it
// cannot be read, for instance after it was removed.
Result<std::filesystem::path> current_dir();

// Creates `dir` and its missing ancestors (mode 0777 less the umask); an
// existing directory, or a link to one, is fine, and so is "" (the working
// directory). Fails with the system error
// of the step that failed.
Status create_dir_all(const std::filesystem::path& dir);

// The absolute data directory: QUORL_DATA_DIR, else XDG_DATA_HOME/quorl, else
// HOME/.local/share/quorl (an empty variable counts as unset). A relative
// choice is appended to the working directory as it stands: no "." or ".."
// is removed and no link resolved. The working directory is read in every
// case, so a removed one fails even for an absolute choice.
Result<std::filesystem::path> resolve_data_dir();

// The first steps of preparing the data directory for `index`, before its
// lock is taken: resolves it, creates it and its missing ancestors with mode
// 0777 less the umask, and makes it owner-only (permission bits 0700, the
// set-user-ID, set-group-ID and sticky bits kept) unless the front end chose
// it itself: QUORL_DATA_DIR_SOURCE "env", or neither "env" nor "default"
// while QUORL_DATA_DIR is set. Gives the directory's path.
Result<std::filesystem::path> prepare_index_data_dir();

// Fails with "{operation} refuses to write {target} inside
// QUORL_DATA_READONLY {dir}" when `target` is the directory named by
// QUORL_DATA_READONLY or lies anywhere below it (relative paths are taken
// against the working directory). Succeeds when the variable is unset or
// empty. Writes nothing.
Status refuse_readonly_write(const std::filesystem::path& target, std::string_view operation);

// Whether `target` is `dir` or lies below it, relative paths taken against
// `base`. Yes when the lexically normalised paths say so, or when their
// existing prefixes resolved through the file system do (a link into `dir`,
// with or without a not-yet-existing tail), or when the paths as written,
// ".." resolved physically as the kernel would, do.
bool path_is_inside(const std::filesystem::path& dir, const std::filesystem::path& target,
                    const std::filesystem::path& base);

// `path` made absolute against `base` (unless it already is) and rebuilt
// without "." and ".." components; ".." at the root stays at the root.
// No file system access.
std::filesystem::path normalize_lexically(const std::filesystem::path& path, const std::filesystem::path& base);

// `path` with its longest existing ancestor resolved to its real path and the
// remaining names appended unchanged. Nothing when no ancestor resolves, or
// when a name that must be stripped to reach one is not a plain name.
std::optional<std::filesystem::path> canonicalize_existing_prefix(const std::filesystem::path& path);

// Whether the components of `prefix` (the root counting as one, "/") are the
// first components of `path`, compared byte for byte: "/a/bc" does not start
// with "/a/b", "/a/b/" and "/a//b" equal "/a/b".
bool path_starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace quorl::fs
