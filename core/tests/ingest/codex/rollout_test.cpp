/*
 * Runs parse_codex_rollout over whole rollout files and checks the messages, tool events, tallies
 * and read outcome it gives. The fixture table covers complete sessions; its expectations are
 * turned into parser cases and handed to a shared checker. The other tests write small rollouts
 * into a temporary directory through parse_text, which parses each with a tally of its own. They
 * look at the two ways an output line is read, at how lines are cut and counted, and at how errors
 * are reported.
 */
#include "ingest/codex/rollout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ingest/parser_cases.h"
#include "json/reader.h"
#include "json/writer.h"
#include "process_capture.h"
#include "support/temp_tree.h"

namespace quorl::ingest::codex {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path FIXTURES = stdfs::path(QUORL_TESTDATA) / "codex";

constexpr int64_t T0 = 1746093600000;  // 2025-05-01T10:00:00Z
// Takes seconds after T0 and gives milliseconds, so T(71) is 10:01:11 on the fixtures' day.
constexpr int64_t T(int s) { return T0 + s * 1000; }

constexpr std::string_view PARENT = "019a0000-0000-7000-8000-00000000000a";

using testing::WantMessage;
using testing::WantTally;

// An event of the fixture's own session.
struct WantEvent {
  std::string_view kind, name;
  std::string input;
  // The counts measure the whole text, while input and output hold what the event shows. Event c10
  // shows 800 characters and an ellipsis but counts 1000 characters in 1973 bytes: 27 of ASCII and
  // 973 of two bytes each.
  uint64_t input_chars;
  std::string output;
  uint64_t output_chars, output_bytes;
  // Empty when nothing tells how the call ended, which is not the same as false. In the tools
  // fixture c6 has no status, while c5 failed with no output text.
  std::optional<bool> ok;
  std::string_view call_id;
  int64_t ts;
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Fixture {
  std::string_view file;
  // Put on each expected event of the fixture when the cases are built. The messages name their
  // session themselves, so a fixture without events may leave this empty.
  std::string_view session;
  std::vector<WantMessage> messages;
  std::vector<WantEvent> events;
  WantTally tally;
};

std::vector<Fixture> fixtures() {
  // 7 bytes of prefix and 20 times 6 more make 127. The e1 input is that plus 12 characters before
  // it and 21 after it, hence its count of 160.
  const std::string opaque = "gAAAAAB" + repeat("aZ09-_", 20);
  // The first line with its newline is 27 characters, so 773 more reach the limit of 800, after
  // which the ellipsis stands for the rest.
  const std::string long_preview = "Process exited with code 0\n" + repeat("\u00e9", 773) + "\u2026";
  const std::string patch = "*** Begin Patch\n*** Add File: a.txt\n+hi\n*** End Patch";
  const std::string exec_out = "Chunk ID: 1\nWall time: 1.2 seconds\nProcess exited with code 0\nOutput:\nok";
  constexpr std::string_view TOOLS = "019a0000-0000-7000-8000-0000000000b1";
  constexpr std::string_view CHILD = "019a0000-0000-7000-8000-0000000000c1";
  constexpr std::string_view TASK_CHILD = "019a0000-0000-7000-8000-0000000000d1";
  constexpr std::string_view COMPACT = "019a0000-0000-7000-8000-0000000000f1";
  constexpr std::string_view RECORDS = "019a0000-0000-7000-8000-000000000201";
  // This is 96 characters long, the same as the shortest prefixed token that counts as encrypted
  // in the tool_io tests. Its length therefore does not make it opaque, and the event stays a
  // "tool" and not a "control".
  const std::string readable =
      "please rebuild the index when you get a chance, the old one is stale and misses the newest files";
  const std::string readable_input = R"({"message":")" + readable + R"(","target":"/root/a"})";
  // The input is a JSON string that holds a JSON object as text, with spaces around the token. The
  // call must still be seen as encrypted, through both the extra encoding and the padding.
  const std::string custom_input = R"("{\"message\":\"  )" + opaque + R"(  \"}")";
  // These are the first 80 bytes of the unreadable line, the part that the error note quotes after
  // the message.
  const std::string deep_line_head =
      R"({"timestamp":"2025-05-01T10:01:11.000Z","type":"response_item","payload":{"type")";
  // In each tally here the counts other than events add up to seen, since a line falls into one of
  // them. For plain.jsonl that is 2 + 3 + 2 + 6 + 4 + 2 = 19. Events are counted on top:
  // tools.jsonl has 1 + 23 + 3 = 27 lines, and its 12 events come out of the agent rows. Keep this
  // sum when a fixture gains a line.
  return {
      {"plain.jsonl",
       PARENT,
       {{"work/app", PARENT, T(2), 0, "fix the failing test", "gpt-5-codex", "explicit", "Looking. Fixed it.", 18},
        {"work/app", PARENT, T(8), 1, "and run lint please", "gpt-5-codex", "explicit", "Lint is clean.", 14}},
       {},
       {.seen = 19, .rows = 2, .agent_rows = 3, .wrapper = 2, .meta = 6, .non_message = 4, .non_human = 2}},
      {"tools.jsonl",
       TOOLS,
       {{"alice/src", TOOLS, T(1), 0, "run the tests", "gpt-5-codex", "explicit", "All green.", 10}},
       {{"tool", "exec_command", "bash -lc make test", 18, exec_out, 72, 72, true, "c1", T(2)},
        {"tool", "shell", "ls -la", 6, "a\nb\n", 4, 4, false, "c2", T(4)},
        {"tool", "apply_patch", patch, 53, "Success. Updated the following files:\nA a.txt\n", 46, 46, true, "c3",
         T(6)},
        {"tool", "web_search", "gtest death tests", 17, "", 0, 0, std::nullopt, "codex:tools:10", T(8)},
        {"tool", "web_search", "", 0, "", 0, 0, std::nullopt, "codex:tools:11", T(8)},
        {"tool", "tool_search", "calendar", 8, "", 0, 0, std::nullopt, "c4", T(9)},
        {"tool", "view_image", "/tmp/a.png", 10, "", 0, 0, std::nullopt, "codex:tools:13", T(10)},
        {"tool", "exec_command", "false", 5, "", 0, 0, false, "c5", T(10)},
        {"tool", "exec_command", "sleep 1", 7, "", 0, 0, std::nullopt, "c6", T(12)},
        {"tool", "exec_command", "echo", 4, "done", 4, 4, std::nullopt, "c7", T(13)},
        {"tool", "exec_command", "not json at all", 15, "42", 2, 2, std::nullopt, "c8", T(14)},
        {"tool", "?", "cat big", 7, long_preview, 1000, 1973, true, "c10", T(15)}},
       {.seen = 27, .rows = 1, .agent_rows = 23, .events = 12, .meta = 3}},
      // The replayed history and a notification to another agent come to
      // nothing; the notification to this agent opens its own part.
      {"child-path.jsonl",
       CHILD,
       {{"work/app", CHILD, T(21), 0, "[subagent task] index (from /root)", "gpt-5-mini", "explicit", "Indexing.", 9,
         true, PARENT},
        {"work/app", CHILD, T(25), 1, "[subagent message] also the docs", "gpt-5-mini", "explicit", "", 0, true,
         PARENT}},
       {{"tool", "exec_command", "make index", 10, "Process exited with code 1", 26, 26, false, "p1", T(23)}},
       {.seen = 15, .rows = 2, .agent_rows = 3, .events = 1, .meta = 4, .non_human = 1, .replay = 5}},
      // Only the input of the turn a later task start names is the task.
      {"child-task.jsonl",
       TASK_CHILD,
       {{"work/app", TASK_CHILD, T(32), 0, "[subagent task] review &lt;b&gt; <tags>", "gpt-5-mini", "explicit",
         "Reviewed.", 9, true, PARENT},
        {"work/app", TASK_CHILD, T(34), 1, "[subagent message] also check links", "gpt-5-mini", "explicit", "", 0, true,
         PARENT}},
       {},
       {.seen = 13, .rows = 2, .agent_rows = 1, .meta = 6, .replay = 4}},
      {"guardian.jsonl", "", {}, {}, {.seen = 5, .meta = 1, .sidechain = 4}},
      // Two compaction points, one read from its opening bytes and one parsed.
      {"compaction.jsonl",
       COMPACT,
       {{"work/app", COMPACT, T(50), 0, "start", "gpt-5-codex", "explicit", "Started.", 8},
        {"work/app", COMPACT, T(52), 1, "", "gpt-5-codex", "recap", "Continuing.", 11, false, "", "recap"},
        {"work/app", COMPACT, T(54), 2, "", "", "recap", "", 0, false, "", "recap"},
        {"work/app", COMPACT, T(55), 3, "go on", "gpt-5-codex", "explicit", "", 0}},
       {},
       {.seen = 11, .rows = 4, .agent_rows = 2, .meta = 5}},
      {"encrypted.jsonl",
       "019a0000-0000-7000-8000-000000000101",
       {},
       {{"control", "send_message", R"({"message":")" + opaque + R"(","target":"/root/a"})", 160, "", 0, 0,
         std::nullopt, "e1", T(61)},
        {"tool", "send_message", readable_input, 129, "", 0, 0, std::nullopt, "e2", T(61)},
        {"control", "send_message", custom_input, 151, "", 0, 0, std::nullopt, "e3", T(62)},
        {"tool", "send_messages", R"({"message":")" + opaque + "\"}", 141, "", 0, 0, std::nullopt, "e4", T(62)}},
       {.seen = 5, .agent_rows = 4, .events = 4, .meta = 1}},
      // A model from a line in array form; a payload nested 127 deep reads, 128
      // deep does not; a repeated key, a number as name and a bare string as
      // block make their lines unreadable.
      {"records.jsonl",
       RECORDS,
       {{"work/app", RECORDS, T(71), 0, "deep but fine", "gpt-array", "explicit", "", 0},
        {"work/app", RECORDS, T(73), 1, "hello", "gpt-array", "explicit", "", 0}},
       {},
       {.seen = 13,
        .rows = 2,
        .meta = 5,
        .non_message = 1,
        .errors = 5,
        .first_error = "recursion limit exceeded at line 1 column 291: " + deep_line_head}},
  };
}

TEST(ParseCodexRollout, FixturesGiveTheirMessagesEventsAndTallies) {
  const std::vector<Fixture> all = fixtures();
  std::vector<testing::ParserCase> cases;
  for (const Fixture& f : all) {
    // This is the shared checker's type, not the local one of the same name. It also wants the
    // session, which the table leaves out and which is filled in from the fixture here.
    std::vector<testing::WantEvent> events;
    for (const WantEvent& e : f.events) {
      events.push_back({e.kind, e.name, e.input, e.input_chars, e.output, e.output_chars, e.output_bytes, e.ok,
                        e.call_id, f.session, e.ts});
    }
    cases.push_back({FIXTURES / f.file, f.messages, std::move(events), f.tally});
  }
  testing::expect_parser_cases("codex", FIXTURES, cases, parse_codex_rollout);
}

struct Parsed {
  ingest_cache::ParsedRead read;
  // The tally sits behind a pointer, so a Parsed can be returned and moved without copying or
  // moving the counters themselves.
  std::shared_ptr<IntakeTally> tally = std::make_shared<IntakeTally>();
};

// The file name is part of the input: calls without an id of their own get one built from its
// stem, as the "rollout-x" cases show.
Parsed parse_text(const stdfs::path& dir, std::string_view name, std::string_view text) {
  testing::write_bytes(dir / name, text);
  Parsed p;
  p.read = parse_codex_rollout(dir / name, *p.tally);
  return p;
}

// The same line with its keys in sorted order, so that it no longer opens
// with the fixed bytes and takes the full parse.
std::string reordered(std::string_view line) {
  json::Parser parser;
  auto doc = parser.parse(line);
  // Text that does not parse comes back unchanged. The caller asserts that the result differs from
  // its input, so such a line cannot pass unnoticed.
  if (!doc) return std::string(line);
  // Sorting puts "payload" before "timestamp" and "type", so the line opens with the payload.
  return json::Value::from(*doc).dump();
}

// Output lines attached by the member scan and by the full parse give the
// same events, whatever the outputs hold.
TEST(ParseCodexRollout, OutputsGiveTheSameEventsThroughBothPaths) {
  testing::TempDir dir;
  const std::string head =
      R"({"timestamp":"2025-05-01T10:00:00Z","type":"session_meta","payload":{"id":"s","cwd":"/w"}})"
      "\n";
  auto call = [](std::string_view id) {
    return R"({"timestamp":"2025-05-01T10:00:01Z","type":"response_item","payload":{"type":"function_call","name":"x","arguments":"{}","call_id":")" +
           std::string(id) + "\"}}\n";
  };
  // The members are pasted straight after the type, so each text must begin with its own comma.
  auto output = [](std::string_view members) {
    return R"({"timestamp":"2025-05-01T10:00:02Z","type":"response_item","payload":{"type":"function_call_output")" +
           std::string(members) + "}}";
  };
  const std::vector<std::string> outputs = {
      // An output without "output" answers its call, so the second finds nothing.
      output(R"(,"call_id":"c1")"),
      output(R"(,"call_id":"c1","output":"too late")"),
      output(R"(,"call_id":"c2","output":"Process exited with code 0")"),
      output(R"(,"output":{"output":"built","metadata":{"exit_code":3}},"call_id":"c3","id":null)"),
      output(R"(,"id":"item","call_id":"c4","output":null)"),
      output(
          R"(,"call_id":"c5","internal_chat_message_metadata_passthrough":{"turn_id":"t"},"output":[1,{"b":2,"a":1}])"),
      output(R"(,"call_id":"c6","output":"{\"output\":\"x\\ny\",\"metadata\":{\"exit_code\":0}}")"),
      output(R"(,"call_id":"c7","output":-0.5e1)"),
      output(R"(,"call_id":"c8","output":"caf\u00e9 \ud83d\ude00")"),
      output(R"(,"call_id":"nobody","output":"x")"),
  };
  // Eight calls come first in both files, so each output finds its call already there. Events keep
  // the order of the calls: index 0 is c1 and index 7 is c8.
  std::string calls = head;
  for (std::string_view id : {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"}) calls += call(id);
  std::string fast = calls, full = calls;
  for (const std::string& line : outputs) {
    fast += line + "\n";
    full += reordered(line) + "\n";
    // Without a changed line both files would take the same path, and comparing them would prove
    // nothing.
    ASSERT_NE(reordered(line), line);
  }
  Parsed by_scan = parse_text(dir.path(), "fast.jsonl", fast);
  Parsed by_parse = parse_text(dir.path(), "full.jsonl", full);
  EXPECT_EQ(by_scan.read.events, by_parse.read.events);
  // There is one event for each call. The output for "nobody" answers none of them and adds no
  // event.
  ASSERT_EQ(by_scan.read.events.size(), 8u);
  // The first output for c1 has no "output" member but still closes the call, so the text "too
  // late" is not attached.
  EXPECT_EQ(by_scan.read.events[0].output, "");
  EXPECT_EQ(by_scan.read.events[1].ok, true);
  // The output is an object, so its inner "output" becomes the text and exit code 3 makes the call
  // a failure.
  EXPECT_EQ(by_scan.read.events[2].output, "built");
  EXPECT_EQ(by_scan.read.events[2].ok, false);
  // A list is shown as compact JSON with sorted keys, so the "b" before "a" in the source is
  // turned round.
  EXPECT_EQ(by_scan.read.events[4].output, R"([1,{"a":1,"b":2}])");
  // The number is written anew from its value, not copied: the source says -0.5e1.
  EXPECT_EQ(by_scan.read.events[6].output, "-5.0");
  // Characters are counted, not bytes or escapes: four letters, a space and one emoji, whose
  // surrogate pair counts once.
  EXPECT_EQ(by_scan.read.events[7].output_chars, 6u);
  for (const Parsed* p : {&by_scan, &by_parse}) {
    // 8 calls and 10 outputs, including the two that attach to nothing.
    EXPECT_EQ(p->tally->agent_rows.load(), 18u);
    EXPECT_EQ(p->tally->errors.load(), 0u);
  }
}

// Lines that look like outputs but are not of the compact shape take the full
// parse, which reads them or counts them as malformed.
TEST(ParseCodexRollout, OddOutputLinesFallBackToTheFullParse) {
  testing::TempDir dir;
  // The call is well formed in each case, so its event exists whatever happens to the output line
  // after it.
  const std::string call =
      R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","arguments":"{}","call_id":"c"}})"
      "\n";
  struct Case {
    std::string_view name, output_line, want_output;
    uint64_t errors;
  };
  // Four lines are valid JSON of another shape and must still attach "a". The other four must fail
  // as a whole: an output seen before the fault is not kept, so the event's output stays empty and
  // one error is counted.
  for (
      const Case& c : std::initializer_list<Case>{
          {"spaced",
           R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output", "call_id":"c","output":"a"}})",
           "a", 0},
          {"escaped time",
           R"({"timestamp":"t\u0031","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"a"}})",
           "a", 0},
          {"escaped id",
           R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"\u0063","output":"a"}})",
           "a", 0},
          {"member after payload",
           R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"a"},"x":1})",
           "a", 0},
          {"trailing text",
           R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"a"}} x)",
           "", 1},
          {"repeated output",
           R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"a","output":"b"}})",
           "", 1},
          {"broken output",
           R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":tru}})",
           "", 1},
          {"number id",
           R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"c","id":1,"output":"a"}})",
           "", 1},
      }) {
    // The same file is written again in each round, with just the call and one output line in it.
    Parsed p = parse_text(dir.path(), "odd.jsonl", call + std::string(c.output_line) + "\n");
    ASSERT_EQ(p.read.events.size(), 1u) << c.name;
    EXPECT_EQ(p.read.events[0].output, c.want_output) << c.name;
    EXPECT_EQ(p.tally->errors.load(), c.errors) << c.name;
    // The malformed output line is still counted as seen, next to the call.
    EXPECT_EQ(p.tally->seen.load(), 2u) << c.name;
  }
}

