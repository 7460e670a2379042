/*
 * Checks how one Gemini chat document becomes messages, tool events and intake counts, and how a
 * file that cannot be used is reported. The expected rows stand in one table of fixtures, which
 * both the row test and the parse-twice test draw on. The failure tests run the reader with stderr
 * captured, then compare the outcome, the cause, the printed line and the tally's first error. The
 * last test goes through parse_gemini_chat, which takes no tally, and so gets its counts back by
 * flushing the intake statistics.
 */
#include "ingest/gemini/chat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process_capture.h"
#include "ingest/helpers.h"
#include "ingest/parser_cases.h"
#include "json/reader.h"
#include "support/temp_tree.h"

namespace quorl::ingest {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path FIXTURES = stdfs::path(QUORL_TESTDATA) / "gemini";

using testing::expect_tally;
using testing::WantTally;

// A chat's message and tool event as its rows name them; every message is a
// user's turn in project "gemini", its model explicit when there is one, and
// every event a tool call.
struct ChatMessage {
  std::string_view session;
  int64_t ts;
  uint32_t turn;
  std::string text;
  std::string_view model;
  std::string reply;
  // Counts the characters of the whole joined reply, so it is larger than the length of `reply`
  // once that has been cut at the cap.
  uint64_t reply_chars;

  // Implicit, so that a range of ChatMessage can fill a vector of WantMessage directly. The label
  // after the model follows from the model itself: "" gives "unknown", "m1" gives "explicit".
  operator testing::WantMessage() const {
    return {"gemini", session, ts, turn, text, model, model.empty() ? "unknown" : "explicit", reply, reply_chars};
  }
};

struct ChatEvent {
  std::string_view session;
  int64_t ts;
  std::string name;
  std::string input;
  // Characters, not bytes: "ls -la", a blank, a middle dot, a blank and "list" make 13, although
  // the dot takes two bytes in UTF-8.
  uint64_t input_chars;
  std::string output;
  // Both measure the output before it is cut: 1000 two-byte characters give 1000 and 2000, while
  // `output` keeps 800 of them and the mark.
  uint64_t output_chars, output_bytes;
  std::optional<bool> ok;
  // In the rows of tools.json the last number of an id is the call's place in the list, from 0.
  // "call-7" still takes up place 2, so the id after it ends in 3.
  std::string_view call_id;

