/*
 * Checks the JSON lines built from messages and replies, first row by row against literal text and
 * then as whole files. The row tests fix member order, escaping, digests and the rule for which
 * replies get a row. The file tests use the render functions as their reference, so they prove
 * chunking and replacement rather than row content. Both files are written by one job with a
 * separate result for each side, and a failed side must leave its old target and no temporary file
 * behind.
 */
#include "cache/message_rows.h"

#include <gtest/gtest.h>

#include "cache/row_fixture.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using testing::digest16;
using testing::message;
using testing::MessageSpec;
using testing::read_file;
using testing::TempDir;

TEST(ContentDigest, LowSixteenBitsOfFnv1a) {
  for (std::string_view text : {"", "abc", "caf\xc3\xa9", "\n\t\x01", "a long line of text that goes on and on"}) {
    EXPECT_EQ(content_digest(text), digest16(text)) << text;
  }
  // Literal values guard against a mistake shared by content_digest and the test's own digest16.
  // For "abc" the 64-bit FNV-1a hash is e71fa2190541574b, whose last four hex digits are 574b.
  EXPECT_EQ(content_digest(""), "2325");
  EXPECT_EQ(content_digest("abc"), "574b");
}

TEST(MessageRows, MembersInOrderEscapedWithOptionalModel) {
  struct Case {
    const char* name;
    MessageSpec spec;
    std::string want;
  };
  const std::string text = "line\nnext\ttab \x01 \"q\" \\ caf\xc3\xa9 \xf0\x9f\x98\x80";
  const std::string escaped = "line\\nnext\\ttab \\u0001 \\\"q\\\" \\\\ caf\xc3\xa9 \xf0\x9f\x98\x80";
  // The id joins agent, session and turn with colons and does not escape a colon inside the
  // session, so "s:1" gives claude:s:1:4294967295. That turn is the largest 32-bit value and must
  // not come out negative. A model is dropped only when empty; one space counts as a model. The
  // digest is taken over the raw text, not its escaped form.
  for (const Case& c : std::initializer_list<Case>{
           {"escapes, model of spaces written",
            {.session = "s:1", .ts = -5, .turn = 4294967295u, .text = text, .model = " ", .model_source = "explicit"},
            R"({"id":"claude:s:1:4294967295","agent":"claude","project":"/home/u/app","session":"s:1","ts":-5,)"
            R"("turn":4294967295,"text":")" +
                escaped + R"(","content_digest":")" + digest16(text) +
                R"(","who":"user","model":" ","model_source":"explicit"})"},
           {"empty model left out, empty members kept",
            {.agent = "codex", .project = "", .session = "", .text = "", .who = "control", .model_source = ""},
            R"({"id":"codex::0","agent":"codex","project":"","session":"","ts":0,"turn":0,"text":"",)"
            R"("content_digest":"2325","who":"control","model_source":""})"},
       }) {
    std::string row;
    append_message_row(row, message(c.spec));
    EXPECT_EQ(row, c.want) << c.name;
  }
}

// Blankness is judged with Unicode white space, so U+3000 counts as blank too.
TEST(ReplyRows, OnlyForRepliesThatAreNotBlankTruncationFollowsReplyChars) {
  struct Case {
    const char* name;
    MessageSpec spec;
    std::optional<std::string> want;
  };
  const std::string at_limit(64000, 'x');
  // The reply has 10 characters but 11 bytes, because U+00A0 takes two bytes in UTF-8; reply_chars
  // must say 10. The surrounding space stays in both the row and the digest.
  const std::string long_reply = "  padded\u00a0\n";
  // The truncation flag depends on the recorded count and not on the text: 64000 gives false,
  // while the three letters "cut" with a count of 64001 give true.
  for (const Case& c : std::initializer_list<Case>{
           {"empty", {.reply = ""}, std::nullopt},
           {"white space only", {.reply = " \t\n\u3000"}, std::nullopt},
           {"written untrimmed", {.reply = long_reply},
            R"({"id":"claude:s:0","reply":"  padded)" "\u00a0" R"(\n","content_digest":")" +
                digest16(long_reply) + R"(","reply_chars":10,"reply_truncated":false})"},
           {"64000 characters", {.reply = at_limit},
            R"({"id":"claude:s:0","reply":")" + at_limit + R"(","content_digest":")" + digest16(at_limit) +
                R"(","reply_chars":64000,"reply_truncated":false})"},
           {"64001 counted, short text", {.reply = "cut", .reply_chars = 64001},
            R"({"id":"claude:s:0","reply":"cut","content_digest":")" + digest16("cut") +
                R"(","reply_chars":64001,"reply_truncated":true})"},
       }) {
    const Message m = message(c.spec);
    std::string row;
    // The return value tells whether a row was appended, so the row text is compared only when one
    // is expected.
    const bool present = append_reply_row(row, m);
    EXPECT_EQ(present, c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(row, *c.want) << c.name;
    }
    // Rendering keeps one slot per message and leaves it empty when there is no reply row, so
    // positions match the input.
    auto rendered = render_reply_rows(std::span(&m, 1));
    ASSERT_EQ(rendered.size(), 1u);
    EXPECT_EQ(rendered[0], c.want) << c.name;
  }
}

