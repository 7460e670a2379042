/*
 * Turns rows of f32 values into int8 components and scores stored int8 rows against a prepared
 * query, with interchangeable scalar, SSE2 and AVX2 versions. Each quantising path finds the row's
 * largest magnitude, passes through the shared start_scaling, then multiplies by 127 over that
 * magnitude and rounds, leaving the elements its vector loops can't fill to the scalar helpers.
 * Callers get function pointers from score_rows_for and quantize_row_for. The only shared state is
 * the processor probe, taken once, and an atomic byte that can force a path. A change to one
 * path's arithmetic must be made in all of them, or their results stop matching.
 */
#include "semantic_q8/kernels.h"

#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QUORL_Q8_X86 1
#else
#define QUORL_Q8_X86 0
#endif

namespace quorl::semantic_q8 {
namespace {

// 0xff: nothing forced; otherwise the forced Q8Isa.
std::atomic<uint8_t> forced_isa{0xff};

float load_f32(const uint8_t* p) {
  float x;
  std::memcpy(&x, p, 4);
  return x;
}

// An exponent field of all ones marks both infinity and NaN, so one mask test on the bits catches
// both.
bool is_finite_bits(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  return (bits & 0x7f800000u) != 0x7f800000u;
}

// One component: y rounded half away from zero and clamped to -127..127. A
// NaN (0 x inf, when 127 / m overflowed for a tiny m) becomes 0.
int8_t quantize_one(float y) {
  float r = std::round(y);
  if (std::isnan(r)) return 0;
  // The clamp comes before the cast because converting a float outside int's range is undefined;
  // infinities also end here as 127 or -127.
  if (r >= 127.0f) return 127;
  if (r <= -127.0f) return -127;
  return static_cast<int8_t>(static_cast<int>(r));
}

// The scaling step for elements [from, n), with the exact sum of squares.
uint64_t scale_scalar(const uint8_t* values, size_t from, size_t n, float s, int8_t* out) {
  uint64_t sum = 0;
  for (size_t i = from; i < n; ++i) {
    int8_t q = quantize_one(load_f32(values + 4 * i) * s);
    out[i] = q;
    sum += static_cast<uint64_t>(int32_t{q} * int32_t{q});
  }
  return sum;
}

// Largest absolute value of elements [from, n) folded into `m`; false on a
// non-finite value.
bool max_abs_scalar(const uint8_t* values, size_t from, size_t n, float& m) {
  for (size_t i = from; i < n; ++i) {
    float x = load_f32(values + 4 * i);
    // This must precede the comparison below: a NaN compares false with everything and would
    // otherwise be skipped unnoticed.
    if (!is_finite_bits(x)) return false;
    float a = std::fabs(x);
    if (a > m) m = a;
  }
  return true;
}

// What the caller does next: refused means return false, settled means the components and sum are
// already written so return true, and scale means only s is set and the caller still has to write
// both.
enum class ScaleStart { refused, settled, scale };

// The common middle of every quantisation path: folds the vector lanes'
// maxima and the elements [from, n) into the largest magnitude m, then
// settles the rows that need no vector scaling (a non-finite value, an
// all-zero row, or 127 / m overflowing, which the scalar steps handle).
// Otherwise gives the scale s for the vector loop.
ScaleStart start_scaling(const float* lanes, size_t lane_count, const uint8_t* values, size_t from, size_t n,
                         int8_t* out, uint64_t* sum_squares, float& s) {
  float m = 0.0f;
  for (size_t l = 0; l < lane_count; ++l)
    if (lanes[l] > m) m = lanes[l];
  // Only the elements from `from` on are checked here, so a vector caller must reject non-finite
  // values in its own part first.
  if (!max_abs_scalar(values, from, n, m)) return ScaleStart::refused;
  if (m == 0.0f) {
    // The guard keeps an empty row from handing memset a pointer that may be null.
    if (n != 0) std::memset(out, 0, n);
    *sum_squares = 0;
    return ScaleStart::settled;
  }
  s = 127.0f / m;
  // This happens for m below about 3.7e-37. With s infinite, nonzero values become 127 or -127 and
  // zeros become 0 through the NaN rule; the vector rounding can't be used, as it relies on a
  // finite s.
  if (!is_finite_bits(s)) {
    *sum_squares = scale_scalar(values, 0, n, s, out);
    return ScaleStart::settled;
  }
  return ScaleStart::scale;
}

// The reference path: no vector lanes, so the whole row counts as the tail that start_scaling
// scans.
bool quantize_row_scalar(const uint8_t* values, size_t n, int8_t* out, uint64_t* sum_squares) {
  float s = 0.0f;
  switch (start_scaling(nullptr, 0, values, 0, n, out, sum_squares, s)) {
    case ScaleStart::refused: return false;
    case ScaleStart::settled: return true;
    case ScaleStart::scale: break;
  }
  *sum_squares = scale_scalar(values, 0, n, s, out);
  return true;
}

// At the documented limit of 16384 elements the largest sum is 16384 x 128 x 128 = 268,435,456,
// well inside int32.
int32_t dot_scalar_impl(const int8_t* a, const int8_t* b, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

// The dot kernel is a template argument rather than a run-time pointer, so the compiler can inline
// it into the row loop.
template <int32_t (*Dot)(const int8_t*, const int8_t*, size_t)>
void score_rows_generic(const uint8_t* records, size_t stride, size_t count, const PreparedQuery& query,
                        float* out) {
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* rec = records + r * stride;
    int32_t dot = Dot(reinterpret_cast<const int8_t*>(rec + 4), query.q, query.dim);
    // The multiplication order is part of the result, since float products round at each step;
    // score_rows_avx2 must use the same grouping. For example, an inverse norm of 0.5, a dot of 8
    // and a q_inv of 0.25 give 4 and then 1.
    out[r] = (load_f32(rec) * static_cast<float>(dot)) * query.q_inv;
  }
}

#if QUORL_Q8_X86

// Adds the swapped 64-bit halves, then the swapped neighbours: lanes 1, 2, 3, 4 become 4, 6, 4, 6
// and then 10 in the lowest lane.
int32_t hsum_epi32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Sign-extends the low or high eight int8 lanes to int16.
__m128i widen_lo(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }
// Unpacking a register with itself puts each byte in both halves of a 16-bit lane, and the
// arithmetic shift drops the lower copy: 0xfe becomes 0xfefe, then 0xfffe, which is -2.
__m128i widen_hi(__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); }

// SSE2 has no byte-wise multiply-add, so the bytes are widened to 16 bits first; madd then adds
// neighbouring products straight into 32-bit lanes, where nothing saturates.
int32_t dot_sse2_impl(const int8_t* a, const int8_t* b, size_t n) {
  __m128i acc = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(widen_lo(va), widen_lo(vb)));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(widen_hi(va), widen_hi(vb)));
  }
  int32_t sum = hsum_epi32(acc);
  for (; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

// Widening to 16 bits makes this exact for -128 on either side, so unlike dot_row_avx2 it puts no
// range condition on b.
__attribute__((target("avx2"))) int32_t dot_avx2_impl(const int8_t* a, const int8_t* b, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i va = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    __m256i vb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(va, vb));
  }
  int32_t sum = hsum_epi32(_mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
  for (; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

// The row kernel's dot: the query's components lie in -127..127 (they come
// from the quantiser), so |row| x (query signed by the row) multiplies as
// unsigned by signed bytes without saturation (pairs stay within 2 x 128 x
// 127), exact even for a row byte of -128 that no builder writes.
__attribute__((target("avx2"))) int32_t dot_row_avx2(const int8_t* row, const int8_t* q, size_t n) {
  // Multiplying by ones with madd adds neighbouring 16-bit sums into 32-bit lanes; accumulating in
  // 16 bits would overflow after a few blocks.
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc0 = _mm256_setzero_si256();
  // A second accumulator lets the two halves of each block add up without waiting for one another.
  __m256i acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 32));
    __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
    __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i + 32));
    // For a row byte of -3 and a query byte of 5 this multiplies 3 by -5, giving -15. A row byte
    // of -128 keeps the bits 0x80 under abs, which maddubs reads as unsigned 128.
    __m256i p0 = _mm256_maddubs_epi16(_mm256_abs_epi8(r0), _mm256_sign_epi8(q0, r0));
    __m256i p1 = _mm256_maddubs_epi16(_mm256_abs_epi8(r1), _mm256_sign_epi8(q1, r1));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(p0, ones));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(p1, ones));
  }
  // Fewer than 64 elements are left, so this runs at most once.
  for (; i + 32 <= n; i += 32) {
    __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
    __m256i p0 = _mm256_maddubs_epi16(_mm256_abs_epi8(r0), _mm256_sign_epi8(q0, r0));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(p0, ones));
  }
  acc0 = _mm256_add_epi32(acc0, acc1);
  __m128i acc = _mm_add_epi32(_mm256_castsi256_si128(acc0), _mm256_extracti128_si256(acc0, 1));
  // At most one block of 16 fits here; the scalar loop below takes the last 0 to 15 elements.
  if (i + 16 <= n) {
    __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
    __m128i p0 = _mm_maddubs_epi16(_mm_abs_epi8(r0), _mm_sign_epi8(q0, r0));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(p0, _mm_set1_epi16(1)));
    i += 16;
  }
  int32_t sum = hsum_epi32(acc);
  for (; i < n; ++i) sum += int32_t{row[i]} * int32_t{q[i]};
  return sum;
}

