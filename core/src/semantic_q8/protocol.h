#pragma once
// The q8 worker's binary protocol, little-endian throughout. The worker
// serves one target, announces it once, then answers requests in order:
//
//   ready header (36 bytes)  "ZQ8R", u32 version 1, u64 rows, u32 dim,
//                            16-byte identity
//   request                  magic, u32 version, u32 dim, [u32 k],
//                            [u32 per_group], 16-byte expected generation,
//                            dim x f32 query, [ceil(rows / 8) bitmap bytes]
//     "ZQ8Q" scores          no k, no per_group, no bitmap
//     "ZQ8K" top-k           k
//     "ZQ8F" top-k, eligible k, bitmap
//     "ZQ8G" grouped top-k   k, per_group
//     "ZQ8H" grouped, eligible k, per_group, bitmap
//   reply (40 + body)        "ZQ8S" (after "ZQ8Q") or "ZQ8T", u32 version 1,
//                            u32 status, u32 0, u64 count, 16-byte target
//                            identity; with status 0 the body: count f32
//                            scores, or count x (u64 row, f32 score)
//
// `rows` of a set is its row_high_water, its identity its generation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "semantic_q8/arena.h"
#include "semantic_q8/artifact.h"
#include "semantic_q8/group_map.h"
#include "semantic_q8/search.h"
#include "semantic_q8/segment_set.h"

namespace quorl::semantic_q8 {

inline constexpr uint32_t ZQ8_STATUS_OK = 0;
inline constexpr uint32_t ZQ8_STATUS_STALE_GENERATION = 1;
inline constexpr uint32_t ZQ8_STATUS_REJECTED = 2;
inline constexpr uint32_t ZQ8_STATUS_PANICKED = 3;
// The largest k x per_group a request may ask for.
inline constexpr uint64_t ZQ8_MAX_CANDIDATES = 4096;
inline constexpr size_t ZQ8_READY_LEN = 36;
inline constexpr size_t ZQ8_REPLY_HEADER_LEN = 40;

enum class Q8RequestKind : uint8_t { scores, top_k, top_k_eligible, grouped, grouped_eligible };

// The kind a request magic names; nothing for any other four bytes.
std::optional<Q8RequestKind> q8_request_kind(std::string_view magic);
inline bool has_k(Q8RequestKind kind) { return kind != Q8RequestKind::scores; }
inline bool has_per_group(Q8RequestKind kind) {
  return kind == Q8RequestKind::grouped || kind == Q8RequestKind::grouped_eligible;
}
inline bool has_bitmap(Q8RequestKind kind) {
  return kind == Q8RequestKind::top_k_eligible || kind == Q8RequestKind::grouped_eligible;
}

// What the worker serves: one artifact with an optional group map, or a set.
struct Q8SingleTarget {
  Q8Artifact artifact;
  std::optional<Q8GroupMap> groups;
};
using Q8Target = std::variant<Q8SingleTarget, Q8SegmentSet>;

uint64_t target_rows(const Q8Target& target);
size_t target_dim(const Q8Target& target);
const Q8Identity& target_identity(const Q8Target& target);

// The result slots of one request: scores for "ZQ8Q", candidates otherwise.
struct Q8QueryResult {
  std::vector<float> scores;
  std::vector<Q8Candidate> candidates;
};

// Runs the operation the kind and target call for on the query (dim
// little-endian f32): status 0 with the result, or status 2 when the
// operation refused (its text is dropped; a grouped request without a group
// map is refused too). An unexpected fault inside the operation is
// contained: the slots are emptied and true is returned.
bool score_q8_query(std::string_view query_bytes, Q8RequestKind kind, uint64_t k, uint64_t per_group,
                    const Eligibility& eligible, const Q8Target& target, Q8QueryResult& result, uint32_t& status);

// One request after its magic, read in full so that a refused one leaves
// the input aligned on the next.
struct Q8Request {
  Q8RequestKind kind{};
  uint32_t version = 0;
  uint32_t dim = 0;
  uint32_t k = 0;
  uint32_t per_group = 1;
  Q8Identity generation{};
  std::string query;   // dim x f32, as read
  std::string bitmap;  // ceil(rows / 8) bytes for the eligible kinds, else empty
};

// Reads the rest of a request of `kind` (its magic consumed) into `request`;
// `rows` are the target's, which size the bitmap. Errors: the reader's (the
// input ending inside a request is "failed to fill whole buffer"), "q8
// request dimension exceeds the protocol limit", "q8 eligibility length
// overflow", and out of memory for a bitmap that cannot be held. Each ends
// the exchange.
Status read_q8_request(BufferedFdReader& in, Q8RequestKind kind, uint64_t rows, Q8Request& request);

// The status of a request against `target`, its result in `result`: 2 for a
// version other than 1, a dimension other than the target's, or (but for
// scores) a k or per_group of 0 or a product above ZQ8_MAX_CANDIDATES; 1
// for another generation; else what `score_q8_query` gives.
uint32_t answer_q8_request(const Q8Request& request, const Q8Target& target, Q8QueryResult& result);

// The ready header of a target.
std::string encode_q8_ready(const Q8Target& target);
// Appends a reply (header and, for status 0, its body) to `out`.
void append_q8_reply(std::string& out, Q8RequestKind kind, uint32_t status, const Q8QueryResult& result,
                     const Q8Identity& identity);

}  // namespace quorl::semantic_q8
