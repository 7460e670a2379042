#pragma once
// Small tools that compare, read and copy regular files without following a
// link, for the steps that publish the source snapshot and adopt files of the
// data directory. A missing file is never an error here: false or nothing.
// Errors are the underlying input/output errors or the invalid-data errors
// named below, without added context; callers add their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quorl {

// Whether `path` is a regular file (never a link) holding exactly `expected`.
// A size that differs answers false without reading.
Result<bool> file_holds_bytes(const std::filesystem::path& path, std::string_view expected);

// At most this many bytes are read by `read_regular_file_bounded`.
inline constexpr uint64_t REGULAR_FILE_READ_LIMIT = 4096;

// The bytes of a small regular file, nothing when the path does not exist.
// A larger file fails with "source exceeds 4096 bytes".
Result<std::optional<std::string>> read_regular_file_bounded(const std::filesystem::path& path);

// Copies the regular file `source` into `destination`, created new with mode
// 0600 (an existing destination is an error) and flushed to stable storage.
// False when the source does not exist (nothing is created). A source that
// changes meanwhile fails: "source length changed while copying", the
// identity re-check of the guarded read, or "private snapshot length does not
// match its source". A destination written before a failure is left for the
// caller to remove.
Result<bool> copy_to_private_snapshot(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace quorl