  operator testing::WantEvent() const {
    return {"tool", name, input, input_chars, output, output_chars, output_bytes, ok, call_id, session, ts};
  }
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The JSON reader's own error text for a fixture, as the note quotes it.
std::string json_error(const stdfs::path& fixture) {
  const std::string text = testing::read_file(fixture);
  json::Parser parser;
  auto doc = parser.parse(text);
  // Not fatal: a fixture that parses after all fails here, and the empty string returned below
  // keeps the caller from asking a good result for its error.
  EXPECT_FALSE(doc) << fixture;
  return doc ? std::string() : doc.error().to_string();
}

constexpr int64_t NEW_YEAR_0800Z = 1735718400000;  // 2025-01-01T08:00:00Z

struct FixtureCase {
  std::string_view file;
  std::vector<ChatMessage> messages;
  std::vector<ChatEvent> events;
  WantTally tally;
};

// In each case `seen` is the sum of the rows, the agent rows and the skipped kinds, with tool
// events left out: skips.json has 1 + 2 + 1 + 1 + 4 + 3 = 12 beside its one event. Counters that a
// case does not name are expected at their defaults. Turns count from 0 within a chat, and a reply
// belongs to the user's turn before it, as "answer" does to "second" in two-users.json.
std::vector<FixtureCase> fixture_cases() {
  const int64_t tools_ts = 1741064767891;  // 2025-03-04T05:06:07.891Z
  return {
      {"reply-join.json",
       {{"s-reply", NEW_YEAR_0800Z, 0, "  fix the build ", "m1", "a b", 3}},
       {},
       {.seen = 4, .rows = 1, .agent_rows = 3}},
      {"two-users.json",
       {{"s-two", 0, 0, "first", "", "", 0}, {"s-two", 0, 1, "second", "m", "answer", 6}},
       {},
       {.seen = 3, .rows = 2, .agent_rows = 1}},
      {"skips.json",
       {{"s-skips", 0, 0, "real", "", "still the first turn's", 22}},
       {{"s-skips", 0, "ls", "", 0, "", 0, 0, std::nullopt, "c0"}},
       {.seen = 12, .rows = 1, .agent_rows = 2, .events = 1, .wrapper = 1, .meta = 1, .non_human = 4,
        .empty_text = 3}},
      // Newer chats hold the human text as parts: their texts, one per line;
      // parts without text add nothing, and a text of no parts is empty.
      {"content-parts.json",
       {{"s-parts", 0, 0, "where were we?", "m2", "in index.js", 11},
        {"s-parts", 0, 1, "fix it\n\nand test", "", "done", 4}},
       {},
       {.seen = 6, .rows = 2, .agent_rows = 2, .wrapper = 1, .empty_text = 1}},
      {"session-abc.json",
       {{"session-abc", 0, 0, "hi", "", "", 0}},
       {{"session-abc", 0, "read_file", "/x", 2, "", 0, 0, std::nullopt, "r1"}},
       {.seen = 2, .rows = 1, .agent_rows = 1, .events = 1}},
      {"tools.json",
       {{"s-tools", 0, 0, "run it", "", "", 0}},
       {{"s-tools", tools_ts, "run_shell_command", "ls -la \u00b7 list", 13, "a\nb", 3, 3, true, "gemini:3:0"},
        {"s-tools", tools_ts, "?", "", 0, "b", 1, 1, false, "gemini:3:1"},
        {"s-tools", tools_ts, "", "\"str\"", 5, "", 0, 0, std::nullopt, "call-7"},
        {"s-tools", tools_ts, "?", "", 0, "", 0, 0, false, "gemini:3:3"},
        {"s-tools", tools_ts, "?", "", 0, "", 0, 0, std::nullopt, "gemini:3:4"},
        {"s-tools", tools_ts, "glob", "[1,2]", 5, "", 0, 0, std::nullopt, "gemini:3:5"}},
       {.seen = 5, .rows = 1, .agent_rows = 2, .events = 6, .meta = 2}},
      {"timestamps.json",
       {{"s-ts", NEW_YEAR_0800Z, 0, "offset", "", "", 0},
        {"s-ts", 0, 1, "not a time", "", "", 0},
        {"s-ts", 0, 2, "a number", "", "", 0}},
       {{"s-ts", NEW_YEAR_0800Z + 123, "?", "", 0, "", 0, 0, std::nullopt, "t"}},
       {.seen = 4, .rows = 3, .agent_rows = 1, .events = 1}},
      {"long-output.json",
       {},
       {{"s-long", 0, "cat", "", 0, repeat("\u00e9", 800) + "\u2026", 1000, 2000, std::nullopt, "l"}},
       {.seen = 1, .agent_rows = 1, .events = 1}},
      {"invalid-utf8.json",
       {{"s-bytes", 0, 0, "caf\ufffd au lait", "", "", 0}},
       {},
       {.seen = 1, .rows = 1}},
      {"surrounding-space.json", {{"s-ws", 0, 0, "spaced", "", "", 0}}, {}, {.seen = 1, .rows = 1}},
      // Documents without a conversation: nothing is counted.
      {"empty-object.json", {}, {}, {}},
      {"empty-messages.json", {}, {}, {}},
  };
}

TEST(GeminiChat, FixturesGiveTheirMessagesEventsAndTallies) {
  // The rows view the names these cases hold.
  const std::vector<FixtureCase> fixtures = fixture_cases();
  // Copying each range converts its elements to the wanted types one by one; `fixtures` must
  // outlive `cases`, whose rows refer back to its strings.
  std::vector<testing::ParserCase> cases;
  for (const FixtureCase& c : fixtures) {
    cases.push_back({FIXTURES / c.file, {c.messages.begin(), c.messages.end()}, {c.events.begin(), c.events.end()},
                     c.tally});
  }
  testing::expect_parser_cases("gemini", FIXTURES, cases, read_gemini_chat);
}

TEST(GeminiChat, ParsingTwiceGivesTheSameRowsAndLeavesTheFixturesAlone) {
  // Taken before the first read, so the comparison at the end covers both reads of each fixture.
  const std::string before = testing::tree_fingerprint(FIXTURES);
  for (const FixtureCase& c : fixture_cases()) {
    // Two tallies, because a shared one would add the counts up and could not show that the second
    // read counted the same as the first.
    IntakeTally first_tally, second_tally;
    ParsedSource first = read_gemini_chat(FIXTURES / c.file, first_tally);
    ParsedSource second = read_gemini_chat(FIXTURES / c.file, second_tally);
    EXPECT_EQ(first.messages, second.messages) << c.file;
    EXPECT_EQ(first.events, second.events) << c.file;
    EXPECT_EQ(first.outcome, second.outcome) << c.file;
    EXPECT_EQ(first_tally.seen.load(), second_tally.seen.load()) << c.file;
  }
  EXPECT_EQ(testing::tree_fingerprint(FIXTURES), before);
}

TEST(GeminiChat, ReplyCharsCountPastTheCap) {
  testing::TempDir dir;
  // Either piece alone fits under the cap; only the joined reply passes it, at 40000 + 1 + 40000 =
  // 80001 characters with the joining blank.
  const std::string piece(40000, 'r');
  const stdfs::path path = dir / "session-cap.json";
  testing::write_file(path, R"({"messages":[{"type":"user","content":"q"},{"type":"gemini","content":")" + piece +
                                R"("},{"type":"gemini","content":")" + piece + R"("}]})");
  IntakeTally tally;
  ParsedSource got = read_gemini_chat(path, tally);
  ASSERT_EQ(got.messages.size(), 1u);
  // The document carries no session id, so the file's name without its extension stands in for it.
  EXPECT_EQ(got.messages[0].session, "session-cap");
  // The first piece and the blank use up 40001 characters, the second piece fills the rest of the
  // cap, and the mark comes on top. This holds only while the cap lies between 40001 and 80001.
  EXPECT_EQ(got.messages[0].reply, piece + " " + std::string(REPLY_TEXT_CAP - 40001, 'r') + "\u2026");
  EXPECT_EQ(got.messages[0].reply_chars, 80001u);
}