// Two windows and a part of a third, whose last block is not full; the files
// equal the rows rendered at once.
TEST(MessageFiles, ChunkedFilesEqualTheRenderedRows) {
  const uint32_t count = 2 * ROW_WINDOW * ROW_BLOCK + ROW_BLOCK + 257;
  std::vector<Message> messages;
  for (uint32_t i = 0; i < count; ++i) {
    std::string text = "message " + std::to_string(i);
    // Leaving out every third reply makes the replies file shorter than the messages file, so the
    // two cannot share line positions.
    messages.push_back(message({.turn = i, .text = text, .reply = i % 3 == 0 ? "" : "reply " + std::to_string(i)}));
  }
  std::string want_messages, want_replies;
  size_t reply_lines = 0;
  // Rendered rows carry no line end; the file format adds one after each row.
  for (const std::string& row : render_message_rows(messages)) want_messages += row + "\n";
  for (const auto& row : render_reply_rows(messages)) {
    if (row) want_replies += *row + "\n", ++reply_lines;
  }
  // Turns divisible by 3 have no reply, and there are count / 3 of them rounded up. For 7 messages
  // those are 0, 3 and 6: (7 + 2) / 3 = 3, which leaves 4 lines.
  EXPECT_EQ(reply_lines, count - (count + 2) / 3);

  TempDir dir;
  // The directory "deep" does not exist yet, so the job has to create it.
  auto result = write_message_files_job(messages, dir / "deep/messages.jsonl", dir / "deep/replies.jsonl");
  ASSERT_TRUE(result.messages) << result.messages.error().to_string();
  ASSERT_TRUE(result.replies) << result.replies.error().to_string();
  EXPECT_EQ(read_file(dir / "deep/messages.jsonl"), want_messages);
  EXPECT_EQ(read_file(dir / "deep/replies.jsonl"), want_replies);
  EXPECT_EQ(testing::mode_of(dir / "deep/messages.jsonl"), 0600u);
  EXPECT_EQ(testing::names_in(dir / "deep"), (std::vector<std::string>{"messages.jsonl", "replies.jsonl"}));

  // An empty list gives empty files.
  auto none = write_message_files_job({}, dir / "deep/messages.jsonl", dir / "deep/replies.jsonl");
  // The targets still held the rows of the first run, so empty files prove replacement rather than
  // appending.
  ASSERT_TRUE(none.messages && none.replies);
  EXPECT_EQ(read_file(dir / "deep/messages.jsonl"), "");
  EXPECT_EQ(read_file(dir / "deep/replies.jsonl"), "");
}

// A failure on one side leaves that target as it was, removes its temporary
// file and does not stop the other side.
TEST(MessageFiles, AFailedSideLeavesItsTargetAndTheOtherSideFinishes) {
  std::vector<Message> messages;
  // The sizes are chosen for the limit further down: 600 texts of 400 bytes pass 64 KiB, while the
  // reply rows, at most 98 bytes each with their line end, stay below it.
  for (uint32_t i = 0; i < 600; ++i) messages.push_back(message({.turn = i, .text = std::string(400, 'm'), .reply = "r"}));

  // A rename over a non-empty directory fails after the whole file was written.
  TempDir dir;
  testing::write_file(dir / "messages.jsonl/keep", "x");
  auto renamed = write_message_files_job(messages, dir / "messages.jsonl", dir / "replies.jsonl");
  EXPECT_FALSE(renamed.messages);
  ASSERT_TRUE(renamed.replies);
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"messages.jsonl", "replies.jsonl"}));

  // A write refused halfway (the file size limit): the old file stays whole.
  TempDir second;
  testing::write_file(second / "messages.jsonl", "old messages\n");
  testing::write_file(second / "replies.jsonl", "old replies\n");
  MessageFilesResult r;
  {
    // The limit object lives only around the call under test, and r is declared outside the block
    // so that its results can be checked afterwards.
    testing::FileSizeLimit limit(64 * 1024);
    r = write_message_files_job(messages, second / "messages.jsonl", second / "replies.jsonl");
  }
  ASSERT_FALSE(r.messages);
  // The caller must get the errno of the refused write itself, not one left by the clean-up after
  // it.
  EXPECT_EQ(r.messages.error().os_errno(), EFBIG);
  EXPECT_TRUE(r.replies);
  EXPECT_EQ(read_file(second / "messages.jsonl"), "old messages\n");
  EXPECT_NE(read_file(second / "replies.jsonl"), "old replies\n");
  EXPECT_EQ(testing::names_in(second.path()), (std::vector<std::string>{"messages.jsonl", "replies.jsonl"}));
}

}  // namespace
}  // namespace quorl
