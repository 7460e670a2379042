/*
 * Reads, checks and encodes the file that assigns a group to each row of an artifact.
 * open_q8_group_map loads the bytes into an arena, and parse_q8_group_map accepts them only if the
 * header agrees with their length; hashing the ids is left to verify_q8_group_map_checksum.
 * encode_q8_group_map_header writes the offsets that the parser reads, so the two must change
 * together.
 */
#include "semantic_q8/group_map.h"

#include <cstring>

#include "bytes.h"

namespace quorl::semantic_q8 {
namespace {

constexpr char GROUP_MAP_MAGIC[4] = {'Q', 'O', 'Q', 'G'};

}  // namespace

Result<Q8GroupMap> parse_q8_group_map(Arena arena) {
  const std::string_view b = arena.bytes();
  // The header reads below end at byte 64, so this check is what allows their results to be
  // dereferenced untested.
  if (b.size() < Q8_HEADER_LEN) return fail("q8 group map is shorter than its header");
  if (std::memcmp(b.data(), GROUP_MAP_MAGIC, 4) != 0) return fail("q8 group map has bad magic");
  if (*read_u32_at(b, 4) != 1 || *read_u32_at(b, 8) != 0 || *read_u32_at(b, 40) != 4)
    return fail("q8 group map version mismatch");
  const uint32_t groups = *read_u32_at(b, 12);
  if (groups == 0 || *read_u32_at(b, 44) != 0 || *read_u64_at(b, 56) != 0) return fail("q8 group map header is invalid");
  const uint64_t rows = *read_u64_at(b, 16);
  uint64_t body = 0;
  // 3 rows need 12 + 64 = 76 bytes. 2^62 rows would wrap to a body of 0 and, without this check,
  // match a file that is only a header.
  if (__builtin_mul_overflow(rows, uint64_t{4}, &body)) return fail("q8 group map length overflow");
  uint64_t total = 0;
  if (__builtin_add_overflow(body, uint64_t{Q8_HEADER_LEN}, &total) || total != b.size())
    return fail("q8 group map length mismatch");
  Q8GroupMap m;
  std::memcpy(m.identity.data(), b.data() + 24, 16);
  m.checksum = *read_u64_at(b, 48);
  m.length = b.size();
  m.rows = rows;
  m.groups = groups;
  m.arena = std::move(arena);
  return m;
}

Result<Q8GroupMap> open_q8_group_map(const std::filesystem::path& path) {
  auto arena = load_q8_file(path);
  if (!arena) return fail(std::move(arena).error());
  return parse_q8_group_map(std::move(*arena));
}

Status verify_q8_group_map_checksum(const Q8GroupMap& map) {
  if (q8_checksum(map.payload()) != map.checksum) return fail("q8 group map checksum mismatch");
  return {};
}

std::array<uint8_t, Q8_HEADER_LEN> encode_q8_group_map_header(uint32_t groups, uint64_t rows,
                                                              const Q8Identity& identity, uint64_t checksum) {
  // Zeroed, so the reserved fields at 8, 44 and 56 hold what the parser demands.
  std::array<uint8_t, Q8_HEADER_LEN> h{};
  std::memcpy(h.data(), GROUP_MAP_MAGIC, 4);
  const uint32_t version = 1, width = 4;
  std::memcpy(h.data() + 4, &version, 4);
  std::memcpy(h.data() + 12, &groups, 4);
  std::memcpy(h.data() + 16, &rows, 8);
  std::memcpy(h.data() + 24, identity.data(), 16);
  std::memcpy(h.data() + 40, &width, 4);
  std::memcpy(h.data() + 48, &checksum, 8);
  return h;
}

}  // namespace quorl::semantic_q8
