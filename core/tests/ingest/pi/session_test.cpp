#include "ingest/pi/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/source_text.h"
#include "ingest/parser_cases.h"
#include "process_capture.h"
#include "support/gzip.h"
#include "support/temp_tree.h"

namespace quorl::ingest::pi {
namespace {

namespace fs = std::filesystem;
using ingest_cache::ParsedRead;

using testing::ParserCase;
using testing::WantEvent;
using testing::WantMessage;
using testing::WantTally;

const fs::path FIXTURES = fs::path(QUORL_TESTDATA) / "pi";
const fs::path WORK = FIXTURES / "--home-me-work--";

constexpr int64_t T0 = 1740823200000;  // 2025-03-01T10:00:00Z

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

ParsedRead parse(const fs::path& path, IntakeTally& tally, const std::optional<std::string>& root_chat = {}) {
  ParsedRead got;
  testing::capture_fd(2, [&] { got = parse_pi_session(path, root_chat, tally); });
  return got;
}

std::vector<ParserCase> fixtures() {
  const std::string e800 = repeat("\u00e9", 800) + "\u2026";
  const std::string truncated_line =
      R"({"type":"message","id":"e10","parentId":"e9","message":{"role":"user","content":)";
  // The kept branch of branch.jsonl, plain and gzipped alike.
  const std::vector<WantMessage> branch_messages = {
      {"/srv/app", "s-br", T0, 0, "root question", "m-2", "explicit", "Kept reply.", 11}};
  const std::vector<WantEvent> branch_events = {
      {"tool", "read", "b.txt", 5, "kept output", 11, 11, true, "call-x", "s-br", T0 + 2000}};
  const WantTally branch_tally{.seen = 9, .rows = 1, .agent_rows = 1, .events = 1, .non_human = 1, .unreferenced = 6};
  return {
      // Replies, models, message times and every skip of a linear session.
      {WORK / "linear.jsonl",
       {{"/home/me/work", "s-lin", T0 + 1000, 0, "first question", "m-1", "explicit", "Answer one. And more.", 21},
        {"/home/me/work", "s-lin", T0 + 65000, 1, "part one\npart \"two\"", "m-2", "explicit", "Second answer.", 14},
        {"/home/me/work", "s-lin", 0, 2, "third", "m-2", "explicit", "", 0}},
       {},
       {.seen = 14,
        .rows = 3,
        .agent_rows = 3,
        .wrapper = 1,
        .meta = 3,
        .non_human = 2,
        .empty_text = 1,
        .errors = 1,
        .first_error = "EOF while parsing a string at line 1 column 162: " + truncated_line}},
      // Only the branch that ends at the last entry counts; the session
      // header off it still names the session and the project.
      {WORK / "branch.jsonl", branch_messages, branch_events, branch_tally},
      {WORK / "branch.jsonl.gz", branch_messages, branch_events, branch_tally},
      // A parentId cycle ends at the first repeated entry; of two entries
      // with one id the later is the one links reach.
      {WORK / "cycle.jsonl",
       {{"home/me/work", "cycle", T0, 0, "in a loop", "", "unknown", "looping", 7},
        {"home/me/work", "cycle", T0 + 5000, 1, "loop again", "", "unknown", "", 0}},
       {},
       {.seen = 4, .rows = 2, .agent_rows = 1, .unreferenced = 1}},
      // No ids: every entry in file order. Model changes, an orphan reply, a
      // recap that takes a reply, and a shell command with a generated id.
      {WORK / "no-ids.jsonl",
       {{"home/me/work", "no-ids", T0, 0, "one", "m-a", "explicit", "", 0},
        {"home/me/work", "no-ids", 0, 1, "two", "m-a", "explicit", "", 0},
        {"home/me/work", "no-ids", 0, 2, "three", "m-c", "explicit", "reply three", 11},
        {"home/me/work", "no-ids", T0 + 3600000, 3, "Summary of the talk.", "m-c", "recap", "after recap", 11, false,
         "", "recap"}},
       {{"tool", "bash", "ls -la", 6, "total 0", 7, 7, true, "pi:bash:13", "no-ids", 0}},
       {.seen = 14, .rows = 4, .agent_rows = 4, .events = 1, .meta = 4, .non_human = 1, .empty_text = 1}},
      // Tool calls matched to results written after them, generated and
      // blank ids, previews, and every exit verdict of shell commands.
      {WORK / "tools.jsonl",
       {{"home/me/work", "s-tools", T0, 0, "use tools", "m-1", "explicit", "Calling. Done.", 14}},
       {{"tool", "bash", "make test", 9, "FAIL", 4, 4, false, "c1", "s-tools", T0 + 1000},
        {"tool", "read", "x.txt", 5, "file body", 9, 9, std::nullopt, "pi:2:3", "s-tools", T0 + 1000},
        {"tool", "?", R"([1,"a"])", 7, "", 0, 0, std::nullopt, "pi:2:4", "s-tools", T0 + 1000},
        {"tool", "", "", 0, "", 0, 0, std::nullopt, "c5", "s-tools", T0 + 1000},
        {"tool", "grep", "x", 1, e800, 1000, 2000, true, "c6", "s-tools", T0 + 1000},
        {"tool", "bash", "rm -rf build", 12, "done", 4, 4, false, "b1", "s-tools", T0 + 9000},
        {"tool", "bash", "false", 5, "", 0, 0, false, "", "s-tools", 0},
        {"tool", "bash", "", 0, "", 0, 0, std::nullopt, "b3", "s-tools", 0},
        {"tool", "bash", "sleep 9", 7, "big", 3, 3, std::nullopt, "b4", "s-tools", 0},
        {"tool", "bash", "top", 3, "", 0, 0, std::nullopt, "b5", "s-tools", 0},
        {"tool", "bash", "echo hi", 7, "hi\n", 3, 3, true, "b6", "s-tools", 0}},
       {.seen = 14, .rows = 1, .agent_rows = 8, .events = 11, .meta = 1, .non_human = 4}},
  };
}

TEST(PiSession, FixturesGiveTheirMessagesEventsAndTallies) {
  const std::vector<ParserCase> cases = fixtures();
  testing::expect_parser_cases("pi", FIXTURES, cases, [](const fs::path& path, IntakeTally& tally) {
    return parse(path, tally);
  });
}

// A nested session's messages are side messages of the root chat; its
// events stay in its own session.
TEST(PiSession, RootChatHintMakesSideMessages) {
  IntakeTally tally;
  ParsedRead got = parse(WORK / "branch.jsonl", tally, std::string("root-7"));
  testing::expect_messages(
      got.messages, {{"/srv/app", "s-br", T0, 0, "root question", "m-2", "explicit", "Kept reply.", 11, true, "root-7"}},
      "pi", "nested");
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].session, "s-br");
}

