/*
 * Checks how a Claude session file, one JSON object per line, turns into messages, tool events and
 * a tally of what became of its lines. The first test runs a table of stored fixtures through a
 * shared checker; the later ones take a fixture or write lines to a temporary directory, parse
 * them, and compare the returned ParsedSource with the IntakeTally that the parser filled on the
 * way. A tally adds up over the lines it is given, so each parse gets a fresh one. Where a warning
 * is part of the result, file descriptor 2 is captured around the call.
 */
#include "ingest/claude/transcript.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "ingest/claude/identity.h"
#include "ingest/parser_cases.h"
#include "support/scoped_env.h"
#include "process_capture.h"

namespace quorl::ingest {
namespace {

namespace stdfs = std::filesystem;

// The folder names matter as much as the contents: several cases expect the label
// "-home-alice-app", which is the folder directly below "projects", even for a file lying deeper
// in "s-dir/subagents".
const stdfs::path FIXTURES = stdfs::path(QUORL_TESTDATA) / "claude";
const stdfs::path APP = FIXTURES / "projects" / "-home-alice-app";

using testing::expect_tally;
using testing::ParserCase;
using testing::WantEvent;
using testing::WantMessage;

// Appends whole copies of the string, so a multi-byte character is never split: n counts copies,
// not bytes, and 800 copies of a two-byte character take 1600 bytes. Zero copies give an empty
// string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// In milliseconds, so T0 + 5250 in the table is 5.25 seconds later. Cases that expect 0 have no
// usable time.
constexpr int64_t T0 = 1740823200000;  // 2025-03-01T10:00:00Z

// Each case holds a file, its messages, its events and its tally. Apart from events, which counts
// tool calls and not lines, the counters split seen between them: for skips.jsonl 1 + 1 + 2 + 4 +
// 6 + 3 = 17. A new case should add up the same way.
std::vector<ParserCase> fixtures() {
  // The cut form of a long tool output: 800 characters and an ellipsis. The event that expects it
  // also expects the lengths 1000 and 2000, which are the characters and bytes of the uncut output
  // at two bytes each, so the lengths are taken before the cut.
  const std::string e800 = repeat("\u00e9", 800) + "\u2026";
  // Lengths of text count characters, not bytes: "make test · Run tests" is 21 although its dot
  // takes two bytes. Replies from several pieces are joined by one space that counts too, so
  // "Running. Done." is 8 + 1 + 5 = 14. An error note ends with the first 80 bytes of its line,
  // which is why the duplicate-key note stops inside "sessionId".
  return {
      {APP / "plain-turn.jsonl",
       {{"work", "s-plain", T0, 0, "hi there", "m-2", "explicit", "Hello \nworld Second part.", 25},
        {"work", "plain-turn", 0, 1, "first\nsecond", "", "unknown", "", 0}},
       {},
       {.seen = 8, .rows = 2, .agent_rows = 3, .non_message = 3}},
      {APP / "tool-use.jsonl",
       {{"work", "s-tool", T0, 0, "run the tests", "m-1", "explicit", "Running. Done.", 14}},
       {{"tool", "Bash", "make test \u00b7 Run tests", 21, "ok", 2, 2, true, "toolu_1", "s-tool", T0 + 5250},
        {"subagent_start", "Task", "Look around \u00b7 explore", 21, "a\nb", 3, 3, false, "toolu_2", "s-tool", T0 + 5250},
        {"tool", "Grep", "src lib \u00b7 TODO", 14, e800, 1000, 2000, true, "toolu_3", "s-tool", T0 + 5250},
        {"tool", "Read", "/home/alice/lib/x.rs", 20, "", 0, 0, std::nullopt, "claude:tool-use:1:4", "s-tool",
         T0 + 5250},
        {"subagent_start", "Agent", "", 0, "", 0, 0, std::nullopt, "claude:tool-use:1:5", "s-tool", T0 + 5250},
        {"tool", "?", R"({"a":[true,null,1.5],"b":1})", 27, "", 0, 0, true, "toolu_6", "s-tool", T0 + 5250}},
       {.seen = 6, .rows = 1, .agent_rows = 2, .events = 6, .meta = 1, .empty_text = 2}},
      {APP / "sidechain.jsonl",
       {{"work", "s-side", T0 + 2000, 0, "what changed?", "m-1", "explicit", "Nothing.", 8}},
       {},
       {.seen = 4, .rows = 1, .agent_rows = 1, .sidechain = 2}},
      {APP / "s-dir" / "subagents" / "agent-a1.jsonl",
       {{"-home-alice-app", "agent-a1", T0, 0, "Find the config loader", "m-sub", "explicit", "It is lib/config.ex.",
         20, true, "s-main"}},
       {{"tool", "Glob", "**/config*", 10, "lib/config.ex", 13, 13, true, "toolu_s1", "agent-a1", T0 + 1000}},
       {.seen = 5, .rows = 1, .agent_rows = 2, .events = 1, .non_message = 1, .empty_text = 1}},
      {APP / "compact-summary.jsonl",
       {{"work", "s-compact", T0, 0, "start", "", "unknown", "", 0},
        {"work", "s-compact", T0 + 3601000, 1, "This session is being continued from a previous conversation.", "",
         "recap", "", 0, false, "", "recap"},
        {"work", "s-compact", T0 + 3602000, 2, "go on", "", "unknown", "", 0}},
       {},
       {.seen = 4, .rows = 3, .non_message = 1}},
      {APP / "meta-line.jsonl",
       {{"work", "s-meta", T0 + 1000, 0, "a real question", "", "unknown", "", 0}},
       {},
       {.seen = 3, .rows = 1, .meta = 2}},
      {APP / "skips.jsonl",
       {{"work", "s-skip", 0, 0, "no user type at all", "", "unknown", "", 0}},
       {},
       {.seen = 17,
        .rows = 1,
        .agent_rows = 1,
        .wrapper = 2,
        .non_message = 4,
        .non_human = 6,
        .empty_text = 3}},
      {APP / "duplicate-key.jsonl",
       {{"-home-alice-app", "s-dup", 0, 0, "kept", "", "unknown", "", 0},
        {"-home-alice-app", "s-dup", 0, 1, "wins", "", "unknown", "", 0}},
       {},
       {.seen = 4,
        .rows = 2,
        .errors = 2,
        .first_error = "duplicate field `type` at line 1 column 63: "
                       R"({"type":"user","message":{"role":"user","content":"one"},"type":"user","sessionI)"}},
      {APP / "trailing-chars.jsonl",
       {{"-home-alice-app", "s-trail", 0, 0, "fine", "", "unknown", "", 0}},
       {},
       {.seen = 4,
        .rows = 1,
        .errors = 3,
        .first_error = "trailing characters at line 1 column 80: "
                       R"({"type":"user","message":{"role":"user","content":"hi"},"sessionId":"s-trail"} x)"}},
      {APP / "invalid-utf8.jsonl",
       {{"-home-alice-app", "s-utf8", 0, 0, "caf\u00e9 and caf\ufffd\ufffd", "m-1", "explicit", "ok \ufffd", 4}},
       {},
       {.seen = 2, .rows = 1, .agent_rows = 1}},
  };
}

TEST(ParseClaudeTranscript, FixturesGiveTheirMessagesEventsAndTallies) {
  // Labels are taken below the home.
  testing::ScopedEnv home("QUORL_HOME", "/home/alice");
  testing::expect_parser_cases("claude", FIXTURES, fixtures(), parse_claude_transcript);
}

TEST(ParseClaudeTranscript, ErrorNotesCutTheLineAtACharacterBoundary) {
  IntakeTally tally;
  // The second line of the fixture is broken and has a two-byte character
  // across its 80th byte; only the first error is kept, so read it alone.
  testing::TempDir dir;
  std::string text = testing::read_file(APP / "trailing-chars.jsonl");
  // Takes the text between the first and second newline, without either, so that the expected note
  // can be built from the very bytes that are parsed.
  size_t start = text.find('\n') + 1;
  std::string second = text.substr(start, text.find('\n', start) - start);
  testing::write_bytes(dir / "t.jsonl", second + "\n");
  parse_claude_transcript(dir / "t.jsonl", tally);
  // Stops the test here when there is no error, since the next line dereferences the optional.
  ASSERT_TRUE(tally.first_error());
  const std::string note = *tally.first_error();
  EXPECT_TRUE(note.starts_with("EOF while parsing an object at line 1 column ")) << note;
  // A cut at 80 bytes would keep the first half of the two-byte character that starts at byte 80,
  // so the whole character goes and 79 bytes remain.
  EXPECT_TRUE(note.ends_with(": " + second.substr(0, 79))) << note;
  EXPECT_EQ(tally.errors.load(), 1u);
}

TEST(ParseClaudeTranscript, CrlfLinesReadLikeLfLines) {
  testing::TempDir dir;
  // The copy keeps the same project folder name as the fixture, because labels can come from the
  // path; under another name the messages could differ for reasons that have nothing to do with
  // line ends.
  const stdfs::path project = dir / "projects" / "-home-alice-app";
  stdfs::create_directories(project);
  for (const char* name : {"plain-turn.jsonl", "tool-use.jsonl", "skips.jsonl"}) {
    std::string lf = testing::read_file(APP / name);
    std::string crlf;
    for (char c : lf) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    testing::write_bytes(project / name, crlf);
    IntakeTally lf_tally, crlf_tally;
    ParsedSource a = parse_claude_transcript(APP / name, lf_tally);
    ParsedSource b = parse_claude_transcript(project / name, crlf_tally);
    // Whole messages and events are compared, so a carriage return left at the end of any field
    // would show up here.
    EXPECT_EQ(a.messages, b.messages) << name;
    EXPECT_EQ(a.events, b.events) << name;
    EXPECT_EQ(lf_tally.seen.load(), crlf_tally.seen.load()) << name;
    EXPECT_EQ(lf_tally.non_message.load(), crlf_tally.non_message.load()) << name;
  }
}

TEST(ParseClaudeTranscript, EmptyAndUnreadableFiles) {
  testing::TempDir dir;
  testing::write_bytes(dir / "empty.jsonl", "");
  // Three lines, the middle one holding just a carriage return. None of them may count as seen, so
  // the expected tally is all zeros, as for the empty file.
  testing::write_bytes(dir / "blank-lines.jsonl", "\n\r\n\n");
  for (const char* name : {"empty.jsonl", "blank-lines.jsonl"}) {
    IntakeTally tally;
    ParsedSource got = parse_claude_transcript(dir / name, tally);
    EXPECT_EQ(got.outcome, ReadOutcome::Complete) << name;
    EXPECT_TRUE(got.messages.empty() && got.events.empty()) << name;
    expect_tally(tally, {}, name);
  }

  stdfs::create_directory(dir / "dir.jsonl");
  // The warning on stderr and the note in the tally are worded separately, so they have separate
  // fields: for a directory the two texts differ, for a missing file they are the same.
  struct Case {
    stdfs::path path;
    std::string line;  // after "  ! claude: "
    std::string cause;
    std::string note;  // the read's own error, after the path
  };
  // The line names the path once, and the cause goes with the read. A
  // directory in a transcript's place is named as the walk names it.
  const stdfs::path missing = dir / "missing.jsonl", directory = dir / "dir.jsonl";
  for (const Case& c : std::initializer_list<Case>{
           {missing, "cannot read " + missing.string(), "source does not exist", "source does not exist"},
           {directory, "skipping " + directory.string(), "source is a directory, not a file",
            "a directory stands in the source's place"},
       }) {
    IntakeTally tally;
    ParsedSource got;
    // The result is assigned inside the callback, since capture_fd itself returns the text written
    // to stderr.
    std::string err = testing::capture_fd(2, [&] { got = parse_claude_transcript(c.path, tally); });
    EXPECT_EQ(got.outcome, ReadOutcome::Skipped) << c.path;
    ASSERT_TRUE(got.cause) << c.path;
    EXPECT_EQ(got.cause->reason, c.cause) << c.path;
    EXPECT_TRUE(got.messages.empty() && got.events.empty()) << c.path;
    // The line names the path once; the note keeps the error as it is.
    EXPECT_EQ(err, "  ! claude: " + c.line + ": " + c.cause + "\n");
    // A file that cannot be read at all still counts as one seen item and one error, so it does
    // not vanish from the totals.
    expect_tally(tally, {.seen = 1, .errors = 1, .first_error = "cannot read: " + c.path.string() + ": " + c.note},
                 c.path.string());
  }
}

// The cap is counted in characters over the joined reply, not per piece. Three pieces of 40000,
// 30000 and 40000 characters go in, the middle one of two-byte characters, so that a cap counted
// in bytes would cut at another place.
TEST(ParseClaudeTranscript, RepliesAreCappedWhileTheirLengthKeepsCounting) {
  testing::TempDir dir;
  const std::string a = repeat("a", 40000), b = repeat("\u00df", 30000);
  std::string text = R"({"type":"user","message":{"role":"user","content":"go"}})"
                     "\n";
  for (const std::string* piece : {&a, &b, &a})
    text += R"({"type":"assistant","message":{"role":"assistant","content":")" + *piece + "\"}}\n";
  testing::write_bytes(dir / "long.jsonl", text);
  IntakeTally tally;
  ParsedSource got = parse_claude_transcript(dir / "long.jsonl", tally);
  ASSERT_EQ(got.messages.size(), 1u);
  const Message& m = got.messages[0];
  // 40000 + 1 + 23999 makes 64000 characters, and the ellipsis comes on top of them. The third
  // piece leaves no trace in the text.
  EXPECT_EQ(m.reply.view(), a + " " + repeat("\u00df", 23999) + "\u2026");
  // The length goes on past the cap: with two joining spaces it comes to 110002, though the kept
  // text has 64001 characters.
  EXPECT_EQ(m.reply_chars, 40000u + 1 + 30000 + 1 + 40000);
}

TEST(ParseClaudeTranscript, ModelsComeFromTheFirstRealModelAfterATurn) {
  testing::TempDir dir;
  auto assistant = [](std::string_view model, std::string_view text) {
    return R"({"type":"assistant","message":{"role":"assistant","model":")" + std::string(model) +
           R"(","content":")" + std::string(text) + "\"}}\n";
  };
  // Before any turn an assistant line gives neither reply nor model.
  std::string text = assistant("m-0", "early") + R"({"type":"user","message":{"role":"user","content":"q"}})" "\n" +
                     assistant("<synthetic>", "x") + assistant("", "") + assistant("m-1", "y") + assistant("m-2", "z");
  testing::write_bytes(dir / "models.jsonl", text);
  IntakeTally tally;
  ParsedSource got = parse_claude_transcript(dir / "models.jsonl", tally);
  ASSERT_EQ(got.messages.size(), 1u);
  // "<synthetic>" and the empty name are passed over, "m-1" is taken, and the later "m-2" does not
  // replace it. "m-0" came before the turn and is lost.
  EXPECT_EQ(got.messages[0].model, "m-1");
  EXPECT_EQ(got.messages[0].model_source, "explicit");
  // Passing over a model name does not drop its text: "x" comes from the synthetic line. The empty
  // piece adds no second space, hence a length of 3 letters + 2 spaces = 5.
  EXPECT_EQ(got.messages[0].reply, "x y z");
  EXPECT_EQ(got.messages[0].reply_chars, 5u);
  // All five assistant lines count, including the one before the turn and the one with empty text,
  // which add nothing to the reply.
  EXPECT_EQ(tally.agent_rows.load(), 5u);
}

TEST(ParseClaudeTranscript, ToolResultsPairOnlyWithEarlierCallsOfTheSameFile) {
  testing::TempDir dir;
  // Each call is an assistant line of its own with a null input, which the test expects to read as
  // an empty input text.
  auto use = [](std::string_view id, std::string_view name) {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" +
           std::string(id) + R"(","name":")" + std::string(name) + R"(","input":null}]}})" "\n";
  };
  auto result = [](std::string_view id, std::string_view content) {
    return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
           std::string(id) + R"(","content":")" + std::string(content) + R"("}]}})" "\n";
  };
  // A result before its call attaches to nothing; a reused id moves to the
  // later call; "task" and "AgentX" are ordinary tools.
  std::string text = result("t1", "too early") + use("t1", "task") + use("t1", "AgentX") + result("t1", "late") +
                     result("t1", "again");
  testing::write_bytes(dir / "pairs.jsonl", text);
  IntakeTally tally;
  ParsedSource got = parse_claude_transcript(dir / "pairs.jsonl", tally);
  // Both calls stay as events, in file order, although they share an id; the id decides just where
  // a result goes.
  ASSERT_EQ(got.events.size(), 2u);
  // The fixtures give "Task" and "Agent" the kind "subagent_start", so the match is on the exact
  // name: neither another case nor a longer name with the same start will do.
  EXPECT_EQ(got.events[0].kind, "tool");
  // The second call took over the id before any result came, so the first one never learns how it
  // ended, and its outcome stays unset rather than false.
  EXPECT_EQ(got.events[0].ok, std::nullopt);
  EXPECT_EQ(got.events[1].kind, "tool");
  // The first result after the call is kept; the later "again" does not overwrite it.
  EXPECT_EQ(got.events[1].output, "late");
  EXPECT_EQ(got.events[1].ok, true);
  EXPECT_EQ(got.events[0].input, "");
  EXPECT_EQ(tally.events.load(), 2u);
  // The three result lines have the user type but no typed text, so each counts here and gives no
  // message.
  EXPECT_EQ(tally.empty_text.load(), 3u);
}

