// The cline task parser over small task files: human turns unwrapped from the
// extension's tags, replies and models attached, tool calls completed by
// either shape of result, and what every element and failure counts.

#include "ingest/cline/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "ingest/parser_cases.h"
#include "process_capture.h"
#include "support/temp_tree.h"

namespace quorl::ingest {
namespace {

namespace fs = std::filesystem;
using testing::WantEvent;
using testing::WantMessage;
using testing::WantTally;

const fs::path TASKS = fs::path(QUORL_TESTDATA) / "cline" / "tasks";
constexpr int64_t T0 = 1700000000000;  // the first fixture's task id

TEST(ClineTask, FixtureTable) {
  const std::optional<ClineHistoryEntry> known = ClineHistoryEntry{"/home/u/proj", "model-a"};
  struct Case {
    std::optional<ClineHistoryEntry> history;
    testing::ParserCase want;
  };
  const std::vector<Case> cases = {
      {known,
       {TASKS / "1700000000000" / "api_conversation_history.json",
        {
            // Environment details dropped, the task tag unwrapped; a time
            // that is not an integer falls back to the task id.
            {"proj", "1700000000000", T0, 0, "rename the file", "model-a", "explicit", "Reading first. Renamed.", 23},
            // The tag order decides: task before feedback.
            {"proj", "1700000000000", 1700000004000, 1, "also docs", "model-a", "explicit", "", 0},
            {"proj", "1700000000000", T0, 2, "</task>closing first<task>", "model-a", "explicit", "", 0},
        },
        {
            {"tool", "read_file", "a.py", 4, "print(1)\nprint(2)", 17, 17, true, "toolu_1", "1700000000000", T0},
            // A blank id is generated and never matched.
            {"tool", "list_files", ".", 1, "", 0, 0, std::nullopt, "cline:1:2", "1700000000000", T0},
            // Of two calls with one id, the result fills the later.
            {"tool", "x", "a", 1, "", 0, 0, std::nullopt, "dup", "1700000000000", T0},
            {"tool", "x", "b", 1, "OUT", 3, 3, false, "dup", "1700000000000", T0},
        },
        WantTally{.seen = 12, .rows = 3, .agent_rows = 5, .events = 4, .wrapper = 1, .non_human = 2,
                  .empty_text = 1}}},
      {std::nullopt,
       {TASKS / "task-b" / "api_conversation_history.json",
        {
            // The model comes from the first later reply that names one.
            {"cline", "task-b", 1000, 0, "fix the login", "model-c", "explicit", "Let me look. Done.", 18},
            {"cline", "task-b", 5000, 1, "thanks", "model-d", "explicit", "Bye.", 4},
        },
        {
            // Results given as "[tool ...] Result:" text complete the
            // earliest waiting call of that tool; they are no human turns.
            {"tool", "read_file", "login.ts", 8, "export {}", 9, 9, std::nullopt, "cline:1:1", "task-b", 2000},
            {"tool", "read_file", "auth.ts", 7, "const auth = 1;", 15, 15, std::nullopt, "cline:1:2", "task-b", 2000},
            {"tool", "execute_command", "npm test", 8, "Command executed.\nOutput: ok", 28, 28, std::nullopt,
             "cline:1:3", "task-b", 2000},
        },
        WantTally{.seen = 8, .rows = 2, .agent_rows = 3, .events = 3, .non_human = 3}}},
  };
  const std::string before = testing::tree_fingerprint(TASKS);
  for (const Case& c : cases) {
    const std::string where = c.want.fixture.parent_path().filename().string();
    for (int pass = 0; pass < 2; ++pass) {
      auto tally = std::make_shared<IntakeTally>();
      CollectReport got = parse_cline_task(c.want.fixture.parent_path(), c.history, [&](const fs::path&) { return tally; });
      EXPECT_EQ(got.outcome, ReadOutcome::Complete) << where;
      EXPECT_TRUE(got.issues.empty()) << where;
      testing::expect_messages(got.messages, c.want.messages, "cline", where);
      testing::expect_events(got.events, c.want.events, "cline", where);
      testing::expect_tally(*tally, c.want.tally, where);
    }
  }
  EXPECT_EQ(testing::tree_fingerprint(TASKS), before) << "parsing changed the fixtures";
}

TEST(ClineTask, ContentThatCannotBeUsed) {
  testing::TempDir dir;
  const ClineHistoryEntry known{"/p", "m"};
  struct Case {
    const char* name;
    std::string content;  // of the task file
    bool in_history;
    ReadOutcome outcome;
    std::string reason;  // of the one issue; none when empty
    WantTally tally;
  };
  for (const Case& c : std::vector<Case>{
           {"not json, known", "[{", true, ReadOutcome::Invalid, "EOF while parsing an object at line 1 column 2",
            WantTally{.seen = 1, .errors = 1, .first_error = "EOF while parsing an object at line 1 column 2: [{"}},
           // A task the history does not know is no less a task: its rows
           // were published all the same.
           {"not json, unknown", "[{", false, ReadOutcome::Invalid, "EOF while parsing an object at line 1 column 2",
            WantTally{.seen = 1, .errors = 1, .first_error = "EOF while parsing an object at line 1 column 2: [{"}},
           {"object, known", "{}", true, ReadOutcome::Invalid, "expected top-level message array",
            WantTally{.seen = 1, .errors = 1, .first_error = "expected top-level message array"}},
           {"object, unknown", "{}", false, ReadOutcome::Invalid, "expected top-level message array",
            WantTally{.seen = 1, .errors = 1, .first_error = "expected top-level message array"}},
           {"empty array", "[]", true, ReadOutcome::Complete, "", WantTally{}},
       }) {
    const fs::path task = dir / c.name;
    const fs::path file = task / "api_conversation_history.json";
    testing::write_file(file, c.content);
    auto tally = std::make_shared<IntakeTally>();
    CollectReport got;
    const std::string err = testing::capture_fd(2, [&] {
      got = parse_cline_task(task, c.in_history ? std::optional(known) : std::nullopt,
                             [&](const fs::path&) { return tally; });
    });
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_TRUE(got.messages.empty()) << c.name;
    if (c.reason.empty()) {
      EXPECT_TRUE(got.issues.empty()) << c.name;
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(got.issues, (std::vector<SourceReadIssue>{{"cline", file.string(), "source-invalid", c.reason}}))
          << c.name;
      EXPECT_EQ(err, "  ! cline: skipping " + file.string() + ": " + c.reason + "\n") << c.name;
    }
    testing::expect_tally(*tally, c.tally, c.name);
  }

  // A missing file is no task file: nothing, not even a tally.
  bool registered = false;
  CollectReport missing = parse_cline_task(dir / "missing", known, [&](const fs::path&) {
    registered = true;
    return std::make_shared<IntakeTally>();
  });
  EXPECT_EQ(missing.outcome, ReadOutcome::Complete);
  EXPECT_TRUE(missing.messages.empty() && missing.issues.empty());
  EXPECT_FALSE(registered);
}

// Something else where the conversation belongs (a link, not followed; a
// directory; a pipe) is no task without one: named on one line, as discovery
// names it, and its issue keeps the task's last good rows. Nothing is
// counted on a tally.
TEST(ClineTask, WhatStandsInPlaceOfTheConversationIsNamed) {
  testing::TempDir dir;
  testing::write_file(dir / "target.json", "[{\"role\":\"user\",\"content\":\"hi\"}]");
  testing::make_symlink(dir / "target.json", dir / "linked" / "api_conversation_history.json");
  testing::make_dirs(dir / "directory" / "api_conversation_history.json");
  testing::make_dirs(dir / "pipe");
  ASSERT_EQ(::mkfifo((dir / "pipe" / "api_conversation_history.json").c_str(), 0644), 0);
  struct Case {
    const char* name;
    ReadOutcome outcome;
    std::string kind, reason;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"linked", ReadOutcome::Skipped, "unsupported-link", "symlink sources are not followed"},
           {"directory", ReadOutcome::Invalid, "source-invalid", "the task's conversation is a directory, not a file"},
           {"pipe", ReadOutcome::Skipped, "unsupported-file-type", "source is not a regular file or directory"},
       }) {
    const std::string file = (dir / c.name / "api_conversation_history.json").string();
    bool registered = false;
    CollectReport got;
    const std::string err = testing::capture_fd(2, [&] {
      got = parse_cline_task(dir / c.name, std::nullopt, [&](const fs::path&) {
        registered = true;
        return std::make_shared<IntakeTally>();
      });
    });
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_TRUE(got.messages.empty()) << c.name;
    EXPECT_EQ(got.issues, (std::vector<SourceReadIssue>{{"cline", file, c.kind, c.reason}})) << c.name;
    EXPECT_EQ(err, "  ! cline: skipping " + file + ": " + c.reason + "\n") << c.name;
    EXPECT_FALSE(registered) << c.name;
  }
}

