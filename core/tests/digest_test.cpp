#include "digest.h"

#include <gtest/gtest.h>

#include <random>

namespace quorl {
namespace {

// Lanes finish at different lengths and are refilled in between; each hash
// must still be its own text's.
TEST(Fnv1a64Each, EqualsHashingEachTextAlone) {
  std::mt19937_64 rng(11);
  std::vector<std::string> owned;
  for (size_t len : {0, 1, 7, 0, 300, 2, 2, 0, 0, 64, 5, 1000, 3, 0, 1, 129}) {
    std::string s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    owned.push_back(s);
  }
  for (size_t n = 0; n <= owned.size(); ++n) {
    std::vector<std::string_view> texts(owned.begin(), owned.begin() + static_cast<ptrdiff_t>(n));
    std::vector<uint64_t> got(n + 1, 42);
    fnv1a64_each(texts, got);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], fnv1a64(texts[i])) << n << " texts, #" << i;
    EXPECT_EQ(got[n], 42u) << "nothing written past the texts";
  }
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bULL);
}

}  // namespace
}  // namespace quorl
