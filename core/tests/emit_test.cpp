/*
 * Checks the JSON lines made from messages and the stream that carries them on stdout, which is
 * off until turn_on and closes once a write has failed. The FormatRowLines tests look at returned
 * strings, the RowStream tests at what reached the file descriptors. Tests that call turn_on run
 * in a child process, which keeps that switch and the redirected descriptors out of the other
 * tests.
 */
#include "emit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "process_capture.h"

namespace quorl::emit {
namespace {

Message msg(std::string text, std::string session = "s1", uint32_t turn = 3, bool side = false) {
  return RawMessage{.agent = "claude",
                    .project = "/w/p",
                    .session = std::move(session),
                    .ts = 42,
                    .turn = turn,
                    .text = std::move(text),
                    .model = "m1",
                    .reply = "ok",
                    .side = side}
      .freeze();
}

// Keys stand in alphabetical order inside a "row" object, and an unset model is written as an
// empty string, not left out. The id is agent, session and turn joined by colons.
TEST(FormatRowLines, WritesKeysInOrderWithTypedValues) {
  Message m = RawMessage{.agent = "claude",
                         .project = "/w/p",
                         .session = "s1",
                         .ts = 42,
                         .turn = 3,
                         .text = "hi",
                         .reply = "yo",
                         .side = true}
                  .freeze();
  // who is the class (a side chain is subagent), not the message's own "user".
  EXPECT_EQ(format_row_lines(std::vector{m}),
            R"({"row":{"agent":"claude","id":"claude:s1:3","model":"","project":"/w/p","reply":"yo",)"
            R"("session":"s1","side":true,"text":"hi","ts":42,"turn":3,"who":"subagent"}})"
            "\n");
  EXPECT_EQ(format_row_lines({}), "");
}

TEST(FormatRowLines, EscapesStringsTheCompactWay) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  // The text with a NUL needs its length of 6 spelled out, or the string would end at "nul". DEL
  // and multi-byte characters pass through as they are; only control bytes below 0x20, quotes and
  // backslashes are escaped.
  for (const auto& c : std::initializer_list<Case>{
           {"\x1b[31mred", R"("\u001b[31mred")"},
           {"a\tb\nc\rd\fe\bf", R"("a\tb\nc\rd\fe\bf")"},
           {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
           {"q\"b\\", R"("q\"b\\")"},
           {"del\x7f \xf0\x9f\x98\x80 \xe2\x80\xae", "\"del\x7f \xf0\x9f\x98\x80 \xe2\x80\xae\""},
       }) {
    std::string line = format_row_lines(std::vector{msg(c.text)});
    std::string want = std::string(R"("text":)") + std::string(c.want) + R"(,"ts":)";
    EXPECT_NE(line.find(want), std::string::npos) << line;
  }
}

TEST(FormatRowLines, WritesOneLinePerMessageInOrder) {
  // The edge cases of the id: a colon in the session is not escaped, a quote is, the largest
  // 32-bit turn stays unsigned, and an empty session leaves two colons side by side.
  std::vector<Message> ms = {msg("a", "x:y", 0), msg("b", "s\"2", 4294967295u, true),
                             msg("continue"), msg("", "", 7)};
  std::string out = format_row_lines(ms);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("id":"claude:x:y:0")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("id":"claude:s\"2:4294967295")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("turn":4294967295,"who":"subagent"}})"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("who":"control")"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(R"("id":"claude::7")"), std::string::npos) << lines[3];
  // The loop above collects only text that ends in a newline, so this catches a tail after the
  // fourth line.
  EXPECT_EQ(out.back(), '\n');
}

TEST(RowStream, WithoutEmitRowsOnlyHumanLinesArePrinted) {
  // The test holds only while nothing in this process has turned the stream on.
  ASSERT_FALSE(on());
  std::string out = testing::capture_fd(1, [] {
    std::vector<Message> ms = {msg("a")};
    rows_only(ms);
    file_done(ms);
    file_done({});
    total(5);
    emit_write("raw\n");
    human_line("indexed 3 messages");
  });
  EXPECT_EQ(out, "indexed 3 messages\n");
}