TEST(ClineTask, TimesModelsAndTags) {
  testing::TempDir dir;
  struct Case {
    const char* task;    // the directory name gives the fallback time
    std::string element; // one user element
    int64_t ts;
    std::string text, model;
  };
  for (const Case& c : std::vector<Case>{
           {"-42", R"({"role":"user","content":"a"})", -42, "a", "hist"},
           {"12a", R"({"role":"user","content":"a"})", 0, "a", "hist"},
           {"99999999999999999999", R"({"role":"user","content":"a","ts":"5"})", 0, "a", "hist"},
           {"7", R"({"role":"user","content":"a","ts":18446744073709551615})", 7, "a", "hist"},
           // An empty modelId is a model too: it hides the history's.
           {"8", R"({"role":"user","content":"a","modelInfo":{"modelId":""}})", 8, "a", ""},
           {"9",
            R"({"role":"user","content":"x <environment_details>1</environment_details> y <environment_details>2</environment_details> z"})",
            9, "x  z", "hist"},
           {"10", R"({"role":"user","content":"<answer>yes</answer>"})", 10, "yes", "hist"},
           {"11", R"({"role":"user","content":"<user_message> hi </user_message>"})", 11, "hi", "hist"},
       }) {
    testing::write_file(dir / c.task / "api_conversation_history.json", "[" + c.element + "]");
    CollectReport got = parse_cline_task(dir / c.task, ClineHistoryEntry{"", "hist"},
                                         [](const fs::path&) { return std::make_shared<IntakeTally>(); });
    ASSERT_EQ(got.messages.size(), 1u) << c.task;
    EXPECT_EQ(got.messages[0].ts, c.ts) << c.task;
    EXPECT_EQ(got.messages[0].text, c.text) << c.task;
    EXPECT_EQ(got.messages[0].model, c.model) << c.task;
    EXPECT_EQ(got.messages[0].project, "cline") << c.task;  // a history without cwd
  }
}

}  // namespace
}  // namespace quorl::ingest
