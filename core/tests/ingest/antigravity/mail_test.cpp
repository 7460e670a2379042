#include "ingest/antigravity/mail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ingest/parser_cases.h"
#include "ingest/store_home.h"
#include "intake.h"
#include "json/reader.h"
#include "printable.h"
#include "process_capture.h"
#include "support/temp_tree.h"

namespace quorl::ingest::antigravity {
namespace {

namespace stdfs = std::filesystem;
using testing::WantEvent;

const stdfs::path CONVERSATION = stdfs::path(QUORL_TESTDATA) / "antigravity" / "conversation";

// The intake records registered while `f` ran, by file name: the counters
// that are not 0, and the start of the first error.
std::map<std::string, std::string> intake_during(const stdfs::path& scratch, const std::function<void()>& f) {
  const stdfs::path stats = scratch / "intake.json";
  EXPECT_TRUE(flush_intake_stats(stats));  // drains what earlier tests registered
  stdfs::remove(stats);
  f();
  EXPECT_TRUE(flush_intake_stats(stats));
  const std::string text = testing::read_file(stats);
  json::Parser parser;
  auto doc = parser.parse(text);
  EXPECT_TRUE(doc);
  std::map<std::string, std::string> out;
  if (!doc) return out;
  for (json::Member file : doc->find("files")->members()) {
    std::string line;
    for (json::Member m : file.value.members()) {
      if (m.name() == "agent" || m.name() == "key") continue;
      if (m.name() == "first_error") {
        line += " first_error=" + std::string(m.value.get_string()->substr(0, 13));
      } else if (m.name() == "skips") {
        for (json::Member s : m.value.members()) line += " " + std::string(s.name()) + "=" + std::string(s.value.raw());
      } else if (m.value.raw() != "0") {
        line += " " + std::string(m.name()) + "=" + std::string(m.value.raw());
      }
    }
    out[stdfs::path(file.name()).filename().string()] = line;
  }
  return out;
}

TEST(AntigravityMail, RecordsOfSubagentTasksBecomeResultEvents) {
  testing::TempDir scratch;
  const std::string before = testing::tree_fingerprint(CONVERSATION);
  std::vector<Event> events;
  std::vector<SourceReadIssue> issues;
  bool complete = false;
  std::string err;
  auto intake = intake_during(scratch.path(), [&] {
    err = testing::capture_fd(2, [&] { complete = read_antigravity_mail(CONVERSATION, "s", events, issues); });
  });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(complete);
  EXPECT_TRUE(issues.empty());
  const std::string finished = R"(Task id "conversation/task-7" finished with exit code 0)";
  const std::string title200 = std::string(200, 't') + "\u2026";
  testing::expect_events(
      events,
      {
          // A title names the event; the child is the sender's last part.
          {"subagent_result", "Running dev server finished", "task-7", 6, finished, finished.size(), finished.size(),
           std::nullopt, "m-1", "s", 1781628808526},
          // Without an id the file's stem is the call id; seconds become ms.
          {"subagent_result", "task-12", "task-12", 7, "done", 4, 4, std::nullopt, "abc", "s", 1700000000000},
          // An empty id is kept; a long title is cut; no content, no output.
          {"subagent_result", title200, "task-20", 7, "", 0, 0, std::nullopt, "", "s", 1700000000123},
      },
      "antigravity", "mail");
  // Mail from elsewhere is counted under meta; other names, the upper-case
  // extension and what lies below the directory are not sources.
  EXPECT_EQ(intake, (std::map<std::string, std::string>{
                        {"a1.json", " seen=1 agent_rows=1 events=1"},
                        {"abc.json", " seen=1 agent_rows=1 events=1"},
                        {"b-user.json", " seen=1 meta=1"},
                        {"e-title.json", " seen=1 agent_rows=1 events=1"},
                        {"read.json", " seen=1 meta=1"},
                    }));
  EXPECT_EQ(testing::tree_fingerprint(CONVERSATION), before);
}

// A record that does not decode (not JSON, cut short, trailing text, a
// field of the wrong type) is no mail: what it said is unknown, so it is
// named on one line and its issue makes the read incomplete, and the
// conversation's last good rows stand in. The other records still count.
TEST(AntigravityMail, RecordsThatDoNotDecodeAreNamed) {
  testing::StoreHome home;
  const stdfs::path messages = home.dir("c/.system_generated/messages");
  home.file("c/.system_generated/messages/a-good.json", R"({"id": "m-1", "sender": "c/task-1", "content": "ok"})");
  struct Case {
    std::string_view name;
    std::string_view bytes;
  };
  const std::vector<Case> bad{
      {"b-trailing.json", R"({"id": "m-4", "sender": "c/task-9", "content": "x"} trailing)"},
      {"c-number.json", R"({"id": "m-5", "sender": "c/task-9", "content": 42})"},
      {"d-cut.json", R"({"id": "m-6", "sender": "c/ta)"},
      {"e-empty.json", ""},
      {"f-bytes.json", "\xff\xfe\x00\x01"},
  };
  std::string want_err;
  std::vector<SourceReadIssue> want;
  for (const Case& c : bad) {
    home.file(("c/.system_generated/messages/" + std::string(c.name)).c_str(), c.bytes);
    // The reason is the decoder's own text, as the tally notes it.
    json::Parser parser;
    auto doc = parser.parse(c.bytes);
    const std::string reason = std::string(c.name) == "c-number.json" ? std::string("invalid type")
                                                                         : doc.error().to_string();
    want.push_back({"antigravity", (messages / c.name).native(), "source-invalid", reason});
  }
  std::vector<Event> events;
  std::vector<SourceReadIssue> issues;
  bool complete = true;
  const std::string err =
      testing::capture_fd(2, [&] { complete = read_antigravity_mail(home / "c", "s", events, issues); });
  EXPECT_FALSE(complete);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].call_id, "m-1");
  ASSERT_EQ(issues.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(issues[i].path, want[i].path) << i;
    EXPECT_EQ(issues[i].kind, want[i].kind) << i;
    EXPECT_TRUE(issues[i].reason.starts_with(want[i].reason)) << issues[i].reason;
    want_err += "  ! antigravity: skipping " + issues[i].path + ": " + printable(issues[i].reason) + "\n";
  }
  EXPECT_EQ(err, want_err);
}