TEST(RowStream, InterleavesRowsProgressTotalsAndHumanLines) {
  testing::TempDir dir;
  int status = testing::run_in_child([&] {
    testing::redirect_fd(1, dir / "out");
    set_emit_harness_prefixes(std::vector<std::string>{"EVAL:"});
    turn_on();
    // A total of 0 and an empty rows_only print nothing, but file_done writes its progress line
    // even for an empty list, with an empty agent. For a mixed list the progress names the first
    // message's agent, here codex.
    total(0);
    total(2);
    rows_only({});
    rows_only(std::vector{msg("EVAL: go")});
    // The agent is changed after freeze, and the expected id codex:s1:3 shows that the id is built
    // when the row is written.
    Message codex = msg("hi");
    codex.agent = "codex";
    file_done(std::vector{codex, msg("x")});
    file_done({});
    human_line("  claude: 3 files");
  });
  ASSERT_EQ(status, 0);
  std::string row = R"({"row":{"agent":"claude","id":"claude:s1:3","model":"m1","project":"/w/p","reply":"ok",)"
                    R"("session":"s1","side":false,"text":)";
  EXPECT_EQ(testing::read_file(dir / "out"),
            R"({"total":{"files":2}})"
            "\n" +
                row + R"("EVAL: go","ts":42,"turn":3,"who":"harness"}})" + "\n" +
                R"({"row":{"agent":"codex","id":"codex:s1:3","model":"m1","project":"/w/p","reply":"ok",)"
                R"("session":"s1","side":false,"text":"hi","ts":42,"turn":3,"who":"user"}})"
                "\n" +
                row + R"("x","ts":42,"turn":3,"who":"user"}})" + "\n" +
                R"({"progress":{"agent":"codex"}})"
                "\n"
                R"({"progress":{"agent":""}})"
                "\n"
                "  claude: 3 files\n");
}

TEST(RowStream, ClosesForGoodAfterTheReaderWentAway) {
  struct Case {
    const char* perf;  // QUORL_PERF_PHASES, nullptr for unset
    std::string_view want_stderr;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"1", "* [quorl perf] ingest phases: source-check 1ms load-cache 2ms\n"},
           {"true", ""},
           {"1 ", ""},
           {nullptr, ""},
       }) {
    testing::TempDir dir;
    int status = testing::run_in_child([&] {
      // Only the exact value "1" lets the timing line through; unsetting clears a value inherited
      // from the caller's environment.
      if (c.perf)
        setenv("QUORL_PERF_PHASES", c.perf, 1);
      else
        unsetenv("QUORL_PERF_PHASES");
      // With SIGPIPE ignored, writing to a pipe that has no reader fails with EPIPE instead of
      // killing the child. Both spare descriptors are closed so that fd 1 is the pipe's only end
      // left.
      signal(SIGPIPE, SIG_IGN);
      int p[2];
      if (pipe(p) != 0) _exit(3);
      close(p[0]);
      dup2(p[1], 1);
      close(p[1]);
      turn_on();
      rows_only(std::vector{msg("lost")});
      // A failed write closes the stream but leaves on() true, so the two answers must be kept
      // apart.
      if (stream_open() || !on()) _exit(4);
      // Anything attempted from here on would land in this file.
      testing::redirect_fd(1, dir / "out");
      testing::redirect_fd(2, dir / "err");
      rows_only(std::vector{msg("late")});
      file_done({});
      total(3);
      emit_write("raw\n");
      human_line("claude: 3 files");
      human_line("phases: source-check-ish");
      // The one line that still gets out, on stderr and only with the variable set: the
      // surrounding blanks are stripped and "* [quorl perf] ingest " is put in front. The near
      // miss before it, "source-check-ish", is dropped.
      human_line(" \t phases: source-check 1ms load-cache 2ms \n");
    });
    ASSERT_EQ(status, 0) << (c.perf ? c.perf : "unset");
    EXPECT_EQ(testing::read_file(dir / "out"), "") << (c.perf ? c.perf : "unset");
    EXPECT_EQ(testing::read_file(dir / "err"), c.want_stderr) << (c.perf ? c.perf : "unset");
  }
}

}  // namespace
}  // namespace quorl::emit