TEST(GeminiChat, UnreadableFileIsSkippedWithOneWarning) {
  testing::TempDir dir;
  const stdfs::path missing = dir / "session-gone.json";
  const stdfs::path directory = dir / "session-dir.json";
  testing::make_dirs(directory);
  struct Case {
    stdfs::path path;
    std::string line;  // after "  ! gemini: "
    std::string cause;
    std::string note;  // the read's own error, after the path
  };
  for (const Case& c :
       {Case{missing, "cannot read " + missing.string(), "source does not exist", "source does not exist"},
        Case{directory, "skipping " + directory.string(), "source is a directory, not a file",
             "a directory stands in the source's place"}}) {
    IntakeTally tally;
    ParsedSource got;
    // Descriptor 2 is stderr. The capture returns the printed text, so the parsed source has to
    // leave the lambda by reference.
    std::string err = testing::capture_fd(2, [&] { got = read_gemini_chat(c.path, tally); });
    EXPECT_EQ(got.outcome, ReadOutcome::Skipped) << c.cause;
    EXPECT_TRUE(got.messages.empty() && got.events.empty()) << c.cause;
    EXPECT_EQ(err, "  ! gemini: " + c.line + ": " + c.cause + "\n");
    // Fatal, because the next line dereferences the cause.
    ASSERT_TRUE(got.cause) << c.cause;
    EXPECT_EQ(got.cause->reason, c.cause);
    // A file that cannot be read still counts as one seen, beside its one error. For the directory
    // the note's wording differs from the printed cause, which is why a case holds both.
    expect_tally(tally, {.seen = 1, .errors = 1, .first_error = "cannot read: " + c.path.string() + ": " + c.note},
                 c.cause);
  }
}

