#include "utf8_validate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace quorl {
namespace {

std::vector<Utf8Kernel> vector_kernels() {
  std::vector<Utf8Kernel> out;
  if (utf8_kernel_available(Utf8Kernel::avx2)) out.push_back(Utf8Kernel::avx2);
  return out;
}

std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// Every sequence of up to four bytes drawn from the bytes where the rules of
// table 3-7 change, placed where the vector kernels split their input: at the
// start, across the 32- and 64-byte block edges, and cut off by the end of the
// text. Each kernel must judge each text as the scalar reference does.
TEST(Utf8Kernels, AgreeWithTheScalarReferenceAcrossBlockEdges) {
  const auto kernels = vector_kernels();
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel on this processor";
  constexpr unsigned char EDGES[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                     0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  constexpr size_t N = std::size(EDGES);
  struct Place {
    size_t before, after;
  };
  constexpr Place PLACES[] = {{0, 70}, {30, 40}, {62, 70}, {61, 0}, {126, 0}, {3, 0}};
  size_t valid = 0, checked = 0;
  std::string text;
  for (size_t len = 1; len <= 4; ++len) {
    size_t total = 1;
    for (size_t k = 0; k < len; ++k) total *= N;
    for (size_t code = 0; code < total; ++code) {
      std::string seq;
      for (size_t k = 0, c = code; k < len; ++k, c /= N) seq += static_cast<char>(EDGES[c % N]);
      for (const Place& at : PLACES) {
        text.assign(at.before, 'a');
        text += seq;
        text.append(at.after, 'b');
        const bool want = is_valid_utf8_with(Utf8Kernel::scalar, text);
        valid += want;
        ++checked;
        for (Utf8Kernel k : kernels) {
          ASSERT_EQ(is_valid_utf8_with(k, text), want)
              << "kernel " << int(k) << ", sequence " << hex(seq) << "after " << at.before << " bytes";
        }
      }
    }
  }
  // Both outcomes occur by the thousand, so neither answer passes by default.
  EXPECT_GT(valid, 10'000u);
  EXPECT_GT(checked - valid, 10'000u);
}

// Long texts like transcripts: mostly ASCII with multi-byte characters of
// every length, corrupted at one place or cut anywhere.
TEST(Utf8Kernels, AgreeWithTheScalarReferenceOnLongTexts) {
  const auto kernels = vector_kernels();
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel on this processor";
  uint64_t s = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  constexpr std::string_view PIECES[] = {"plain words ", "\t{\"k\":1}\n", "caf\u00e9 ", "\u2014", "\u2514\u2500",
                                         "\U0001F600", "\u00a0", "\uFFFD", "\U0010FFFF"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t want_len = next() % 700;
    while (text.size() < want_len) text += PIECES[next() % std::size(PIECES)];
    ASSERT_TRUE(is_valid_utf8_with(Utf8Kernel::scalar, text));
    std::string bad = text;
    if (!bad.empty()) bad[next() % bad.size()] = static_cast<char>(next() & 0xFF);
    const std::string cut = text.substr(0, text.empty() ? 0 : next() % text.size());
    for (const std::string* t : std::initializer_list<const std::string*>{&text, &bad, &cut}) {
      const bool want = is_valid_utf8_with(Utf8Kernel::scalar, *t);
      for (Utf8Kernel k : kernels) ASSERT_EQ(is_valid_utf8_with(k, *t), want) << hex(*t);
    }
  }
}

// is_valid_utf8 hands long texts to the fastest kernel: its answer is the
// reference's on both sides of that length.
TEST(Utf8Kernels, IsValidUtf8AnswersAlikeForShortAndLongTexts) {
  for (size_t len : {0, 1, 63, 64, 65, 200}) {
    for (std::string_view bad : {"", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"}) {
      std::string text(len, 'x');
      text += bad;
      EXPECT_EQ(is_valid_utf8(text), bad.empty()) << len << " " << hex(bad);
      text.insert(0, bad);
      EXPECT_EQ(is_valid_utf8(text), bad.empty()) << len << " " << hex(bad);
    }
  }
}

}  // namespace
}  // namespace quorl