void expect_skipped(const fs::path& path, const std::string& error) {
  SCOPED_TRACE(path.string());
  IntakeTally tally;
  ParsedRead got;
  const std::string err = testing::capture_fd(2, [&] { got = parse_pi_session(path, std::nullopt, tally); });
  EXPECT_EQ(got.outcome, ReadOutcome::Skipped);
  EXPECT_TRUE(got.messages.empty());
  EXPECT_TRUE(got.events.empty());
  // The line names the path once; the note keeps the error as it is.
  const std::string named = path.string() + ": ";
  const std::string cause = error.starts_with(named) ? error.substr(named.size()) : error;
  EXPECT_EQ(err, "  ! pi: cannot read " + path.string() + ": " + cause + "\n");
  ASSERT_TRUE(got.cause);
  EXPECT_EQ(got.cause->reason, cause);
  testing::expect_tally(tally, {.seen = 1, .errors = 1, .first_error = "cannot read: " + error}, path.string());
}

TEST(PiSession, UnreadableFilesAreSkippedWithOneLineAndANote) {
  testing::TempDir dir;
  testing::write_bytes(dir / "plain.jsonl.gz", "{\"type\":\"session\"}\n");
  // Sparse: only the size is ever looked at.
  testing::write_bytes(dir / "big.jsonl.gz", "");
  fs::resize_file(dir / "big.jsonl.gz", GZIP_SOURCE_LIMIT + 1);
  expect_skipped(dir / "plain.jsonl.gz", "incorrect header check");
  expect_skipped(dir / "big.jsonl.gz", "source exceeds 67108864 bytes");
  expect_skipped(dir / "gone.jsonl", (dir / "gone.jsonl").string() + ": source does not exist");
  expect_skipped(dir / "gone.jsonl.gz", "source does not exist");
}

// Inflates 256 MiB: a second or so on an idle machine.
TEST(PiSession, ASessionThatInflatesBeyondTheCapIsSkipped) {
  testing::TempDir dir;
  // Members of 1 MiB each, one more than the decompressed limit holds.
  const std::string member = testing::gzip(std::string(1 << 20, ' '));
  std::string bytes;
  for (uint64_t i = 0; i <= GZIP_DECOMPRESSED_LIMIT >> 20; ++i) bytes += member;
  testing::write_bytes(dir / "over.jsonl.gz", bytes);
  expect_skipped(dir / "over.jsonl.gz", "decompressed source exceeds 268435456 bytes");
}

// Without a session header the file's name and directory stand in.
TEST(PiSession, IdentityFallsBackToTheFileAndItsDirectory) {
  testing::TempDir dir;
  const std::string line = R"({"type":"message","message":{"role":"user","content":"hi"}})"
                           "\n";
  struct Case {
    std::string rel, session, project;
  };
  for (const Case& c : std::vector<Case>{
           {"--home-me-work--/x.jsonl", "x", "home/me/work"},
           {"--home-me-work--/x.jsonl.gz", "x.jsonl", "home/me/work"},
           {"---/y.jsonl", "y", "pi"},
       }) {
    SCOPED_TRACE(c.rel);
    const fs::path path = dir / c.rel;
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, c.rel.ends_with(".gz") ? testing::gzip(line) : line);
    IntakeTally tally;
    ParsedRead got = parse(path, tally);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].session, c.session);
    EXPECT_EQ(got.messages[0].project, c.project);
  }
}

TEST(PiSession, ContentText) {
  json::Parser parser;
  struct Case {
    std::string json, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"("plain \"quoted\"")", "plain \"quoted\""},
           {R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"toolCall"},"x",{"type":"text","text":"b\u00e9"}])",
            "a\nb\u00e9"},
           {R"([{"type":"text","text":5},{"text":"no type"}])", ""},
           {R"({"type":"text","text":"object"})", ""},
           {"null", ""},
       }) {
    auto doc = parser.parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(pi_content_text(*doc), c.want) << c.json;
  }
  EXPECT_EQ(pi_content_text(std::nullopt), "");
}

}  // namespace
}  // namespace quorl::ingest::pi
