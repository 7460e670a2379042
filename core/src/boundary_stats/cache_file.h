#pragma once
// The two boundary statistics files of the data directory.
//
// `.boundary_stats.bin` holds the whole `BoundaryCache`, so that the next run
// can recount only the families that changed. Fixed-width little-endian, no
// header, padding or checksum (texts: u64 length then UTF-8 bytes; lists and
// maps: u64 count then the elements), fields in this order:
//   u32 version (2)
//   text schema (BOUNDARY_STATS_SCHEMA)
//   text generation
//   tokens: u64 count T, then T texts                       (position = token index)
//   counts: u64 count C, then C x (u32 n, s, q0, q1, q2)
//   families: u64 count F, then F x (text agent, text root session,
//             five bit sets present, aligned, quality 0, 1, 2; each a u64
//             word count W, then W u64 words; bit i is bit i % 64 of word i / 64)
//   sessions: u64 count S, then S x (text agent, text session,
//             text family agent, text family root session)
// Bytes after the sessions are ignored.
//
// `boundary_stats.json` is the summary for the front end, compact, no white
// space, no final newline: {"schema":2,"generation":"...","families":N,
// "tokens":{"<token>":[n,s,q],...}} with tokens in ascending byte order.

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "fs/file_identity.h"

namespace quorl::boundary_stats {

inline constexpr uint32_t BOUNDARY_STATS_VERSION = 2;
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
// quality (q0, q1, q2).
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

// Bits over token indices, as many words as the highest set bit needs.
class BitSet {
 public:
  void set(size_t i) {
    if (i / 64 >= words_.size()) words_.resize(i / 64 + 1, 0);
    words_[i / 64] |= uint64_t{1} << (i % 64);
  }
  bool test(size_t i) const { return i / 64 < words_.size() && (words_[i / 64] >> (i % 64) & 1); }
  // Calls f(i) for every set bit, in increasing order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t w = 0; w < words_.size(); ++w) {
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) f(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    }
  }
  // One past the highest set bit (0 when empty).
  size_t extent() const;
  std::vector<uint64_t>& words() { return words_; }
  const std::vector<uint64_t>& words() const { return words_; }
  bool operator==(const BitSet&) const = default;

 private:
  std::vector<uint64_t> words_;
};

struct FamilyBits {
  BitSet present;
  BitSet aligned;
  std::array<BitSet, 3> quality;
  bool operator==(const FamilyBits&) const = default;
};

struct BoundaryCache {
  uint32_t version = BOUNDARY_STATS_VERSION;
  std::string schema = std::string(BOUNDARY_STATS_SCHEMA);
  std::string generation;
  std::vector<std::string> tokens;  // position = token index
  std::vector<TokenCounts> counts;  // one per token index
  std::map<FamilyKey, FamilyBits> families;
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

// The cache in a file, or nothing when it cannot be read or decoded, or when
// it contradicts itself (counts for another number of tokens, bits past the
// token table): such a file is no cache and the statistics are rebuilt.
std::optional<BoundaryCache> read_boundary_cache(const std::filesystem::path& path);
std::optional<BoundaryCache> decode_boundary_cache(std::string_view bytes);
std::string encode_boundary_cache(const BoundaryCache& cache);

// A cache file opened for an update. The bit sets are nearly all of the file
// and an update touches few families, so they stay in the file: a family is
// read and decoded only when it is recounted, and the others are copied from
// the file to the next one as they are. The scan reads the rest through a
// small buffer and makes the same checks as `decode_boundary_cache`.
struct StoredBoundaryCache {
  struct Family {
    FamilyKey key;
    uint64_t begin = 0;  // the family's record in the file: agent, root session,
    uint64_t bits = 0;   // then from here its five bit sets,
    uint64_t end = 0;    // up to here
  };
  FileHandle file;              // kept open: the records are read from it later
  BoundaryCache cache;          // `families` left empty
  std::vector<Family> families;  // in file order; of a repeated key only the last
};
std::optional<StoredBoundaryCache> read_stored_boundary_cache(const std::filesystem::path& path);
// Nothing when the file cannot be read.
std::optional<FamilyBits> decode_family_bits(const StoredBoundaryCache& stored,
                                             const StoredBoundaryCache::Family& family);

// Encoded family records carried into a new file as they are: runs of
// adjacent records of an open cache file (offset, length), and how many
// families they hold.
struct CarriedFamilies {
  int file = -1;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  size_t families = 0;
};

std::string render_boundary_stats_json(const BoundaryStatsSummary& summary);
Status write_boundary_stats_json(const std::filesystem::path& json_path, const BoundaryStatsSummary& summary);

// Writes both files, the JSON one on the worker pool meanwhile. On failure
// the binary file's error wins over the JSON file's; a failed file keeps its
// previous content.
Status write_boundary_stats(const std::filesystem::path& json_path, const std::filesystem::path& bin_path,
                            const BoundaryStatsSummary& summary, const BoundaryCache& cache);
// The same, the binary file holding `carried` before the cache's own families.
Status write_boundary_stats(const std::filesystem::path& json_path, const std::filesystem::path& bin_path,
                            const BoundaryStatsSummary& summary, const BoundaryCache& cache,
                            const CarriedFamilies& carried);

}  // namespace quorl::boundary_stats
