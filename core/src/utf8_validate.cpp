#include "utf8_validate.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorl {
namespace {

bool valid_scalar(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Transcripts are mostly ASCII: skip it eight bytes at a time, straight
    // to the first byte with its high bit set.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t high = w & 0x8080808080808080ull;
      if (high) {
        i += static_cast<size_t>(std::countr_zero(high)) >> 3;
        break;
      }
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) break;
    // A well-formed sequence per Unicode table 3-7.
    const unsigned char b0 = p[i];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

#if defined(__x86_64__)
// Everything up to the matching pop is compiled for AVX2; it only runs after
// the processor said it has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace {

// Error classes of a byte and the one before it. A pair is ill-formed when a
// class is set in all three lookups: the previous byte's high nibble, its low
// nibble and the current byte's high nibble.
constexpr uint8_t TOO_SHORT = 1 << 0;       // a lead not followed by a continuation
constexpr uint8_t TOO_LONG = 1 << 1;        // ASCII followed by a continuation
constexpr uint8_t OVERLONG_3 = 1 << 2;      // E0 80..9F
constexpr uint8_t TOO_LARGE = 1 << 3;       // F4 90..BF, F5..FF 90..BF
constexpr uint8_t SURROGATE = 1 << 4;       // ED A0..BF
constexpr uint8_t OVERLONG_2 = 1 << 5;      // C0, C1
constexpr uint8_t TOO_LARGE_1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t OVERLONG_4 = 1 << 6;      // F0 80..8F
// Two continuations in a row: well-formed only as the third or fourth byte of
// a sequence, which is checked apart from the lookups.
constexpr uint8_t TWO_CONTS = 1 << 7;
constexpr uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

inline __m256i table(const uint8_t (&t)[16]) {
  const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(lane);
}

constexpr uint8_t BYTE_1_HIGH[16] = {
    TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,  // 0xxx ASCII
    TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,                                      // 10xx continuation
    TOO_SHORT | OVERLONG_2,                                                          // 1100
    TOO_SHORT,                                                                       // 1101
    TOO_SHORT | OVERLONG_3 | SURROGATE,                                              // 1110
    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4,                             // 1111
};
constexpr uint8_t BYTE_1_LOW[16] = {
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,  // xxxx0000
    CARRY | OVERLONG_2,                            // xxxx0001
    CARRY,
    CARRY,
    CARRY | TOO_LARGE,  // xxxx0100
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,  // xxxx1101
    CARRY | TOO_LARGE | TOO_LARGE_1000,
    CARRY | TOO_LARGE | TOO_LARGE_1000,
};
constexpr uint8_t BYTE_2_HIGH[16] = {
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,  // 0xxx ASCII
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,           // 1000
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,                            // 1001
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,                             // 101x
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,  // 11xx lead
};

// The block `cur` shifted back by N bytes, the gap filled from the end of
// `before` (the block in front of it).
template <int N>
inline __m256i prev(__m256i cur, __m256i before) {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(before, cur, 0x21), 16 - N);
}

struct Avx2Validator {
  // Written out: an implicit constructor would be compiled without AVX2.
  Avx2Validator()
      : t1h(table(BYTE_1_HIGH)),
        t1l(table(BYTE_1_LOW)),
        t2h(table(BYTE_2_HIGH)),
        nibble(_mm256_set1_epi8(0x0F)),
        error(_mm256_setzero_si256()),
        before(_mm256_setzero_si256()),
        incomplete(_mm256_setzero_si256()) {}

  __m256i t1h, t1l, t2h, nibble;
  __m256i error;
  __m256i before;
  // Non-zero where the last block ends inside a sequence.
  __m256i incomplete;

  void block(__m256i in) {
    const __m256i p1 = prev<1>(in, before);
    const __m256i b1h = _mm256_shuffle_epi8(t1h, _mm256_and_si256(_mm256_srli_epi16(p1, 4), nibble));
    const __m256i b1l = _mm256_shuffle_epi8(t1l, _mm256_and_si256(p1, nibble));
    const __m256i b2h = _mm256_shuffle_epi8(t2h, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    // Where the byte two back is a lead of three or four bytes, or the one
    // three back a lead of four, this byte must continue it.
    const __m256i third = _mm256_subs_epu8(prev<2>(in, before), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev<3>(in, before), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must23, special));
    // A lead among the last three bytes that needs more bytes than remain.
    const __m256i max = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                         static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    incomplete = _mm256_subs_epu8(in, max);
    before = in;
  }

  // Two blocks; ASCII ones only need the previous block to have ended whole.
  void pair(const unsigned char* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      error = _mm256_or_si256(error, incomplete);
      incomplete = _mm256_setzero_si256();
      before = b;
      return;
    }
    block(a);
    block(b);
  }
};

bool valid_avx2(const unsigned char* p, size_t n) {
  Avx2Validator v;
  size_t i = 0;
  for (; n - i >= 64; i += 64) v.pair(p + i);
  if (i < n) {
    // The rest padded with NUL, which is ASCII: a sequence cut by the end of
    // the text meets it and fails like any other short sequence.
    alignas(32) unsigned char tail[64] = {};
    std::memcpy(tail, p + i, n - i);
    v.pair(tail);
  }
  const __m256i error = _mm256_or_si256(v.error, v.incomplete);
  return _mm256_testz_si256(error, error);
}

}  // namespace
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

bool utf8_kernel_available(Utf8Kernel kernel) {
  switch (kernel) {
    case Utf8Kernel::scalar: return true;
    case Utf8Kernel::avx2:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

Utf8Kernel fastest_utf8_kernel() {
  static const Utf8Kernel best =
      utf8_kernel_available(Utf8Kernel::avx2) ? Utf8Kernel::avx2 : Utf8Kernel::scalar;
  return best;
}

bool is_valid_utf8_with(Utf8Kernel kernel, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  switch (kernel) {
    case Utf8Kernel::scalar: return valid_scalar(p, s.size());
    case Utf8Kernel::avx2:
#if defined(__x86_64__)
      return valid_avx2(p, s.size());
#else
      break;
#endif
  }
  return valid_scalar(p, s.size());
}

}  // namespace quorl