// How lines are cut and classified before any parse.
TEST(ParseCodexRollout, LinesAndTheirClassification) {
  testing::TempDir dir;
  const std::string event = R"({"timestamp":"t","type":"event_msg","payload":{"type":"token_count","info":{}}})";
  const std::string twisted = R"({"type":"event_msg","timestamp":"t","payload":{"type":"token_count"}})";

  Parsed meta = parse_text(dir.path(), "a.jsonl", event);
  // The text has no newline at its end, and the last line counts all the same.
  EXPECT_EQ(meta.tally->seen.load(), 1u);
  EXPECT_EQ(meta.tally->meta.load(), 1u);
  // Not parsed at all: even a broken event line is only counted.
  Parsed broken = parse_text(dir.path(), "b.jsonl", event.substr(0, 70) + "\n");
  // The first 70 bytes stop inside the key after "token_count". The type can still be read from
  // the opening, though the line is no longer JSON.
  EXPECT_EQ(broken.tally->meta.load(), 1u);
  EXPECT_EQ(broken.tally->errors.load(), 0u);
  // Keys in another order: the opening bytes differ and nothing the probe
  // looks for is there.
  Parsed other = parse_text(dir.path(), "c.jsonl", twisted + "\n{\n");
  EXPECT_EQ(other.tally->seen.load(), 2u);
  // The lone brace is not valid JSON either, but it counts as a non-message and not as an error.
  EXPECT_EQ(other.tally->non_message.load(), 2u);

  // Blank lines count nowhere but take their place in generated call ids;
  // CRLF line ends read like LF ones.
  const std::string call =
      R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","arguments":"{}"}})";
  for (std::string_view eol : {"\n", "\r\n"}) {
    // With lines counted from 0, two empty ones take 0 and 1, the first call is 2, the two spaces
    // are 3 and the second call is 4. The last call has no line end.
    Parsed p =
        parse_text(dir.path(), "rollout-x.jsonl",
                   std::string(eol) + std::string(eol) + call + std::string(eol) + "  " + std::string(eol) + call);
    ASSERT_EQ(p.read.events.size(), 2u);
    EXPECT_EQ(p.read.events[0].call_id, "codex:rollout-x:2");
    EXPECT_EQ(p.read.events[1].call_id, "codex:rollout-x:4");
    // Two calls and the line of spaces. With CRLF the empty lines must still count as empty,
    // although a carriage return stands before the newline.
    EXPECT_EQ(p.tally->seen.load(), 3u);
    EXPECT_EQ(p.tally->non_message.load(), 1u);  // the line of two spaces
  }
}

