#include "ingest/antigravity/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ingest/parser_cases.h"
#include "ingest/store_home.h"
#include "json/reader.h"
#include "process_capture.h"
#include "support/temp_tree.h"
#include "text.h"

namespace quorl::ingest::antigravity {
namespace {

namespace stdfs = std::filesystem;
using testing::ParserCase;
using testing::WantEvent;
using testing::WantMessage;

const stdfs::path FIXTURES = stdfs::path(QUORL_TESTDATA) / "antigravity";
constexpr std::string_view S = "conv";  // the session every table case is parsed under

WantMessage turn(std::string_view project, int64_t ts, uint32_t n, std::string text, std::string reply = "",
                 uint64_t reply_chars = 0) {
  return {project, S, ts, n, std::move(text), "", "unknown", std::move(reply), reply_chars};
}
WantEvent tool(std::string_view call_id, std::string_view name, std::string input, std::string output,
               std::optional<bool> ok, int64_t ts = 0) {
  const uint64_t in = char_count(input), out = char_count(output);
  return {"tool", name, std::move(input), in, std::move(output), out, out, ok, call_id, S, ts};
}

// The JSON reader's own error text for a line, as the note quotes it.
std::string line_error(std::string_view line) {
  json::Parser parser;
  auto doc = parser.parse(line);
  EXPECT_FALSE(doc) << line;
  return doc ? std::string() : doc.error().to_string() + ": " + std::string(line);
}

TEST(AntigravityTranscript, Fixtures) {
  const std::string x800 = std::string(800, 'x') + "\u2026";
  const std::vector<ParserCase> cases{
      // Calls pair with the results that follow in order; the first summary
      // key with text names the input, decoded where the store encoded it a
      // second time; without one the arguments are compact sorted JSON.
      {FIXTURES / "tools.jsonl",
       {turn("proj", 1781630187000, 0, "fix the build", "Looking. Fixed it.", 18)},
       {tool("ag1", "run_command", "make -j4", "ok", true, 1781630189000),
        tool("ag2", "search", "find main", "no match", false, 1781630190000),
        tool("ag3", "other", R"({"a":"x","b":1})", "", std::nullopt),
        {"tool", "view_file", "", 0, x800, 1000, 1000, std::nullopt, "ag4", S, 1781630191000}},
       {.seen = 7, .rows = 1, .agent_rows = 6, .events = 4}},
      // A reply before the first turn is lost but its calls still pair; a
      // new assistant step drops unanswered calls; subagent steps take only
      // their own call; results of unlisted tools (web search, questions)
      // still answer their call, so later results keep theirs.
      {FIXTURES / "pairing.jsonl",
       {turn("antigravity", 0, 0, "go", "next", 4)},
       {tool("ag1", "run_command", "ls", "a.txt", true), tool("ag2", "view_file", "/x/y", "body", true),
        {"subagent_start", "subagent", "do the thing", 12, "", 0, 0, std::nullopt, "ag3", S, 0},
        tool("ag4", "view_file", "/z", "z", true), tool("ag5", "run_command", "", "", std::nullopt),
        {"subagent_start", "subagent", "", 0, "", 0, 0, std::nullopt, "ag6", S, 0},
        tool("ag7", "view_file", "/q", "gone", false), tool("ag8", "run_command", "make", "made", true)},
       {.seen = 20, .rows = 1, .agent_rows = 15, .events = 8, .non_message = 4}},
      // The request between the markers; blocks the harness adds, wrapper
      // text and turns without text are counted and passed over.
      {FIXTURES / "human.jsonl",
       {turn("antigravity", 0, 0, "first"), turn("antigravity", 0, 1, "<USER_REQUEST></USER_REQUEST> tail"),
        turn("antigravity", 1735718400000, 2, "plain question", "answer", 6)},
       {},
       {.seen = 11, .rows = 3, .agent_rows = 1, .wrapper = 3, .non_message = 1, .empty_text = 3}},
      // Equally frequent working directories: the first one named wins.
      {FIXTURES / "cwd.jsonl", {turn("b", 0, 0, "tie")}, {}, {.seen = 4, .rows = 1, .agent_rows = 3}},
      // The most frequent one, counted after decoding.
      {FIXTURES / "cwd-count.jsonl", {turn("a", 0, 0, "most named")}, {}, {.seen = 3, .rows = 1, .agent_rows = 2}},
      // Lines that do not decode (not JSON, a number for a text, a repeated
      // field, a short positional form, blanks, a bad call) are noted and
      // skipped; empty lines are not counted; CRLF and a last line without a
      // line feed read as lines; the positional forms decode.
      {FIXTURES / "lines.jsonl",
       {turn("antigravity", 0, 0, "positional", "reply", 5), turn("antigravity", 0, 1, "last line without a line feed")},
       {tool("ag1", "view_file", "/p", "p", true)},
       {.seen = 11, .rows = 2, .agent_rows = 3, .events = 1, .errors = 6, .first_error = line_error(R"({"type": )")}},
  };
  testing::expect_parser_cases("antigravity", FIXTURES, cases, [](const stdfs::path& path, IntakeTally& tally) {
    return read_antigravity_transcript(path, S, tally);
  });
}

TEST(AntigravityTranscript, UnreadableTranscriptIsSkippedAndSaysWhy) {
  testing::TempDir dir;
  IntakeTally tally;
  ParsedSource rows;
  const std::string err =
      testing::capture_fd(2, [&] { rows = read_antigravity_transcript(dir / "transcript.jsonl", S, tally); });
  EXPECT_EQ(rows.outcome, ReadOutcome::Skipped);
  EXPECT_TRUE(rows.messages.empty());
  // The line and the cause name the path once.
  EXPECT_EQ(rows.cause, (ReadCause{"not-found", "source does not exist"}));
  EXPECT_EQ(err, "  ! antigravity: cannot read " + (dir / "transcript.jsonl").string() + ": source does not exist\n");
  testing::expect_tally(tally, {.seen = 1, .errors = 1, .first_error = tally.first_error()}, "unreadable");
  EXPECT_TRUE(tally.first_error().value_or("").starts_with("cannot read: "));
}

TEST(AntigravityTranscript, RequestMarkers) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"<USER_REQUEST>\n do it \n</USER_REQUEST>\n<ADDITIONAL_METADATA>t</ADDITIONAL_METADATA>", "do it"},
           {"<USER_REQUEST>  </USER_REQUEST>", std::nullopt},
           {"<USER_REQUEST></USER_REQUEST>", "<USER_REQUEST></USER_REQUEST>"},
           {"</USER_REQUEST> a <USER_REQUEST>", "</USER_REQUEST> a <USER_REQUEST>"},
           {"<USER_REQUEST> no end", "<USER_REQUEST> no end"},
           {" \n ", std::nullopt},
       }) {
    EXPECT_EQ(extract_user_request(c.text), c.want) << c.text;
  }
  EXPECT_TRUE(is_metadata_block("\n <USER_SETTINGS_CHANGE>x"));
  EXPECT_TRUE(is_metadata_block("<ADDITIONAL_METADATA"));
  EXPECT_FALSE(is_metadata_block("see <ADDITIONAL_METADATA>"));
}

