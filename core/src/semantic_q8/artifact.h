#pragma once
// The q8 artifact: one f32 embedding generation quantised to int8 rows.
//
// Layout, little-endian, no padding:
//   0  "QOQ8"        4 bytes
//   4  version u32   1
//   8  dim u32       1 .. 16384
//  12  flags u32     1
//  16  rows u64
//  24  identity      16 bytes: the f32 generation the rows came from
//  40  stride u32    dim + 4
//  44  reserved u32  0
//  48  checksum u64  FNV-1a 64 over bytes 64 .. end
//  56  reserved      8 zero bytes
//  64  rows x stride row records: f32 inverse norm 1 / sqrt(sum q^2) (0.0 for
//      an all-zero row), then dim int8 components in -127 .. 127
//
// An artifact is immutable: a new derivation always gets a new file name.
// Readers that only serve trust the header; the build alone verifies the
// payload checksum.

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "semantic_q8/arena.h"

namespace quorl::semantic_q8 {

inline constexpr uint32_t Q8_MAX_DIM = 16384;
inline constexpr size_t Q8_HEADER_LEN = 64;

using Q8Identity = std::array<uint8_t, 16>;

// The 16 bytes named by a generation text of exactly 32 hexadecimal digits
// (either case). Errors: "embedding generation is not 16-byte hex" (another
// length), "embedding generation is not hex".
Result<Q8Identity> parse_generation_hex(std::string_view text);

// The 16 lowercase hexadecimal digits of a checksum.
std::string checksum_hex(uint64_t checksum);

// FNV-1a 64 of a payload, continuing from `state`.
uint64_t q8_checksum(std::string_view bytes, uint64_t state);
uint64_t q8_checksum(std::string_view bytes);

struct QuantizedEmbedding {
  std::vector<int8_t> components;
  float inverse_norm = 0.0f;
};

// Scales the values so the largest magnitude maps to 127, rounds halves away
// from zero and clamps to -127 .. 127; inverse norm 1 / sqrt(sum q^2) in
// single precision, 0.0 for an all-zero (or empty) vector. A non-finite
// value fails with "embedding contains a non-finite value".
Result<QuantizedEmbedding> quantize_embedding(std::span<const float> values);
// 1 / sqrt(sum) in single precision, 0.0 for an all-zero row.
inline float inverse_norm(uint64_t sum_squares) {
  return sum_squares == 0 ? 0.0f : 1.0f / std::sqrt(static_cast<float>(sum_squares));
}

// The same without allocating: `values` are n little-endian f32 at any
// alignment, `out` receives n components; gives the inverse norm.
Result<float> quantize_embedding_into(const uint8_t* values, size_t n, int8_t* out);

struct Q8Artifact {
  Arena arena;
  size_t length = 0;
  uint64_t rows = 0;
  size_t dim = 0;
  size_t stride = 0;
  Q8Identity identity{};
  uint64_t checksum = 0;

  // The row records, rows x stride bytes.
  const uint8_t* records() const { return arena.data() + Q8_HEADER_LEN; }
  std::string_view payload() const { return arena.bytes().substr(Q8_HEADER_LEN); }
};

// Validates the header against the arena's length, in this order: "q8
// artifact is shorter than its header", "q8 artifact has bad magic", "q8
// artifact version mismatch", "q8 artifact flags are unsupported", "q8
// artifact has invalid dimensions", "q8 artifact reserved bytes are
// nonzero", "q8 payload length overflow", "q8 artifact length mismatch".
// The arena is released on failure.
Result<Q8Artifact> parse_q8_artifact(Arena arena);
// Opens (links followed), maps or reads, and parses one artifact file. The
// payload checksum is not verified.
Result<Q8Artifact> open_q8_artifact(const std::filesystem::path& path);
// "q8 artifact checksum mismatch" unless FNV-1a 64 of the payload equals the
// stored checksum.
Status verify_q8_artifact_checksum(const Q8Artifact& artifact);

// The 64-byte header of an artifact.
std::array<uint8_t, Q8_HEADER_LEN> encode_q8_artifact_header(uint32_t dim, uint64_t rows, const Q8Identity& identity,
                                                             uint64_t checksum);

}  // namespace quorl::semantic_q8