TEST(ParseCodexRollout, MalformedLinesAreNotedWithTheirHead) {
  testing::TempDir dir;
  // A broken session header of 200 bytes whose 80th byte is inside a
  // two-byte character.
  std::string line = R"({"timestamp":"t","type":"session_meta","payload":{"cwd":")";
  // Filling up to 79 bytes puts the two-byte character at bytes 80 and 81, so a cut at 80 would
  // split it.
  line += std::string(79 - line.size(), 'x') + "\u00e9";
  line += std::string(200 - line.size(), 'y');
  // The line is written twice to show that both count as errors while the tally keeps one note.
  Parsed p = parse_text(dir.path(), "m.jsonl", line + "\n" + line + "\n");
  ASSERT_TRUE(p.tally->first_error());
  const std::string note = *p.tally->first_error();
  EXPECT_TRUE(note.starts_with("EOF while parsing a string at line 1 column 200: ")) << note;
  // The quoted head stops at 79 bytes, before the character that would be cut in half.
  EXPECT_TRUE(note.ends_with(": " + line.substr(0, 79))) << note;
  EXPECT_EQ(p.tally->errors.load(), 2u);
  EXPECT_EQ(p.tally->seen.load(), 2u);
  // Not one line is JSON: no rollout at all, named by the first line's error.
  EXPECT_EQ(p.read.outcome, ReadOutcome::Invalid);
  ASSERT_TRUE(p.read.cause);
  // The cause has the bare parse error; the quoted head of the line belongs to the tally's note
  // alone.
  EXPECT_EQ(p.read.cause->reason, "EOF while parsing a string at line 1 column 200");
}