// A messages directory that is missing or no directory is no mail; a link
// where it or a record belongs is not followed but reported, and so is a
// directory named like a record: either may stand for mail that was read
// before. What is named otherwise, or lies below, is not a record.
TEST(AntigravityMail, MissingOrOddMessageDirectories) {
  testing::StoreHome home;
  home.dir("none/.system_generated/logs");
  home.file("file/.system_generated/messages", "{}");
  home.dir("inside/.system_generated/messages/sub");
  home.file("elsewhere.json", R"({"sender": "x/task-1"})");
  testing::make_symlink(home / "elsewhere.json", home / "inside/.system_generated/messages/notes");
  for (std::string_view name : {"none", "file", "inside", "absent"}) {
    std::vector<Event> events;
    std::vector<SourceReadIssue> issues;
    bool complete = false;
    const std::string err =
        testing::capture_fd(2, [&] { complete = read_antigravity_mail(home / name, "s", events, issues); });
    EXPECT_TRUE(complete) << name;
    EXPECT_TRUE(events.empty() && issues.empty()) << name;
    EXPECT_EQ(err, "") << name;
  }

  home.dir("target");
  home.dir("link/.system_generated");
  testing::make_symlink(home / "target", home / "link/.system_generated/messages");
  testing::make_symlink(home / "elsewhere.json", home / "record-link/.system_generated/messages/l.json");
  home.dir("record-dir/.system_generated/messages/r.json");
  struct Case {
    std::string_view name;
    std::string in_place;  // below the conversation
    std::string kind, reason;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"link", ".system_generated/messages", "unsupported-link", "symlink sources are not followed"},
           {"record-link", ".system_generated/messages/l.json", "unsupported-link", "symlink sources are not followed"},
           {"record-dir", ".system_generated/messages/r.json", "source-invalid",
            "the mail record is a directory, not a file"},
       }) {
    std::vector<Event> events;
    std::vector<SourceReadIssue> issues;
    bool complete = true;
    const std::string err =
        testing::capture_fd(2, [&] { complete = read_antigravity_mail(home / c.name, "s", events, issues); });
    const std::string path = (home / c.name / c.in_place).string();
    EXPECT_FALSE(complete) << c.name;
    EXPECT_EQ(issues, (std::vector<SourceReadIssue>{{"antigravity", path, c.kind, c.reason}})) << c.name;
    EXPECT_EQ(err, "  ! antigravity: skipping " + path + ": " + c.reason + "\n") << c.name;
  }
}

TEST(AntigravityMail, Timestamps) {
  struct Case {
    std::string_view json;
    int64_t want;
  };
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  for (const Case& c : std::initializer_list<Case>{
           {"1.7e9", 1700000000000},
           {"1700000000", 1700000000000},
           {"1.7e12", 1700000000000},
           {R"("1700000000")", 1700000000000},
           {R"(" 1700000000123 ")", 1700000000123},
           {R"("1.5")", 1500},
           {R"("+2")", 2000},
           {R"("2025-01-01T10:00:00+02:00")", 1735718400000},
           {R"("1970-01-01T00:00:00Z")", 0},
           {R"("yesterday")", 0},
           {R"("")", 0},
           {"-5", -5},
           {"0", 0},
           {"99999999999", 99999999999000},
           {"100000000000", 100000000000},
           {"1e300", MAX},
           {"-1e300", MIN},
           {"true", 0},
           {"{}", 0},
           {"[1]", 0},
           {"null", 0},
       }) {
    json::Parser parser;
    auto doc = parser.parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(json_timestamp_ms(*doc), c.want) << c.json;
  }
}

}  // namespace
}  // namespace quorl::ingest::antigravity