// A conversation directory: the transcript's rows, then its mail, all under
// the directory's name; missing parts give nothing and stay complete.
TEST(AntigravityTranscript, ConversationDirectories) {
  const stdfs::path conversation = FIXTURES / "conversation";
  const std::string before = testing::tree_fingerprint(conversation);
  ParsedConversation got;
  const std::string err = testing::capture_fd(2, [&] { got = parse_antigravity_transcript(conversation); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(got.complete);
  testing::expect_messages(got.messages,
                           {{"shop", "conversation", 1781626200000, 0, "start the dev server", "", "unknown",
                             "Starting it in the background.", 30}},
                           "antigravity", "conversation");
  ASSERT_EQ(got.events.size(), 4u);
  EXPECT_EQ(got.events[0].kind, "tool");
  EXPECT_EQ(got.events[0].input, "npm run dev");
  EXPECT_EQ(got.events[0].session, "conversation");
  for (size_t i = 1; i < got.events.size(); ++i) EXPECT_EQ(got.events[i].kind, "subagent_result") << i;
  EXPECT_EQ(testing::tree_fingerprint(conversation), before);

  testing::StoreHome home;
  home.dir("no-system");
  home.dir("no-logs/.system_generated/messages");
  home.file("logs-is-a-file/.system_generated/logs");
  home.dir("no-transcript/.system_generated/logs");
  for (std::string_view name : {"no-system", "no-logs", "logs-is-a-file", "no-transcript"}) {
    ParsedConversation empty;
    const std::string warned = testing::capture_fd(2, [&] { empty = parse_antigravity_transcript(home / name); });
    EXPECT_EQ(warned, "") << name;
    EXPECT_TRUE(empty.complete) << name;
    EXPECT_TRUE(empty.messages.empty() && empty.events.empty()) << name;
  }
}

// Something else where the transcript or a directory above it belongs (a
// link, not followed; a directory; a pipe) is no missing transcript: it is
// named on one line, as discovery names it, and the conversation is
// incomplete with its issue, so that its last good rows stand.
TEST(AntigravityTranscript, WhatStandsInPlaceOfTheTranscriptIsNamed) {
  testing::StoreHome home;
  home.dir("link-target/logs");
  home.dir("system-is-a-link");
  testing::make_symlink(home / "link-target", home / "system-is-a-link/.system_generated");
  home.dir("logs-is-a-link/.system_generated");
  testing::make_symlink(home / "link-target/logs", home / "logs-is-a-link/.system_generated/logs");
  home.file("elsewhere.jsonl", R"({"type":"USER_INPUT","source":"USER_EXPLICIT","content":"q"})");
  testing::make_symlink(home / "elsewhere.jsonl", home / "transcript-is-a-link/.system_generated/logs/transcript.jsonl");
  home.dir("transcript-is-a-dir/.system_generated/logs/transcript.jsonl");
  home.dir("transcript-is-a-pipe/.system_generated/logs");
  // Its mail is still looked at: a record that does not decode is named too.
  home.file("transcript-is-a-dir/.system_generated/messages/m.json", "{");
  ASSERT_EQ(::mkfifo((home / "transcript-is-a-pipe/.system_generated/logs/transcript.jsonl").c_str(), 0644), 0);
  struct Case {
    std::string_view name;
    std::string in_place;  // below the conversation
    std::string kind, reason;
  };
  const std::string link = "symlink sources are not followed";
  const std::string transcript = ".system_generated/logs/transcript.jsonl";
  for (const Case& c : std::initializer_list<Case>{
           {"system-is-a-link", ".system_generated", "unsupported-link", link},
           {"logs-is-a-link", ".system_generated/logs", "unsupported-link", link},
           {"transcript-is-a-link", transcript, "unsupported-link", link},
           {"transcript-is-a-dir", transcript, "source-invalid", "the transcript is a directory, not a file"},
           {"transcript-is-a-pipe", transcript, "unsupported-file-type", "source is not a regular file or directory"},
       }) {
    ParsedConversation got;
    const std::string warned = testing::capture_fd(2, [&] { got = parse_antigravity_transcript(home / c.name); });
    const std::string path = (home / c.name / c.in_place).string();
    std::vector<SourceReadIssue> want{{"antigravity", path, c.kind, c.reason}};
    std::string lines = "  ! antigravity: skipping " + path + ": " + c.reason + "\n";
    if (c.name == std::string_view("transcript-is-a-dir")) {
      const std::string mail = (home / c.name / ".system_generated/messages/m.json").string();
      json::Parser parser;
      const std::string reason = parser.parse("{").error().to_string();
      want.push_back({"antigravity", mail, "source-invalid", reason});
      lines += "  ! antigravity: skipping " + mail + ": " + reason + "\n";
    }
    EXPECT_EQ(warned, lines) << c.name;
    EXPECT_FALSE(got.complete) << c.name;
    EXPECT_EQ(got.issues, want) << c.name;
    EXPECT_TRUE(got.messages.empty() && got.events.empty()) << c.name;
  }
}

TEST(AntigravityTranscript, ProbeDirChain) {
  testing::TempDir dir;
  testing::make_dirs(dir / "a/b");
  testing::write_file(dir / "f");
  testing::make_symlink(dir / "a", dir / "l");
  DirChain found = probe_dir_chain(dir.path(), "a", "b");
  EXPECT_EQ(found.dir, std::optional<stdfs::path>(dir / "a/b"));
  EXPECT_FALSE(found.issue);
  for (auto [first, second] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"a", "c"}, {"x", "b"}, {"f", "b"}}) {
    DirChain absent = probe_dir_chain(dir.path(), first, second);
    EXPECT_FALSE(absent.dir || absent.issue) << first << "/" << second;
  }
  DirChain linked;
  const std::string warned = testing::capture_fd(2, [&] { linked = probe_dir_chain(dir.path(), "l", "b"); });
  EXPECT_FALSE(linked.dir);
  ASSERT_TRUE(linked.issue);
  EXPECT_EQ(linked.issue->path, (dir / "l").native());
  EXPECT_EQ(linked.issue->kind, "unsupported-link");
  EXPECT_EQ(warned, "  ! antigravity: skipping " + (dir / "l").string() + ": symlink sources are not followed\n");
}

}  // namespace
}  // namespace quorl::ingest::antigravity
