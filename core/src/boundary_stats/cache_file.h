#pragma once
// The two boundary statistics files of the data directory.
//
// `.boundary_stats.bin` holds the whole `BoundaryCache`, so that the next run
// can recount only the families that changed. Only the next index run reads
// it. Version 2 stored every family's five sets as dense bit sets up to the
// family's highest token index, so the file grew with families x tokens
// (hundreds of MB for a large history, rewritten on every changed run).
// Version 3 stores the same content as sorted index lists and keeps each
// family's sessions inside its record, so that an update carries an unchanged
// family's record as it is. A file of any other version is no cache.
//
// Encoding: u32 fixed width little-endian; "varint" is unsigned LEB128 (at
// most 10 bytes); a text is a varint byte length, then UTF-8 bytes. Fields in
// this order:
//   u32 version (3)                  fixed width, so any version is told by its first four bytes
//   text schema (BOUNDARY_STATS_SCHEMA)
//   text generation
//   tokens: varint T, then T texts (position = token index)
//   counts: varint C (= T), then C x five varints n, s, q0, q1, q2 (each below 2^32)
//   families: varint F, then F records, each:
//     varint L: the bytes of the record after this length
//     text agent, text root session
//     u8 1 when the root session is one of the family's sessions, else 0
//     varint M, then M texts: the family's other sessions (all of the family's agent)
//     varint extent: one past the highest token index of the five sets (0 when
//                    they are empty); at most T
//     five sets present, aligned, quality 0, 1, 2: each a varint count K, then
//                    K varints: the first index, then each next index minus
//                    the one before minus one (indices strictly increase)
// The file ends after the last record. The writer never names a family or a
// session twice.
//
// `boundary_stats.json` is the summary for the front end, compact, no white
// space, no final newline: {"schema":2,"generation":"...","families":N,
// "tokens":{"<token>":[n,s,q],...}} with tokens in ascending byte order.

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorl::boundary_stats {

inline constexpr std::string_view BOUNDARY_STATS_JSON_FILE = "boundary_stats.json";
inline constexpr std::string_view BOUNDARY_STATS_CACHE_FILE = ".boundary_stats.bin";
inline constexpr uint32_t BOUNDARY_STATS_VERSION = 3;
inline constexpr std::string_view BOUNDARY_STATS_SCHEMA = "nfkc-u16-casefold-code-boundaries-v6-capped-quality";
inline constexpr uint32_t BOUNDARY_STATS_JSON_SCHEMA = 2;

// (agent, session) of a message; a family is named by its root's key.
struct SessionKey {
  std::string agent;
  std::string session;
  auto operator<=>(const SessionKey&) const = default;
};
using FamilyKey = SessionKey;

// Families holding a token: present (n), aligned (s), and by best pair
// quality (q0, q1, q2). The slots match the sets of `FamilyBits`.
struct TokenCounts {
  std::array<uint32_t, 5> v{};  // n, s, q0, q1, q2
  uint32_t& n() { return v[0]; }
  uint32_t& s() { return v[1]; }
  uint32_t n() const { return v[0]; }
  uint32_t s() const { return v[1]; }
  uint32_t q(size_t k) const { return v[2 + k]; }
  bool all_zero() const { return v == std::array<uint32_t, 5>{}; }
  bool operator==(const TokenCounts&) const = default;
};

// Token indices in increasing order, each once.
using TokenSet = std::vector<uint32_t>;

// A family's five sets; slot k of `sets` belongs to slot k of `TokenCounts`.
struct FamilyBits {
  static constexpr size_t PRESENT = 0, ALIGNED = 1, QUALITY = 2;  // quality k is QUALITY + k
  std::array<TokenSet, 5> sets;
  TokenSet& present() { return sets[PRESENT]; }
  TokenSet& aligned() { return sets[ALIGNED]; }
  TokenSet& quality(size_t k) { return sets[QUALITY + k]; }
  const TokenSet& present() const { return sets[PRESENT]; }
  // One past the highest index of any set (0 when all are empty).
  uint32_t extent() const;
  bool operator==(const FamilyBits&) const = default;
};

struct BoundaryCache {
  uint32_t version = BOUNDARY_STATS_VERSION;
  std::string schema = std::string(BOUNDARY_STATS_SCHEMA);
  std::string generation;
  std::vector<std::string> tokens;  // position = token index
  std::vector<TokenCounts> counts;  // one per token index
  std::map<FamilyKey, FamilyBits> families;
  // Every session names a family of `families` under its own agent, as every
  // built cache has it; the file keeps a family's sessions in its record.
  std::map<SessionKey, FamilyKey> sessions;
  bool operator==(const BoundaryCache&) const = default;
};

struct TokenRow {
  std::string token;
  uint32_t n = 0;
  uint32_t s = 0;
  uint32_t q = 0;
  bool operator==(const TokenRow&) const = default;
};

struct BoundaryStatsSummary {
  uint32_t schema = BOUNDARY_STATS_JSON_SCHEMA;
  std::string generation;
  uint64_t families = 0;
  std::vector<TokenRow> tokens;  // ascending by token bytes
};

// ---- family records

// Appends one family's record, its length first. `sessions` are the family's
// sessions (the root among them or not), all under `agent`.
void encode_family_record(std::string& out, std::string_view agent, std::string_view root,
                          std::span<const std::string_view> sessions, const FamilyBits& bits);

// One record of a file, read up to its sets, which stay encoded.
struct FamilyRecord {
  std::string_view bytes;  // the whole record, its length included
  std::string_view agent;
  std::string_view root;
  bool root_is_session = false;
  uint64_t other_sessions = 0;
  std::string_view other_session_bytes;  // the M encoded texts
  uint32_t extent = 0;
  std::string_view sets;  // the five encoded sets

  // The other sessions' names; calls f(name) for each.
  template <class F>
  void for_each_other_session(F&& f) const;
};

// `bytes` read as exactly one record of a file with `tokens` tokens; nothing
// when they are not.
std::optional<FamilyRecord> parse_family_record(std::string_view bytes, uint64_t tokens);

// The five sets of a record, checked against its extent; nothing when they
// are malformed.
std::optional<FamilyBits> decode_family_bits(const FamilyRecord& record);

// ---- the whole file

// A cache file parsed for an update: everything but the families' sets is
// read; the views point into `bytes`.
struct StoredBoundaryCache {
  std::unique_ptr<const std::string> bytes;
  uint32_t version = 0;
  std::string_view schema;
  std::string_view generation;
  std::vector<std::string_view> tokens;
  std::vector<TokenCounts> counts;
  std::vector<FamilyRecord> families;  // in file order
};

// Nothing when the bytes are not a well-formed cache of this version (counts
// for another number of tokens, a family's extent past the token table and
// everything cut short or left over count as malformed). Families and
// sessions named twice are not looked for here.
std::optional<StoredBoundaryCache> parse_stored_boundary_cache(std::string bytes);
// Nothing when the file cannot be read or parsed.
std::optional<StoredBoundaryCache> read_stored_boundary_cache(const std::filesystem::path& path);

// The whole cache, every set decoded; nothing when the file cannot be read or
// decoded, or names a family or a session twice.
std::optional<BoundaryCache> decode_boundary_cache(std::string_view bytes);
std::optional<BoundaryCache> read_boundary_cache(const std::filesystem::path& path);
std::string encode_boundary_cache(const BoundaryCache& cache);

// What a cache file is written from: the table and counts, and the families'
// encoded records in file order. Only tests write another version or schema.
struct CacheFileParts {
  std::string_view generation;
  std::span<const std::string_view> tokens;
  std::span<const TokenCounts> counts;
  std::span<const std::string_view> families;
  uint32_t version = BOUNDARY_STATS_VERSION;
  std::string_view schema = BOUNDARY_STATS_SCHEMA;
};

std::string render_boundary_stats_json(const BoundaryStatsSummary& summary);
Status write_boundary_stats_json(const std::filesystem::path& json_path, const BoundaryStatsSummary& summary);

// Writes both files, the JSON one on the worker pool meanwhile. On failure
// the binary file's error wins over the JSON file's; a failed file keeps its
// previous content.
Status write_boundary_stats(const std::filesystem::path& json_path, const std::filesystem::path& bin_path,
                            const BoundaryStatsSummary& summary, const CacheFileParts& parts);
Status write_boundary_stats(const std::filesystem::path& json_path, const std::filesystem::path& bin_path,
                            const BoundaryStatsSummary& summary, const BoundaryCache& cache);

// ---- varint texts, for `FamilyRecord::for_each_other_session`

namespace detail {
// Reads one varint-prefixed text of well-formed bytes at `pos`, advancing it.
std::string_view next_text(std::string_view bytes, size_t& pos);
}  // namespace detail

template <class F>
void FamilyRecord::for_each_other_session(F&& f) const {
  size_t pos = 0;
  for (uint64_t i = 0; i < other_sessions; ++i) f(detail::next_text(other_session_bytes, pos));
}

}  // namespace quorl::boundary_stats