// Repeats the loop of score_rows_generic because a function compiled for AVX2 can be inlined only
// into a caller that has AVX2 enabled too.
__attribute__((target("avx2"))) void score_rows_avx2(const uint8_t* records, size_t stride, size_t count,
                                                     const PreparedQuery& query, float* out) {
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* rec = records + r * stride;
    int32_t dot = dot_row_avx2(reinterpret_cast<const int8_t*>(rec + 4), query.q, query.dim);
    out[r] = (load_f32(rec) * static_cast<float>(dot)) * query.q_inv;
  }
}

// Four values x s rounded half away from zero and clamped to -127..127. With
// s finite, y is finite and |y| <= 127 (one rounding above at most), so
// truncation through int32 is exact and y - trunc(y) is the exact fraction.
__m128i round_clamp_sse2(const uint8_t* p, __m128 s) {
  const __m128 sign_mask = _mm_set1_ps(-0.0f);
  __m128 y = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(p)), s);
  __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(y));
  __m128 f = _mm_andnot_ps(sign_mask, _mm_sub_ps(y, t));
  // Merging y's sign bit into 1.0 gives a step of 1 or -1, and the mask clears it where the
  // fraction is below one half. So 2.5 goes to 2 + 1 = 3, -2.5 to -3, and -2.3 stays at -2.
  __m128 step = _mm_and_ps(_mm_cmpge_ps(f, _mm_set1_ps(0.5f)), _mm_or_ps(_mm_and_ps(y, sign_mask), _mm_set1_ps(1.0f)));
  __m128 r = _mm_min_ps(_mm_max_ps(_mm_add_ps(t, step), _mm_set1_ps(-127.0f)), _mm_set1_ps(127.0f));
  return _mm_cvtps_epi32(r);
}

