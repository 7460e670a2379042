#include "byte_search.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

// Every needle at every place of texts long enough for the vector loop,
// compared with std::string_view::find; near misses (first, second and last
// bytes right, a middle byte wrong) sit in front of the real occurrence.
TEST(ByteSearch, FindsWhatStringFindFinds) {
  for (std::string_view needle : {"\"message\"", "\"cwd\"", "ab", "\"role\":", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    std::string miss(needle);
    if (miss.size() > 3) miss[miss.size() / 2] ^= 1;
    for (size_t len : {size_t{0}, size_t{5}, size_t{31}, size_t{32}, size_t{40}, size_t{100}, size_t{200}}) {
      for (size_t at = 0; at <= len; ++at) {
        std::string hay(len, 'a');
        hay.insert(at, needle);
        if (at > miss.size()) hay.replace(at - miss.size(), miss.size(), miss);
        for (size_t from : {size_t{0}, at, at + 1, hay.size(), hay.size() + 1}) {
          EXPECT_EQ(find_bytes(hay, needle, from), std::string_view(hay).find(needle, from))
              << needle << " in " << hay << " from " << from;
        }
      }
    }
  }
  EXPECT_EQ(find_bytes("abc", ""), 0u);
  EXPECT_EQ(find_bytes("abc", "", 3), 3u);
  EXPECT_EQ(find_bytes("abc", "c"), 2u);
  EXPECT_EQ(find_bytes("", "a"), std::string_view::npos);
}

}  // namespace
}  // namespace quorl
