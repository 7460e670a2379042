#include "fs/source_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "support/gzip.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::gzip;
using testing::TempDir;
using testing::write_bytes;


TEST(ReadSourceFile, NamesThePathAndKeepsTheKind) {
  TempDir dir;
  write_bytes(dir / "bad.jsonl", "ok \xff\xfe end");
  fs::create_directory(dir / "sub");
  const fs::path odd = dir / "caf\xe9";
  struct Case {
    fs::path path;
    bool ok;
    std::string want;  // text, or the whole error message
    ErrorKind kind = ErrorKind::other;
  };
  const std::string base = dir.path().string();
  for (const Case& c : std::initializer_list<Case>{
           {dir / "bad.jsonl", true, "ok \uFFFD\uFFFD end"},
           {dir / "gone.jsonl", false, base + "/gone.jsonl: source does not exist", ErrorKind::not_found},
           // Something else in a file's place is looked at again before it is named.
           {dir / "sub", false, base + "/sub: a directory stands in the source's place", ErrorKind::invalid_input},
           {odd, false, base + "/caf\uFFFD: source does not exist", ErrorKind::not_found},
       }) {
    SCOPED_TRACE(c.path.string());
    auto got = read_source_file(c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->text(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.want});
    }
  }
}

TEST(ReadGzipSourceFile, ReadsCompressedTranscriptsWithinBothLimits) {
  TempDir dir;
  write_bytes(dir / "s.jsonl.gz", gzip("ok \xff end\n"));
  auto text = read_gzip_source_file(dir / "s.jsonl.gz");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(text->text(), "ok \uFFFD end\n");

  auto missing = read_gzip_source_file(dir / "gone.jsonl.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(missing.error().to_string(), "source does not exist");

  // Sparse, so the size check is all that touches it.
  write_bytes(dir / "big.jsonl.gz", "");
  fs::resize_file(dir / "big.jsonl.gz", GZIP_SOURCE_LIMIT + 1);
  auto big = read_gzip_source_file(dir / "big.jsonl.gz");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "source exceeds 67108864 bytes");
}

// Each live text has a buffer of its own; a dropped text gives its buffer
// back to the thread, and the next read takes it (no fresh allocation), so
// the bytes of one file never show through in another.
TEST(SourceText, LendsOneBufferPerLiveTextAndTakesItBack) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += "{\"n\":" + std::to_string(i) + ",\"t\":\"caf\u00e9\"}\n";
  write_bytes(dir / "big.jsonl", big);
  write_bytes(dir / "small.jsonl", "{\"a\":1}\n");
  write_bytes(dir / "bad.jsonl", "x\xc3(");
  write_bytes(dir / "two.jsonl.gz", gzip("one\n") + gzip("two\n"));

  const char* first_buffer = nullptr;
  {
    auto a = read_source_file(dir / "big.jsonl");
    ASSERT_TRUE(a) << a.error().to_string();
    first_buffer = a->text().data();
    // Read while the first is alive: another buffer, both texts intact.
    auto b = read_source_file(dir / "small.jsonl");
    ASSERT_TRUE(b);
    EXPECT_NE(b->text().data(), first_buffer);
    auto gz = read_gzip_source_file(dir / "two.jsonl.gz");
    ASSERT_TRUE(gz) << gz.error().to_string();
    EXPECT_EQ(gz->text(), "one\ntwo\n");
    EXPECT_TRUE(a->text() == big);
    EXPECT_EQ(b->text(), "{\"a\":1}\n");
  }
  // The largest idle buffer serves a read of unknown size: the first one.
  auto again = read_source_file(dir / "small.jsonl");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text().data(), first_buffer);
  EXPECT_EQ(again->text(), "{\"a\":1}\n");

  // Moved texts keep their bytes while other reads come and go.
  std::vector<SourceText> kept;
  kept.push_back(std::move(*again));
  for (int i = 0; i < 8; ++i) {
    auto more = read_source_file(dir / (i % 2 ? "big.jsonl" : "bad.jsonl"));
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->text() == (i % 2 ? std::string_view(big) : "x\uFFFD(")) << i;
    kept.push_back(std::move(*more));
  }
  EXPECT_EQ(kept.front().text(), "{\"a\":1}\n");
  EXPECT_TRUE(kept.back().text() == big);
  EXPECT_EQ(kept[1].text(), "x\uFFFD(");
}

TEST(ForEachSourceLine, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", {}},
           {"\n", {""}},
           {"a", {"a"}},
           {"a\n", {"a"}},
           {"a\r\n\r\nb", {"a", "", "b"}},
           {"a\rb\r\r\n", {"a\rb\r"}},
           {"x\r", {"x"}},
           {"\n\n{}\n", {"", "", "{}"}},
       }) {
    std::vector<std::string_view> got;
    uint64_t expect_index = 0;
    for_each_source_line(c.text, [&](std::string_view line, uint64_t index) {
      EXPECT_EQ(index, expect_index++);
      got.push_back(line);
    });
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

}  // namespace
}  // namespace quorl