// The same for eight values.
__attribute__((target("avx2"))) __m256i round_clamp_avx2(const uint8_t* p, __m256 s) {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  __m256 y = _mm256_mul_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(p)), s);
  // Truncates within floats instead of through int32; the -0.0 this can give for a small negative
  // y still converts to integer 0, as in the SSE2 version.
  __m256 t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  __m256 f = _mm256_andnot_ps(sign_mask, _mm256_sub_ps(y, t));
  __m256 step = _mm256_and_ps(_mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                              _mm256_or_ps(_mm256_and_ps(y, sign_mask), _mm256_set1_ps(1.0f)));
  __m256 r = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(t, step), _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
  return _mm256_cvtps_epi32(r);
}

bool quantize_row_sse2(const uint8_t* values, size_t n, int8_t* out, uint64_t* sum_squares) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128i exp_mask = _mm_set1_epi32(0x7f800000);
  __m128 vmax = _mm_setzero_ps();
  __m128i bad = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(values + 4 * i));
    // Non-finite lanes are collected apart from the maximum because max_ps returns its second
    // operand when either is NaN, so a later value would replace the NaN and hide it.
    bad = _mm_or_si128(bad, _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(x), exp_mask), exp_mask));
    vmax = _mm_max_ps(vmax, _mm_and_ps(x, abs_mask));
  }
  // Has to come before start_scaling, which checks only the tail and would take an infinite lane
  // for a valid maximum.
  if (_mm_movemask_epi8(bad) != 0) return false;
  float lanes[4];
  _mm_storeu_ps(lanes, vmax);
  float s = 0.0f;
  // Here i is the first element the vector loop didn't cover, so lanes and tail together span the
  // row once.
  switch (start_scaling(lanes, 4, values, i, n, out, sum_squares, s)) {
    case ScaleStart::refused: return false;
    case ScaleStart::settled: return true;
    case ScaleStart::scale: break;
  }
  const __m128 vs = _mm_set1_ps(s);
  __m128i acc = _mm_setzero_si128();
  i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8_t* p = values + 4 * i;
    // The packs saturate, but the values already lie in -127..127, so narrowing changes nothing.
    __m128i w01 = _mm_packs_epi32(round_clamp_sse2(p, vs), round_clamp_sse2(p + 16, vs));
    __m128i w23 = _mm_packs_epi32(round_clamp_sse2(p + 32, vs), round_clamp_sse2(p + 48, vs));
    // The squares are summed from the 16-bit values before they are narrowed to bytes. At 16384
    // elements the total is at most 16384 x 16129 = 264,257,536.
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(w01, w01), _mm_madd_epi16(w23, w23)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi16(w01, w23));
  }
  *sum_squares = static_cast<uint64_t>(static_cast<uint32_t>(hsum_epi32(acc))) + scale_scalar(values, i, n, s, out);
  return true;
}

