// The kimi session parser over small session directories, each showing a few
// rules: how the timeline's turn starts line up with the context's user
// records, how tool calls meet their results, and what every line counts.

#include "ingest/kimi/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ingest/parser_cases.h"
#include "json/reader.h"
#include "process_capture.h"
#include "support/temp_tree.h"

namespace quorl::ingest {
namespace {

namespace fs = std::filesystem;
using testing::WantEvent;
using testing::WantMessage;
using testing::WantTally;

const fs::path SESSIONS = fs::path(QUORL_TESTDATA) / "kimi" / "sessions";

// Hands out one fresh tally per file name and keeps it for the checks.
struct Tallies {
  std::map<std::string, IntakeTallyRef> by_file;
  IntakeFor intake() {
    return [this](const fs::path& file) {
      auto t = std::make_shared<IntakeTally>();
      by_file[file.filename().string()] = t;
      return t;
    };
  }
};

struct Case {
  std::string dir;
  std::string parent;
  std::vector<WantMessage> messages;
  std::vector<WantEvent> events;
  std::optional<WantTally> context, wire;  // none: the file was not registered
};

TEST(KimiSession, FixtureTable) {
  const std::string before = testing::tree_fingerprint(SESSIONS);
  const std::vector<Case> cases = {
      {"align",
       "",
       {
           // The wrapper record took the third of five turn starts, so this
           // turn takes the fourth: the last starts belong to the last records.
           {"shop", "align", 4000, 0, "fix\nthe bug", "", "unknown", "Looking. Found it.", 18},
           {"shop", "align", 4500, 1, "thanks", "", "unknown", "Welcome.", 8},
       },
       {
           // Before any user record: no running time yet.
           {"tool", "Shell", "ls", 2, "  <system>ERROR: denied", 23, 23, false, "call_early", "align", 0},
           // The wire's time and error result win over the later tool record.
           {"tool", "ReadFile", "a.py", 4, "no such file", 12, 12, false, "call_read", "align", 4250},
           {"tool", "Grep", "not json", 8, "", 0, 0, std::nullopt, "kimi:align:5:1", "align", 4000},
           {"tool", "?", "{}", 2, "", 0, 0, std::nullopt, "kimi:align:5:2", "align", 4000},
           // A string timestamp on the wire is time 0.
           {"tool", "Shell", "git status", 10, "", 0, 0, std::nullopt, "call_late", "align", 0},
       },
       WantTally{.seen = 15, .rows = 2, .agent_rows = 7, .events = 5, .wrapper = 1, .meta = 1, .non_message = 2,
                 .non_human = 1, .errors = 1, .first_error = "key must be a string at line 1 column 2: {oops"},
       WantTally{.seen = 12, .agent_rows = 3, .meta = 6, .non_message = 2, .errors = 1,
                 .first_error = "EOF while parsing an object at line 1 column 46: {\"timestamp\": 8, \"message\": {\"type\": "
                                "\"TurnEnd\""}},
      {"sub1",
       "align",
       {
           // Three user records, two turn starts: the last record keeps the last start.
           {"shop", "sub1", 10000, 0, "one", "", "unknown", "", 0, true, "align"},
           {"shop", "sub1", 20000, 1, "two", "", "unknown", "", 0, true, "align"},
           {"shop", "sub1", 20000, 2, "three", "", "unknown", "", 0, true, "align"},
       },
       {{"tool", "ReadFile", "cv.txt", 6, "résumé", 6, 8, true, "c1", "sub1", 20000}},
       WantTally{.seen = 5, .rows = 3, .agent_rows = 2, .events = 1},
       WantTally{.seen = 2, .meta = 2}},
      {"nowire",
       "",
       {{"shop", "nowire", 0, 0, "hello", "", "unknown", "hi", 2}},
       {{"tool", "Shell", "pwd", 3, "/srv", 4, 4, true, "t1", "nowire", 0}},
       WantTally{.seen = 4, .rows = 1, .agent_rows = 2, .events = 1, .empty_text = 1},
       std::nullopt},
      // No context: nothing, complete, and neither file is registered.
      {"nocontext", "", {}, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {
      Tallies tallies;
      KimiSession got = parse_kimi_session({SESSIONS / c.dir, "shop", c.parent}, tallies.intake());
      EXPECT_TRUE(got.complete) << c.dir;
      testing::expect_messages(got.messages, c.messages, "kimi", c.dir);
      testing::expect_events(got.events, c.events, "kimi", c.dir);
      EXPECT_EQ(tallies.by_file.contains("context.jsonl"), c.context.has_value()) << c.dir;
      EXPECT_EQ(tallies.by_file.contains("wire.jsonl"), c.wire.has_value()) << c.dir;
      if (c.context) testing::expect_tally(*tallies.by_file["context.jsonl"], *c.context, c.dir + " context");
      if (c.wire) testing::expect_tally(*tallies.by_file["wire.jsonl"], *c.wire, c.dir + " wire");
    }
  }
  EXPECT_EQ(testing::tree_fingerprint(SESSIONS), before) << "parsing changed the fixtures";
}

// Something else where context.jsonl or wire.jsonl belongs (a link, not
// followed; a directory; a pipe), or a file of which not one line is JSON,
// is no missing file: the session's rows (or their times) cannot be told,
// so it is named on one line, as discovery names it, and the session is
// incomplete with that issue, which keeps its last good rows.
TEST(KimiSession, WhatStandsInPlaceOfItsFilesIsNamed) {
  const std::string context = R"({"role":"user","content":"hi"})" "\n";
  const std::string wire = R"({"timestamp": 1, "message": {"type": "TurnBegin"}})" "\n";
  struct Case {
    std::string_view name;
    std::string_view file;  // the one put out of place
    std::function<void(const fs::path& at)> place;
    std::string kind, reason;
  };
  const std::string link = "symlink sources are not followed";
  const auto linked = [](const fs::path& at) { testing::make_symlink(at.parent_path() / "elsewhere", at); };
  const auto directory = [](const fs::path& at) { testing::make_dirs(at); };
  const auto pipe = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
  const auto garbage = [](const fs::path& at) { testing::write_file(at, "{not json\n\x01\x02\n"); };
  json::Parser parser;
  const std::string not_json = parser.parse("{not json").error().to_string();
  for (const Case& c : std::initializer_list<Case>{
           {"context link", "context.jsonl", linked, "unsupported-link", link},
           {"context directory", "context.jsonl", directory, "source-invalid",
            "the context is a directory, not a file"},
           {"context pipe", "context.jsonl", pipe, "unsupported-file-type", "source is not a regular file or directory"},
           {"context garbage", "context.jsonl", garbage, "source-invalid", not_json},
           {"wire link", "wire.jsonl", linked, "unsupported-link", link},
           {"wire directory", "wire.jsonl", directory, "source-invalid", "the timeline is a directory, not a file"},
           {"wire pipe", "wire.jsonl", pipe, "unsupported-file-type", "source is not a regular file or directory"},
           {"wire garbage", "wire.jsonl", garbage, "source-invalid", not_json},
       }) {
    testing::TempDir dir;
    testing::write_file(dir / "s" / "elsewhere", context);
    for (std::string_view name : {"context.jsonl", "wire.jsonl"}) {
      const fs::path at = dir / "s" / name;
      if (name == c.file) {
        c.place(at);
      } else {
        testing::write_file(at, name == "wire.jsonl" ? wire : context);
      }
    }
    Tallies tallies;
    KimiSession got;
    const std::string err =
        testing::capture_fd(2, [&] { got = parse_kimi_session({dir / "s", "p", ""}, tallies.intake()); });
    const std::string path = (dir / "s" / c.file).string();
    EXPECT_EQ(err, "  ! kimi: skipping " + path + ": " + c.reason + "\n") << c.name;
    EXPECT_FALSE(got.complete) << c.name;
    EXPECT_EQ(got.issues, (std::vector<SourceReadIssue>{{"kimi", path, c.kind, c.reason}})) << c.name;
  }
}

TEST(KimiSession, WhatCannotBeLookedAtMakesTheSessionIncomplete) {
  // A lookup that fails for another reason than absence (a name the system
  // refuses as too long) is a read that fell short, never an empty session.
  testing::TempDir dir;
  Tallies tallies;
  KimiSession odd;
  const fs::path session = dir / std::string(300, 'x');
  const std::string err =
      testing::capture_fd(2, [&] { odd = parse_kimi_session({session, "p", ""}, tallies.intake()); });
  EXPECT_EQ(err, "  ! kimi: skipping " + (session / "context.jsonl").string() + ": File name too long (os error 36)\n");
  EXPECT_FALSE(odd.complete);
  ASSERT_EQ(odd.issues.size(), 1u);
  EXPECT_EQ(odd.issues[0].reason, "File name too long (os error 36)");
  EXPECT_TRUE(odd.messages.empty());
}

TEST(KimiSession, ContentText) {
  json::Parser parser;
  struct Case {
    std::string_view json, want;
  };
  for (auto [text, want] : std::initializer_list<Case>{
           {R"("as is")", "as is"},
           {R"(["plain", {"type":"text","text":"x"}, {"type":"think","text":"no"}, {"type":"text","text":"z"}])",
            "x\nz"},
           {R"([{"type":"text","text":""}, {"type":"text","text":"a"}])", "a"},
           {R"([{"type":"text","text":5}])", ""},
           {R"({"type":"text","text":"object"})", ""},
           {"null", ""},
       }) {
    auto v = parser.parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(kimi_content_text(*v), want) << text;
  }
}

}  // namespace
}  // namespace quorl::ingest
