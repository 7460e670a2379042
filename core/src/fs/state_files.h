#pragma once
// The engine's own state files (markers, proofs, statistics, signatures,
// snapshots): every one is read with the same limits and identity checks and
// replaced in one step through a temporary sibling and a rename.
//
// Temporary siblings are named "{name}.tmp.{pid}.{nanos}" next to their
// target; the sweep of leftovers of dead processes relies on that form. They
// are created new and exclusive, never through a link, with mode 0600: the
// data directory holds transcript text. Nothing here locks; callers that must
// exclude each other hold the index lock, and of two writers of one target the
// last rename wins.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "fs/dir_handle.h"
#include "fs/file_identity.h"
#include "fs/source_read.h"

namespace quorl {

// The bytes of a regular file of at most `limit` bytes, read without following
// a link and refused when it changed while read; absent when the path does not
// exist. Errors are those of the lstat or of `read_source_bounded`, unchanged.
Result<std::optional<std::string>> read_file_guarded(const std::filesystem::path& path, uint64_t limit);

// Replaces `target` with `bytes`: creates missing parent directories, writes a
// fresh temporary sibling and renames it over the target. On failure the
// temporary file is removed, the target is untouched and the error names the
// file and the step ("cannot write {target}: {cause}", "cannot rename {temp}
// to {target}: {cause}", ...) around the system's error, whose kind and
// number it keeps. Not synchronised to stable storage.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
// The same for the file `name` in the open directory `dir`, working through
// the directory's descriptor.
Status write_file_atomically_in(const DirHandle& dir, std::string_view name, std::string_view bytes);

// The same for a file that later runs trust as their anchor: the temporary
// file is flushed to stable storage before the rename and the directory after
// it, so a power cut leaves either the old or the new content, never an empty
// file under the target's name.
Status write_file_durably(const std::filesystem::path& target, std::string_view bytes);

// The temporary sibling of `target` for this process at the current wall-clock
// time, "{name}.tmp.{pid}.{nanos}". {name} is the final component with invalid
// UTF-8 replaced by U+FFFD, or "tmp" when the target has no final normal name
// (the sibling then lies inside the target path).
std::filesystem::path temp_file_name(const std::filesystem::path& target);
// The same name for a given process id and nanoseconds since the epoch.
std::filesystem::path temp_file_name_for(const std::filesystem::path& target, pid_t pid, unsigned __int128 nanos);

// Nanoseconds since the Unix epoch by the wall clock; 0 before the epoch.
unsigned __int128 wall_clock_nanos();
// Decimal text of an unsigned 128-bit value.
std::string decimal_u128(unsigned __int128 value);

// Creates `path` new (O_EXCL, O_NOFOLLOW, mode 0600), open for reading and
// writing. Interrupted opens are repeated; an existing file or link is
// EEXIST, never opened.
Result<FileHandle> create_private_file(const std::filesystem::path& path);

// A temporary sibling created new (O_EXCL, O_NOFOLLOW, mode 0600) and open for
// writing. The owner removes it or renames it away.
struct TempSibling {
  std::filesystem::path path;
  FileHandle handle;
};

// Creates the temporary sibling of `target` for this process; when a file or
// link already holds the name, the next nanosecond value is tried, so two
// writers in one process never share a file and a planted link is never
// followed. Parent directories must exist. An error names the sibling:
// "cannot create {path}: {cause}".
Result<TempSibling> create_temp_sibling(const std::filesystem::path& target);
// The same, starting from the name of the given process id and nanoseconds.
Result<TempSibling> create_temp_sibling_from(const std::filesystem::path& target, pid_t pid,
                                             unsigned __int128 first_nanos);
// The same for the file `name` in the open directory `dir`, created through
// its descriptor; the path returned is `dir.path` joined with the sibling's name.
Result<TempSibling> create_temp_sibling_in(const DirHandle& dir, std::string_view name);

// Creates `target` new holding exactly `bytes`, flushed to stable storage;
// false, with nothing left behind, when any file or link (a dangling one too)
// already holds the name. Others read such a file as soon as it exists, so it
// appears whole or not at all: the bytes go into the temporary sibling of
// `target` first, which is then hard-linked to the target (the link fails on
// an existing name, as a create-new open would) and removed. A writer killed
// on the way leaves at most that sibling, with its pid in its name, for the
// index run's sweep. Where the file system has no hard links the sibling is
// renamed into place, never over an existing name. Errors are the system's,
// without context, for the caller to name the file.
Result<bool> create_file_whole(const std::filesystem::path& target, std::string_view bytes);

// Writes all of `bytes` at the descriptor's offset in slices of at most 256
// KiB, repeating interrupted and partial writes; a write that accepts nothing
// fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes);

// Copies `length` bytes of `in` from `in_offset` to `out` at `out_offset`, or
// at `out`'s own offset when none is given; `in`'s offset does not move. The
// kernel copies where the file systems allow it, a buffer serves elsewhere
// (another file system, an older kernel). A source that ends first is
// unexpected eof "failed to fill whole buffer".
Status copy_file_bytes(int in, uint64_t in_offset, int out, std::optional<uint64_t> out_offset, uint64_t length);

// Flushes a file's data and metadata to stable storage.
Status sync_file(int fd);
// Flushes a directory's entries to stable storage, so that a rename, creation
// or removal in it survives a power cut ("" is the working directory).
// Errors: "cannot sync directory {dir}: {cause}".
Status sync_directory(const std::filesystem::path& dir);

// Renames `from` to `to` unless `to` already exists (EEXIST then), so a
// final name once taken is never replaced. Where the file system cannot
// promise that, a plain rename. Errors: "cannot rename {from} to {to}: {cause}".
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` over `to`. Errors: "cannot rename {from} to {to}: {cause}".
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Unlinks `path`; a missing file counts as success. Errors: "cannot remove
// {path}: {cause}", keeping the system error's kind and number.
Status remove_file_if_exists(const std::filesystem::path& path);

// Unlinks `path` and never fails: nothing on success or a missing file, else
// "cannot discard {path}: {cause}" for the caller to collect or print.
std::optional<std::string> discard_file(const std::filesystem::path& path);

// "cannot read {path}: {cause}", with the cause's kind.
Error cannot_read_error(const std::filesystem::path& path, const Error& cause);

// "path contains invalid UTF-8 characters", where a path must be passed on as text.
Error invalid_utf8_path_error();

// The proof of one published file of the data directory.
struct DerivedFileProof {
  std::string name;  // relative to the data directory, as the caller gave it
  uint64_t len = 0;
  uint64_t modified_ns = 0;  // since the epoch; 2^64 - 1 when it does not fit
  ChangeToken change_token;
  uint64_t edge_hash = 0;  // FNV-1a 64 over the length (8 bytes, little-endian), head, tail

  bool operator==(const DerivedFileProof&) const = default;
};

// Edge size of the reads that proofs are built from.
inline constexpr uint64_t PROOF_EDGE_BYTES = 512;

// Builds the proof of `name` from its edges read with PROOF_EDGE_BYTES. A
// modification time before the epoch fails with "invalid mtime for {name}: ...".
Result<DerivedFileProof> derived_file_proof(std::string_view name, const FileEdges& edges);

// The proof of the file `name` in `data_dir`. Errors: "derived output is
// missing: {path}", "cannot read {path}: {cause}", or that of `derived_file_proof`.
Result<DerivedFileProof> prove_data_file(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace quorl