__attribute__((target("avx2"))) bool quantize_row_avx2(const uint8_t* values, size_t n, int8_t* out,
                                                       uint64_t* sum_squares) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i exp_mask = _mm256_set1_epi32(0x7f800000);
  __m256 vmax = _mm256_setzero_ps();
  __m256i bad = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(values + 4 * i));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(x), exp_mask), exp_mask));
    vmax = _mm256_max_ps(vmax, _mm256_and_ps(x, abs_mask));
  }
  // testz gives 1 when no bit is set, so the negation means some lane was infinite or NaN.
  if (!_mm256_testz_si256(bad, bad)) return false;
  float lanes[8];
  _mm256_storeu_ps(lanes, vmax);
  float s = 0.0f;
  switch (start_scaling(lanes, 8, values, i, n, out, sum_squares, s)) {
    case ScaleStart::refused: return false;
    case ScaleStart::settled: return true;
    case ScaleStart::scale: break;
  }
  const __m256 vs = _mm256_set1_ps(s);
  // The two packs work per 128-bit lane; this puts the dwords back in order.
  const __m256i unshuffle = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i acc = _mm256_setzero_si256();
  i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint8_t* p = values + 4 * i;
    __m256i w01 = _mm256_packs_epi32(round_clamp_avx2(p, vs), round_clamp_avx2(p + 32, vs));
    __m256i w23 = _mm256_packs_epi32(round_clamp_avx2(p + 64, vs), round_clamp_avx2(p + 96, vs));
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(w01, w01), _mm256_madd_epi16(w23, w23)));
    // Before the permute the dwords hold elements 0-3, 8-11, 16-19, 24-27, then 4-7, 12-15, 20-23,
    // 28-31; taking dwords 0, 4, 1, 5 and so on restores row order.
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w01, w23), unshuffle);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  __m128i acc128 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  *sum_squares =
      static_cast<uint64_t>(static_cast<uint32_t>(hsum_epi32(acc128))) + scale_scalar(values, i, n, s, out);
  return true;
}

