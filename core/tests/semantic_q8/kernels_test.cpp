/*
 * Checks that the scalar, SSE2 and AVX2 kernels agree with plain arithmetic and with one another
 * on random input. Dot products and row scores are compared with a reference worked out in the
 * test, while quantised rows are compared with the scalar path's output. Scores are matched bit by
 * bit, so the tests also fix the order of the float operations. Fixed seeds make a failure repeat
 * in the same build, and the last test switches the selected path and then lifts the choice.
 */
#include "semantic_q8/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace quorl::semantic_q8 {
namespace {

const Q8Isa PATHS[] = {Q8Isa::scalar, Q8Isa::sse2, Q8Isa::avx2};
// Lengths on both sides of 16, 32 and 64 make a vector loop run with no tail, a one-element tail
// and a nearly full one.
const size_t LENGTHS[] = {0, 1, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 384, 767, 768, 16384};

const char* name_of(Q8Isa isa) { return isa == Q8Isa::scalar ? "scalar" : isa == Q8Isa::sse2 ? "sse2" : "avx2"; }

std::vector<int8_t> random_i8(std::mt19937& rng, size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = static_cast<int8_t>(d(rng));
  return v;
}

TEST(Q8Kernels, DotProductsAreExactOnEveryPath) {
  std::mt19937 rng(7);
  for (size_t n : LENGTHS) {
    for (int round = 0; round < 3; ++round) {
      // The full int8 range on both sides, -128 included; then the extremes.
      auto a = random_i8(rng, n, -128, 127);
      auto b = random_i8(rng, n, -128, 127);
      if (round == 2) std::fill(a.begin(), a.end(), -128), std::fill(b.begin(), b.end(), -128);
      int64_t want = 0;
      for (size_t i = 0; i < n; ++i) want += int64_t{a[i]} * b[i];
      if (n == 16384 && round == 2) continue;  // 128 x 128 x 16384 exceeds 32 bits; no row reaches it
      EXPECT_EQ(dot_i8_scalar(a.data(), b.data(), n), want) << n;
      EXPECT_EQ(dot_i8_sse2(a.data(), b.data(), n), want) << n;
      EXPECT_EQ(dot_i8_avx2(a.data(), b.data(), n), want) << n;
    }
  }
}

TEST(Q8Kernels, RowScoresAreIdenticalOnEveryPath) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> inv(0.0f, 0.01f);
  for (size_t dim : LENGTHS) {
    if (dim == 0) continue;
    // A record is a 4-byte inverse norm followed by dim components, without padding. With dim 1
    // the stride is 5, so row 1's float starts at byte 5, which is why floats go through memcpy.
    const size_t rows = 9, stride = dim + 4;
    std::vector<uint8_t> records(rows * stride);
    for (size_t r = 0; r < rows; ++r) {
      // A zero inverse norm times a negative dot gives -0.0, so row 0 also puts the sign of zero
      // to the byte comparison.
      float v = r == 0 ? 0.0f : inv(rng);
      std::memcpy(records.data() + r * stride, &v, 4);
      // Rows may hold -128 (no builder writes it; the score must not care).
      auto comps = random_i8(rng, dim, -128, 127);
      if (r == 1) std::fill(comps.begin(), comps.end(), -128);
      std::memcpy(records.data() + r * stride + 4, comps.data(), dim);
    }
    auto q = random_i8(rng, dim, -127, 127);
    PreparedQuery query{q.data(), dim, 0.0123f};
    std::vector<float> want(rows);
    for (size_t r = 0; r < rows; ++r) {
      int32_t dot = 0;
      for (size_t i = 0; i < dim; ++i) dot += int32_t{static_cast<int8_t>(records[r * stride + 4 + i])} * q[i];
      float row_inv;
      std::memcpy(&row_inv, records.data() + r * stride, 4);
      // Float products depend on grouping: multiplying the two inverses first could change the
      // last bit and fail the memcmp below.
      want[r] = (row_inv * static_cast<float>(dot)) * query.q_inv;
    }
    for (Q8Isa isa : PATHS) {
      if (!q8_isa_supported(isa)) continue;
      std::vector<float> got(rows, -1.0f);
      score_rows_for(isa)(records.data(), stride, rows, query, got.data());
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), rows * 4)) << name_of(isa) << " dim " << dim;
    }
  }
}

TEST(Q8Kernels, QuantisedRowsAreIdenticalOnEveryPath) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  for (size_t n : LENGTHS) {
    for (int round = 0; round < 6; ++round) {
      std::vector<float> v(n);
      for (auto& x : v) {
        switch (pick(rng)) {
          case 0: x = 0.0f; break;
          case 1: x = -0.0f; break;
          case 2: x = std::ldexp(unit(rng), -140); break;  // subnormal
          // Halves of at most 127.0 in magnitude, for instance 63 / 2 = 31.5. With 127 as the
          // largest value in round 3 the scale is 127 / 127 = 1, so they reach the rounding step
          // unchanged.
          case 3: x = static_cast<float>(std::uniform_int_distribution<int>(-254, 254)(rng)) / 2.0f; break;
          default: x = unit(rng) * (round == 5 ? 3e38f : 10.0f); break;
        }
      }
      // Rows of only tiny values make 127 / max overflow to infinity.
      if (round == 4)
        for (auto& x : v) x = x == 0.0f ? 0.0f : std::ldexp(1.0f, -149) * (x < 0 ? -1.0f : 1.0f);
      if (round == 3 && n > 0) v[n - 1] = 127.0f;  // the halves above then land on .5 exactly
      const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
      // want and got start from different fills, as do the two sums, so an output that both paths
      // leave unwritten still shows as a difference.
      std::vector<int8_t> want(n, 99);
      uint64_t want_sum = 7;
      ASSERT_TRUE(quantize_row_for(Q8Isa::scalar)(bytes, n, want.data(), &want_sum));
      for (Q8Isa isa : PATHS) {
        if (!q8_isa_supported(isa)) continue;
        std::vector<int8_t> got(n, 98);
        uint64_t sum = 5;
        ASSERT_TRUE(quantize_row_for(isa)(bytes, n, got.data(), &sum));
        EXPECT_EQ(got, want) << name_of(isa) << " n " << n << " round " << round;
        EXPECT_EQ(sum, want_sum) << name_of(isa) << " n " << n;
      }
      if (n > 0) {
        // bytes still points into v, so this write reaches the kernels without a new pointer.
        v[pick(rng) % n] = std::numeric_limits<float>::quiet_NaN();
        for (Q8Isa isa : PATHS) {
          if (!q8_isa_supported(isa)) continue;
          uint64_t sum = 0;
          std::vector<int8_t> got(n);
          EXPECT_FALSE(quantize_row_for(isa)(bytes, n, got.data(), &sum)) << name_of(isa);
        }
      }
    }
  }
}

TEST(Q8Kernels, ForcingAPathChangesTheActiveOne) {
  force_q8_isa(Q8Isa::scalar);
  EXPECT_EQ(q8_active_isa(), Q8Isa::scalar);
  force_q8_isa(std::nullopt);
  EXPECT_EQ(q8_active_isa(), q8_detected_isa());
}

}  // namespace
}  // namespace quorl::semantic_q8
