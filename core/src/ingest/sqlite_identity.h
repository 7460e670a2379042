#pragma once
// The two identities by which an unchanged SQLite database is recognised
// without opening it: the stable change token of one file (the ChangeToken of
// SQLite files in discovery and the parse cache), and the generation token of
// a database with its write-ahead log, compared before and after reading.

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "fs/file_identity.h"

namespace quorl {

// The path's bytes followed by `suffix` ("-wal", "-shm" or "-journal").
std::filesystem::path sqlite_sidecar(const std::filesystem::path& path, std::string_view suffix);

// FNV-1a 64 over device, inode, length, modification seconds and nanoseconds
// (8 bytes little-endian each) and the file's first and (when longer) last
// 4,096 bytes. The status-change time stays out, so hard links leave it alone.
Result<ChangeToken> sqlite_stable_change_token(const std::filesystem::path& path, const FileMetadata& metadata);

// "x:" + hex of the records of the database and then its "-wal" sidecar.
Result<std::string> sqlite_generation_token(const std::filesystem::path& database);

}  // namespace quorl