#endif  // QUORL_Q8_X86

Q8Isa probe_isa() {
#if QUORL_Q8_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Q8Isa::avx2;
  // SSE2 belongs to the x86-64 baseline, so it needs no probe.
  return Q8Isa::sse2;
#else
  return Q8Isa::scalar;
#endif
}

}  // namespace

bool q8_isa_supported(Q8Isa isa) {
  switch (isa) {
    case Q8Isa::scalar: return true;
    case Q8Isa::sse2: return QUORL_Q8_X86 != 0;
    case Q8Isa::avx2: return q8_detected_isa() == Q8Isa::avx2;
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return false;
}

Q8Isa q8_detected_isa() {
  // A local static is initialised once even when several threads arrive together.
  static const Q8Isa detected = probe_isa();
  return detected;
}

Q8Isa q8_active_isa() {
  // Relaxed order is enough because the byte stands alone and publishes no other data.
  uint8_t forced = forced_isa.load(std::memory_order_relaxed);
  return forced == 0xff ? q8_detected_isa() : static_cast<Q8Isa>(forced);
}

void force_q8_isa(std::optional<Q8Isa> isa) {
  // An unsupported request falls back to the detected path: forcing AVX2 on a processor without it
  // stores SSE2. An empty optional stores 0xff, which returns to detection.
  if (isa && !q8_isa_supported(*isa)) isa = q8_detected_isa();
  forced_isa.store(isa ? static_cast<uint8_t>(*isa) : uint8_t{0xff}, std::memory_order_relaxed);
}

int32_t dot_i8_scalar(const int8_t* a, const int8_t* b, size_t n) { return dot_scalar_impl(a, b, n); }

int32_t dot_i8_sse2(const int8_t* a, const int8_t* b, size_t n) {
#if QUORL_Q8_X86
  return dot_sse2_impl(a, b, n);
#else
  return dot_scalar_impl(a, b, n);
#endif
}

// Checks the processor itself, so it can be called anywhere; without AVX2 it drops to SSE2, and
// outside x86-64 to scalar.
int32_t dot_i8_avx2(const int8_t* a, const int8_t* b, size_t n) {
#if QUORL_Q8_X86
  if (q8_detected_isa() == Q8Isa::avx2) return dot_avx2_impl(a, b, n);
#endif
  return dot_i8_sse2(a, b, n);
}

ScoreRowsFn score_rows_for(Q8Isa isa) {
#if QUORL_Q8_X86
  // The support check keeps AVX2 code from being handed to a processor that would fault on it;
  // such a request gets the SSE2 kernel from the next line.
  if (isa == Q8Isa::avx2 && q8_isa_supported(Q8Isa::avx2)) return &score_rows_avx2;
  if (isa != Q8Isa::scalar) return &score_rows_generic<dot_sse2_impl>;
#else
  (void)isa;
#endif
  return &score_rows_generic<dot_scalar_impl>;
}

QuantizeRowFn quantize_row_for(Q8Isa isa) {
#if QUORL_Q8_X86
  // Falls back in the same steps as score_rows_for; the pointer stays valid for the whole process,
  // so a caller can fetch it once per batch.
  if (isa == Q8Isa::avx2 && q8_isa_supported(Q8Isa::avx2)) return &quantize_row_avx2;
  if (isa != Q8Isa::scalar) return &quantize_row_sse2;
#else
  (void)isa;
#endif
  return &quantize_row_scalar;
}

}  // namespace quorl::semantic_q8
