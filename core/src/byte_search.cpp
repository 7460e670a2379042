/*
 * Substring search that picks its method at run time. On x86-64 processors with AVX2, a needle of
 * two or more bytes goes to a vector scan that proposes starts and confirms each with memcmp;
 * everything else goes to memmem. The helpers return offsets relative to the pointer they are
 * given, and find_bytes adds `from` back.
 */
#include "byte_search.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorl {
namespace {

size_t find_plain(const char* h, size_t n, std::string_view needle) {
  const void* hit = ::memmem(h, n, needle.data(), needle.size());
  return hit ? size_t(static_cast<const char*>(hit) - h) : std::string_view::npos;
}

}  // namespace

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi")
#endif
namespace {

// `needle` holds at least two bytes.
size_t find_avx2(const char* h, size_t n, std::string_view needle) {
  const size_t k = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i second = _mm256_set1_epi8(needle[1]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  size_t i = 0;
  // Each of the 32 candidate starts has the whole needle inside the text.
  for (; n >= k + 31 && i <= n - k - 31; i += 32) {
    // The third load ends at byte i + k + 30, which the loop bound keeps inside the text. With k =
    // 5 and n = 40 only i = 0 runs, and starts 32 to 35 are left to the tail search.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + k - 1));
    const __m256i hit = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second)),
                                         _mm256_cmpeq_epi8(c, last));
    // Bit j stands for start i + j. Bits are taken lowest first, so the first confirmed candidate
    // is the leftmost match.
    for (auto bits = uint32_t(_mm256_movemask_epi8(hit)); bits; bits &= bits - 1) {
      const size_t at = i + size_t(__builtin_ctz(bits));
      if (std::memcmp(h + at, needle.data(), k) == 0) return at;
    }
  }
  // All starts below `i` are ruled out by now, so the tail needs no overlap.
  const size_t rest = find_plain(h + i, n - i, needle);
  return rest == std::string_view::npos ? rest : i + rest;
}

}  // namespace
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

size_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const char* h = hay.data() + from;
  const size_t n = hay.size() - from;
  size_t at;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && needle.size() >= 2)
    at = find_avx2(h, n, needle);
  else
#endif
    at = needle.empty() ? 0 : find_plain(h, n, needle);
  return at == std::string_view::npos ? at : from + at;
}

}  // namespace quorl
