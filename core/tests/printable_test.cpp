#include "printable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "model.h"
#include "process_capture.h"

namespace quorl {
namespace {

TEST(Printable, EscapesControlAndInvisibleFormatCharacters) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : std::initializer_list<Case>{
           {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
           {"/t/\x1b[31mred", "/t/\\u001b[31mred"},
           {"s\t1\n2\r", "s\\u00091\\u000a2\\u000d"},
           {std::string_view("a\0b", 3), "a\\u0000b"},
           {"\x7f|\xc2\x80|\xc2\x9f|\xc2\xa0", "\\u007f|\\u0080|\\u009f|\xc2\xa0"},  // C1 escaped, NBSP kept
           {"\xc2\xad", "\\u00ad"},
           {"\xe2\x80\xae" "abc", "\\u202eabc"},
           {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x92\xbb", "\xf0\x9f\x91\xa8\\u200d\xf0\x9f\x92\xbb"},
           {"\xe2\x80\xa9|\xe2\x80\xa8|\xe2\x80\xaf", "\\u2029|\\u2028|\xe2\x80\xaf"},
           {"\xe2\x81\xa5|\xe2\x81\xa4", "\xe2\x81\xa5|\\u2064"},  // U+2065 is unassigned
           {"\xef\xbb\xbfhi", "\\ufeffhi"},
           {"\xf3\xa0\x80\x81", "\\ue0001"},
           {"\xf3\xa0\x81\xbf|\xf3\xa0\x82\x80", "\\ue007f|\xf3\xa0\x82\x80"},
           {"\xf0\x9d\x85\xb3", "\\u1d173"},
           {"\xef\xbf\xbd", "\xef\xbf\xbd"},
           {"f\xffo\xe2\x80", "f\xef\xbf\xbdo\xef\xbf\xbd"},
           {"", ""},
       }) {
    EXPECT_EQ(printable(in), want) << in;
    EXPECT_EQ(printable(std::string(in)), want) << in;
  }
}

TEST(Printable, EachKindOfValueBecomesTextFirst) {
  std::string owned = "owned\x1b";
  EXPECT_EQ(printable(std::move(owned)), "owned\\u001b");
  std::string clean = "clean";
  EXPECT_EQ(printable(static_cast<const std::string&>(clean)), "clean");
  EXPECT_EQ(printable("lit\x07"), "lit\\u0007");
  EXPECT_EQ(printable(SharedStr("shared\x7f")), "shared\\u007f");
  EXPECT_EQ(printable(std::filesystem::path("/d/f\xff" "o\x1b")), "/d/f\xef\xbf\xbdo\\u001b");
  EXPECT_EQ(display_path(std::filesystem::path("/d/f\xff" "o\x1b")), "/d/f\xef\xbf\xbdo\x1b");

  Error e = Error("inner\x1b cause").context("outer\nmessage");
  EXPECT_EQ(printable(e), "outer\\u000amessage");
  EXPECT_EQ(printable_os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(printable_sqlite_error(SQLITE_BUSY), "database is locked");
  EXPECT_EQ(printable_json_error("expected value", 3, 14), "expected value at line 3 column 14");
  EXPECT_EQ(printable_json_error("EOF while parsing\t", 0, 9), "EOF while parsing\\u0009");
}

TEST(Printable, FormatCharacterPredicateMatchesTheEscapes) {
  for (char32_t c : {0xADu, 0x600u, 0x180Eu, 0x200Bu, 0x2028u, 0xFEFFu, 0x110BDu, 0xE0001u})
    EXPECT_TRUE(is_invisible_format_char(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : {0x1Bu, 0x7Fu, 0xA0u, 0x202Fu, 0x2065u, 0xFFFDu, 0xE0002u, 0xE0080u})
    EXPECT_FALSE(is_invisible_format_char(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(WarnSourceSkip, WritesOneLineToStandardError) {
  struct Case {
    std::string_view agent;
    std::filesystem::path path;
    std::string reason;
    std::string_view want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"claude", "/t/a.jsonl", "source vanished before stat",
            "  ! claude: skipping /t/a.jsonl: source vanished before stat\n"},
           {"codex", "/t/\x1b[2Jx\xfe.jsonl", "bad\ttab", "  ! codex: skipping /t/\\u001b[2Jx\xef\xbf\xbd.jsonl: bad\\u0009tab\n"},
       }) {
    std::string out;
    std::string err = testing::capture_fd(2, [&] {
      out = testing::capture_fd(1, [&] { warn_source_skip(c.agent, c.path, c.reason); });
    });
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(out, "");
  }
  std::string err = testing::capture_fd(2, [] {
    warn_source_skip("cursor", "/db", Error::os(EACCES).context("cannot open\x1b"));
  });
  EXPECT_EQ(err, "  ! cursor: skipping /db: cannot open\\u001b\n");
}

// While warnings are said once, a source is named once per agent, and not
// again below a directory named already; a sibling whose name merely starts
// the same is another source.
TEST(SourceWarningsOnce, NamesEachSourceOnceAndNothingBelowIt) {
  std::string err = testing::capture_fd(2, [] {
    const SourceWarningsOnce once;
    warn_source_skip("claude", "/h/p", "Permission denied");
    warn_source_skip("claude", "/h/p", "another wording");
    warn_source("claude", "/h/p/a.jsonl", "cannot read /h/p/a.jsonl: Permission denied");
    warn_source_skip("claude", "/h/p/d/b.jsonl", "Permission denied");
    warn_source_skip("claude", "/h/px/c.jsonl", "Permission denied");
    warn_source_skip("codex", "/h/p/a.jsonl", "Permission denied");
  });
  EXPECT_EQ(err,
            "  ! claude: skipping /h/p: Permission denied\n"
            "  ! claude: skipping /h/px/c.jsonl: Permission denied\n"
            "  ! codex: skipping /h/p/a.jsonl: Permission denied\n");
  // Without one, every warning is said.
  err = testing::capture_fd(2, [] {
    warn_source_skip("claude", "/h/p", "x");
    warn_source_skip("claude", "/h/p/a", "y");
  });
  EXPECT_EQ(err, "  ! claude: skipping /h/p: x\n  ! claude: skipping /h/p/a: y\n");
}

}  // namespace
}  // namespace quorl