// A line counts as a message line when a "message" key appears in it at any
// depth (not within a text), and its working directory counts only when the
// whole line reads; a broken line is an error only when it names a message.
TEST(ParseClaudeTranscript, LinesAreSortedByTheKeysTheyHold) {
  testing::ScopedEnv home("QUORL_HOME", "/home/alice");
  const std::string turn = R"({"type":"user","message":{"role":"user","content":"q"}})" "\n";
  // The counters are those expected from the tested line alone. Exactly one of them is 1 in every
  // case, because a line falls into one class.
  struct Case {
    std::string line;
    uint64_t non_message, non_human, errors;
    bool cwd_counts;
  };
  const std::string cwd = R"("cwd":"/home/alice/probe")";
  // The two sides are independent: a line without a message can still set the directory, as in the
  // second case. A "cwd" nested in "data" does not count against the one at the top. In the sixth
  // case a repeated "cwd" spoils the line, so the directory is dropped, yet without a message key
  // that is no error. The eighth is cut short after "message" and is one.
  const Case cases[] = {
      {R"({"type":"progress","data":{"message":{"role":"user"}},)" + cwd + "}", 0, 1, 0, true},
      {R"({"type":"progress","data":"said \"message\": hi",)" + cwd + "}", 1, 0, 0, true},
      {R"({"type":"progress","k\"message":1,)" + cwd + "}", 0, 1, 0, true},
      {R"({"type":"progress","message" :null,)" + cwd + "}", 0, 1, 0, true},
      {R"({"type":"progress","data":{"cwd":"/home/alice/other"},)" + cwd + "}", 1, 0, 0, true},
      {R"({"type":"progress",)" + cwd + "," + cwd + "}", 1, 0, 0, false},
      {R"({"type":"progress",)" + cwd + ",", 1, 0, 0, false},
      {R"({"type":"user",)" + cwd + R"(,"message":)", 0, 0, 1, false},
      {R"({"type":"snapshot","data":"\"message\""})", 1, 0, 0, false},
  };
  testing::TempDir dir;
  testing::write_bytes(dir / "alone.jsonl", turn);
  IntakeTally alone_tally;
  // The label the turn gets when no line gives a directory. It is read from the same temporary
  // directory as the cases, as the label may depend on the path, and it must differ from "probe"
  // or the check on cwd_counts could not tell the two apart.
  const std::string elsewhere = parse_claude_transcript(dir / "alone.jsonl", alone_tally).messages.at(0).project.str();
  ASSERT_NE(elsewhere, "probe");
  for (const Case& c : cases) {
    // The turn comes first, so a directory given on a later line must still reach a message that
    // was already read.
    testing::write_bytes(dir / "t.jsonl", turn + c.line + "\n");
    IntakeTally tally;
    ParsedSource got = parse_claude_transcript(dir / "t.jsonl", tally);
    ASSERT_EQ(got.messages.size(), 1u) << c.line;
    EXPECT_EQ(got.messages[0].project.str(), c.cwd_counts ? "probe" : elsewhere) << c.line;
    EXPECT_EQ(tally.seen.load(), 2u) << c.line;
    EXPECT_EQ(tally.non_message.load(), c.non_message) << c.line;
    EXPECT_EQ(tally.non_human.load(), c.non_human) << c.line;
    EXPECT_EQ(tally.errors.load(), c.errors) << c.line;
  }
}

TEST(ParseClaudeTranscript, TheSourceOperationParsesWithItsOwnTally) {
  const stdfs::path path = APP / "tool-use.jsonl";
  IntakeTally tally;
  // The direct parse is the reference. Its tally is there because the call needs one and is not
  // compared, as claude_parse_source hands none back.
  ParsedSource want = parse_claude_transcript(path, tally);
  ParsedSource got = claude_parse_source(path, 1'700'000'000'123'456'789, 4242);
  EXPECT_EQ(got.messages, want.messages);
  EXPECT_EQ(got.events, want.events);
  EXPECT_EQ(got.outcome, ReadOutcome::Complete);
}

}  // namespace
}  // namespace quorl::ingest
