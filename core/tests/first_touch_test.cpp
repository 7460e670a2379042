#include "first_touch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorl {
namespace {

TEST(FirstTouch, StaysWithinTheRangeAndKeepsElements) {
  // Odd lengths at odd offsets: a touch past either end is a heap overflow
  // the sanitizer reports.
  for (size_t len : {FIRST_TOUCH_MIN_BYTES - 1, FIRST_TOUCH_MIN_BYTES, (size_t{3} << 20) + 17}) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{4095}}) {
      auto block = std::make_unique<char[]>(offset + len);
      touch_pages(block.get() + offset, len);
    }
  }
  std::vector<std::string> v = {"first", std::string(100, 'x'), "last"};
  reserve_touched(v, 200000);
  EXPECT_GE(v.capacity(), 200000u);
  EXPECT_EQ(v, (std::vector<std::string>{"first", std::string(100, 'x'), "last"}));
}

}  // namespace
}  // namespace quorl
