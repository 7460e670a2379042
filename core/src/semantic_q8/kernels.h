#pragma once
// The vector kernels of the q8 build and search: a portable scalar path and,
// on x86-64, SSE2 and AVX2 paths chosen at run time from a processor probe
// taken once per process. Every kernel is exact (integer dot products,
// element-wise IEEE single-precision steps in one fixed order), so all paths
// give byte-identical results; tests force each path in turn.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorl::semantic_q8 {

enum class Q8Isa : uint8_t { scalar, sse2, avx2 };

// Whether this processor (and build) can run the path.
bool q8_isa_supported(Q8Isa isa);
// The best supported path: AVX2, else SSE2, else scalar. Probed once.
Q8Isa q8_detected_isa();
// The path the operations use: the forced one, else the detected one.
Q8Isa q8_active_isa();
// Forces a supported path for the whole process (nothing restores detection).
// For tests and benchmarks that compare the paths.
void force_q8_isa(std::optional<Q8Isa> isa);

// Exact signed dot product of two int8 sequences of length n (at most
// 16384, so the sum fits 32 bits).
int32_t dot_i8_scalar(const int8_t* a, const int8_t* b, size_t n);
int32_t dot_i8_sse2(const int8_t* a, const int8_t* b, size_t n);
int32_t dot_i8_avx2(const int8_t* a, const int8_t* b, size_t n);

// The quantised query a search scores against.
struct PreparedQuery {
  const int8_t* q = nullptr;  // dim components
  size_t dim = 0;
  float q_inv = 0.0f;
};

// Scores `count` consecutive row records (stride = dim + 4: an f32 inverse
// norm, then dim int8 components) into `out`:
// score = (row_inv * f32(dot)) * q_inv.
using ScoreRowsFn = void (*)(const uint8_t* records, size_t stride, size_t count, const PreparedQuery& query,
                             float* out);
ScoreRowsFn score_rows_for(Q8Isa isa);

// One row of the quantisation: `values` are n little-endian f32 at any
// alignment. Gives false when a value is infinite or NaN; otherwise writes
// the n components and their exact sum of squares.
using QuantizeRowFn = bool (*)(const uint8_t* values, size_t n, int8_t* out, uint64_t* sum_squares);
QuantizeRowFn quantize_row_for(Q8Isa isa);

}  // namespace quorl::semantic_q8