// A text that is no chat cannot be used: one noted error, one line naming
// the file and why, and a read that refuses to stand for the file.
TEST(GeminiChat, TextThatIsNoChatIsNamedAndRefused) {
  constexpr std::string_view NOT_A_CHAT = "chat is not a JSON object with an array of messages";
  struct Case {
    std::string_view file;
    std::string reason;
    std::string note;
  };
  // Asked of the JSON reader instead of written out, so these cases check that its text is passed
  // on and do not depend on its wording.
  const std::string empty = json_error(FIXTURES / "empty.json"), trailing = json_error(FIXTURES / "trailing.json"),
                    long_text = json_error(FIXTURES / "not-json-long.json");
  for (const Case& c : std::initializer_list<Case>{
           {"array.json", std::string(NOT_A_CHAT), std::string(NOT_A_CHAT)},
           {"messages-not-array.json", std::string(NOT_A_CHAT), std::string(NOT_A_CHAT)},
           // Not one JSON document: the note quotes the text's head.
           {"empty.json", empty, empty + ": "},
           {"trailing.json", trailing, trailing + ": {\"messages\": []} x"},
           // Byte 80 falls inside a two-byte character: the head stops before it.
           {"not-json-long.json", long_text, long_text + ": " + std::string(79, 'x')},
       }) {
    const stdfs::path path = FIXTURES / c.file;
    IntakeTally tally;
    ParsedSource got;
    const std::string err = testing::capture_fd(2, [&] { got = read_gemini_chat(path, tally); });
    // Invalid, where a file that could not be read at all gives Skipped: here the bytes arrived
    // but are no chat.
    EXPECT_EQ(got.outcome, ReadOutcome::Invalid) << c.file;
    EXPECT_EQ(got.cause, (ReadCause{"source-invalid", c.reason})) << c.file;
    EXPECT_TRUE(got.messages.empty() && got.events.empty()) << c.file;
    // The printed line ends with the reason alone; the quoted head of the text goes only into the
    // tally's note below.
    EXPECT_EQ(err, "  ! gemini: skipping " + path.string() + ": " + c.reason + "\n") << c.file;
    expect_tally(tally, {.seen = 1, .errors = 1, .first_error = c.note}, std::string(c.file));
  }
}

TEST(GeminiChat, RegistersItsFileUnderTheFileStamp) {
  testing::TempDir scratch;
  // The counts are kept across tests in the process, so whatever is pending must be flushed first
  // or the totals below could hold more than this one file.
  ASSERT_TRUE(flush_intake_stats(scratch / "drain.json"));  // tallies of earlier tests

  const stdfs::path path = FIXTURES / "reply-join.json";
  ParsedSource got = parse_gemini_chat(path);
  EXPECT_EQ(got.messages.size(), 1u);
  auto totals = flush_intake_stats(scratch / "intake_stats.json");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->at("gemini"), (AgentIntakeTotals{.files = 1, .seen = 4, .rows = 1, .agent_rows = 3}));
  const std::string written = testing::read_file(scratch / "intake_stats.json");
  // The path is searched for exactly as it stands, so a test data directory whose path needs
  // escaping in JSON, such as one with a quote, would not be found.
  EXPECT_NE(written.find("\"" + path.string() + "\":{\"agent\":\"gemini\",\"key\":\"" + file_stamp(path) + "\""),
            std::string::npos)
      << written;
  // "s:0:0" is the stamp of a file that is not there. Without this check the search above would
  // also succeed if both sides had failed to find the fixture.
  EXPECT_NE(file_stamp(path), "s:0:0");
}

}  // namespace
}  // namespace quorl::ingest
