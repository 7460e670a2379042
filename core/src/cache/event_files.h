#pragma once
// Identity checks for the events store's files. The store, its write-ahead
// log, `.generation` and the proofs are read by processes that hold no lock
// (the freshness probe, the fallback scan, the front end), so every read here
// is bound to one file identity taken before and after it: a file replaced,
// rewritten or swapped for a link meanwhile becomes an error, never a mixed
// read. A change that keeps all five identity values goes unnoticed.
//
// Messages (the path appended where shown):
//   "event path is not a regular file: {path}"       a link, directory, FIFO, ...
//   "event path changed into a link: {path}"         swapped between lstat and open
//   "event path changed while reading its identity: {path}"
//   "event path predates the system epoch"
//   "out of range integral type conversion attempted" a time beyond 2^64 - 1 ns
//   "event path changed before reading"
//   "event path changed while reading"
// plus the operating system's errors ("not found" keeps its kind).

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.h"
#include "fs/file_identity.h"

namespace quorl {

// One state of one file. Field order is the order proofs record.
struct FileIdentitySeal {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t modified_ns = 0;
  uint64_t changed_ns = 0;

  bool operator==(const FileIdentitySeal&) const = default;
};

// A read-only descriptor of the regular file at `path`, opened without
// following a link and without blocking.
Result<FileHandle> open_event_path(const std::filesystem::path& path);

// The identity of an open file.
Result<FileIdentitySeal> event_fd_identity(int fd);

// The identity of `path`, confirmed by two separate opens.
Result<FileIdentitySeal> event_path_identity(const std::filesystem::path& path);

// The whole file, read between identity checks. No size limit of its own: a
// caller that needs one checks the identity's size first.
Result<std::string> read_event_path(const std::filesystem::path& path);

}  // namespace quorl