TEST(ParseCodexRollout, SubmissionsWithoutTextMakeNoTurns) {
  testing::TempDir dir;
  // One submission is blank and one has no message at all. The user message after them is readable
  // text, yet it must not become a turn either.
  Parsed p = parse_text(
      dir.path(), "n.jsonl",
      R"({"timestamp":"t","type":"event_msg","payload":{"type":"user_message","message":"  "}})"
      "\n"
      R"({"timestamp":"t","type":"event_msg","payload":{"type":"user_message"}})"
      "\n"
      R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})"
      "\n");
  EXPECT_TRUE(p.read.messages.empty());
  EXPECT_EQ(p.tally->non_human.load(), 1u);
}

TEST(ParseCodexRollout, AnUnreadableFileIsSkipped) {
  testing::TempDir dir;
  const stdfs::path missing = dir / "rollout-gone.jsonl";
  IntakeTally tally;
  ingest_cache::ParsedRead got;
  // Descriptor 2 is standard error. The parse runs inside the capture, so the warning can be
  // compared as a whole and a second line would fail the test.
  const std::string err = testing::capture_fd(2, [&] { got = parse_codex_rollout(missing, tally); });
  EXPECT_EQ(got.outcome, ReadOutcome::Skipped);
  EXPECT_TRUE(got.messages.empty() && got.events.empty());
  // The path once, and the cause goes with the read.
  const std::string cause = "source does not exist";
  EXPECT_EQ(err, "  ! codex: cannot read " + missing.string() + ": " + cause + "\n");
  ASSERT_TRUE(got.cause);
  EXPECT_EQ(got.cause->reason, cause);
  // The file itself stands in for its lines here: one seen and one error, although nothing could
  // be read.
  EXPECT_EQ(tally.seen.load(), 1u);
  EXPECT_EQ(tally.errors.load(), 1u);
  // The note keeps the error as it is.
  EXPECT_EQ(tally.first_error(), "cannot read: " + missing.string() + ": " + cause);
}

}  // namespace
}  // namespace quorl::ingest::codex
