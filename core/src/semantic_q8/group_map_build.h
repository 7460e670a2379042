#pragma once
// The group-map half of `semantic-q8-build`: turns the front end's groups
// file (one line per matrix row) into a q8 group map in the output directory,
// or reuses an identical one an earlier build left there; and the directory
// scan both halves of the build use to find reusable files.
//
// Groups file: exactly `rows` lines. One trailing line feed and then one
// trailing carriage return are removed; the last line may lack its line end.
// What remains is the label, 1 to 1,048,576 bytes, not trimmed, any bytes.
// Label mode numbers distinct labels by first appearance; numeric mode takes
// each label as a decimal id of 1 to 10 digits that fits 32 bits, and the
// group count is the largest id plus one.
//
// Names in the output directory ({generation} as the commit spells it,
// {hash} the payload checksum as 16 lowercase hex digits, {pid} and {ns}
// taken once per build):
//   ".groups.{pid}.{ns}.tmp"                     while it is written
//   "groups.{generation}.{hash}.{pid}.{ns}.q8g"  a new group map
//   "groups.{generation}.{hash}.q8g" or "groups.{generation}.{hash}.*.q8g"
//                                                reuse candidates

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorl::semantic_q8 {

inline constexpr size_t Q8_MAX_GROUP_LABEL = 1'048'576;

struct Q8GroupMapBuild {
  std::string generation;
  std::filesystem::path path;
  std::string checksum;  // 16 lowercase hex digits
  uint64_t rows = 0;
  uint64_t length = 0;
  uint32_t version = 1;
  uint32_t group_count = 0;
};

// Errors of the groups file: "q8 group map has too few rows", "q8 group map
// has too many rows", "q8 group label is invalid", "q8 numeric group id is
// invalid", "q8 group count exceeds u32", "q8 numeric group count exceeds
// u32"; a file without any group (no rows in label mode) fails with "q8
// group map header is invalid" before anything is written, as a group map
// cannot hold zero groups. Generation, reader and system errors pass up.
Result<Q8GroupMapBuild> build_q8_group_map(const std::filesystem::path& groups_path,
                                           const std::filesystem::path& output_dir, std::string_view generation,
                                           uint64_t rows, bool numeric);

// Entries of `dir` whose names are valid UTF-8 and equal `exact` or begin
// with `prefix` and end with `suffix`, joined onto `dir` and sorted by name
// bytes. An unreadable directory or entry contributes nothing.
std::vector<std::filesystem::path> list_q8_candidates(const std::filesystem::path& dir, std::string_view exact,
                                                      std::string_view prefix, std::string_view suffix);

}  // namespace quorl::semantic_q8
