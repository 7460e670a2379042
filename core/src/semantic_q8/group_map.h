#pragma once
// The q8 group map: the group of every row of one q8 artifact, for grouped
// top-k searches.
//
// Layout, little-endian:
//   0  "QOQG"           4 bytes
//   4  version u32      1
//   8  reserved u32     0
//  12  groups u32       at least 1
//  16  rows u64         the artifact's rows
//  24  identity         16 bytes: the artifact's identity
//  40  entry width u32  4
//  44  reserved u32     0
//  48  checksum u64     FNV-1a 64 over bytes 64 .. end
//  56  reserved         8 zero bytes
//  64  rows x u32 group ids, row 0 first
//
// The reader does not scan the body, so ids at or above `groups` pass it;
// callers that pair a map with an artifact compare identity and rows.

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "error.h"
#include "semantic_q8/arena.h"
#include "semantic_q8/artifact.h"

namespace quorl::semantic_q8 {

struct Q8GroupMap {
  Arena arena;
  size_t length = 0;
  uint64_t rows = 0;
  uint32_t groups = 0;
  Q8Identity identity{};
  uint64_t checksum = 0;

  // Group id of row i (i < rows).
  uint32_t group_of(uint64_t i) const {
    uint32_t v;
    std::memcpy(&v, arena.data() + Q8_HEADER_LEN + 4 * i, 4);
    return v;
  }
  std::string_view payload() const { return arena.bytes().substr(Q8_HEADER_LEN); }
};

// Validates the header against the arena's length, in this order: "q8 group
// map is shorter than its header", "q8 group map has bad magic", "q8 group
// map version mismatch", "q8 group map header is invalid", "q8 group map
// length overflow", "q8 group map length mismatch". The arena is released on
// failure.
Result<Q8GroupMap> parse_q8_group_map(Arena arena);
// Opens, maps or reads, and parses one group map file; the checksum is not
// verified.
Result<Q8GroupMap> open_q8_group_map(const std::filesystem::path& path);
// "q8 group map checksum mismatch" unless FNV-1a 64 of the ids equals the
// stored checksum.
Status verify_q8_group_map_checksum(const Q8GroupMap& map);

std::array<uint8_t, Q8_HEADER_LEN> encode_q8_group_map_header(uint32_t groups, uint64_t rows,
                                                              const Q8Identity& identity, uint64_t checksum);

}  // namespace quorl::semantic_q8
