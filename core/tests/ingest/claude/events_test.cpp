#include "ingest/claude/events.h"

#include <gtest/gtest.h>

#include <string>

#include "ingest/helpers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text.h"

namespace quorl::ingest {
namespace {

// A string result is measured and previewed without being decoded whole: it
// must give what the decoded text gives, on either side of the preview limit
// and with escapes and characters of every length straddling the cut.
TEST(ClaudeContentText, StringResultsPreviewAsTheirDecodedText) {
  for (std::string_view unit : {"a", "\n", "\u00e9", "\u20ac", "\U0001F600", "\"", "\\", "a\tb"}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{799}, size_t{800}, size_t{801}, size_t{1500}}) {
      std::string text;
      for (size_t i = 0; i < n; ++i) text += i % 3 == 0 ? std::string_view("x") : unit;
      std::string literal;
      json::append_string(literal, text);
      json::Parser parser;
      auto v = parser.parse(literal);
      ASSERT_TRUE(v) << literal;
      const ClaudeContentText got = claude_content_text(*v);
      EXPECT_EQ(got.output, truncate_chars(text, PREVIEW_CHARS)) << unit << " x" << n;
      EXPECT_EQ(got.chars, char_count(text)) << unit << " x" << n;
      EXPECT_EQ(got.bytes, text.size()) << unit << " x" << n;
    }
  }
}

}  // namespace
}  // namespace quorl::ingest
