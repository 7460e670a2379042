/*
 * Checks how a Claude transcript's path, text and tool inputs yield its parent session, its
 * session id, its project name and whether it is a worker's throwaway. Most tests are tables run
 * in one process, with QUORL_HOME set first where labels depend on the home. Those that need a
 * prefix list or home lookup of their own run in a child process, which reports by exit code and
 * prints mismatches to stderr. Project naming is tested from its parts upwards: a label from one
 * directory, the vote among labels, then the fallback to the transcript's path.
 */
#include "ingest/claude/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "ingest/claude/transcript.h"
#include "support/scoped_env.h"
#include "json/reader.h"

namespace quorl::ingest {
namespace {

namespace stdfs = std::filesystem;

using testing::ScopedEnv;

// Whole path components are compared, with case. In p/subagents/s2/subagents/a.jsonl the last
// match decides, giving s2, and in p/s1//subagents/./a.jsonl the empty and dot parts do not come
// between s1 and its match. A leading slash counts as a component, so /subagents/a.jsonl has the
// parent "/", while a relative subagents/a.jsonl has none.
TEST(ClaudeSubagentParent, IsTheComponentBeforeTheLastSubagents) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  for (const auto& [path, want] : std::initializer_list<Case>{
           {"/h/.claude/projects/-home-alice-app/s1/subagents/agent-1.jsonl", "s1"},
           {"-home-alice-app/s1/subagents/agent-1.jsonl", "s1"},
           {"p/subagents/s2/subagents/a.jsonl", "s2"},
           {"p/s1//subagents/./a.jsonl", "s1"},
           {"subagents/a.jsonl", std::nullopt},
           {"/subagents/a.jsonl", "/"},
           {"p/s1/a.jsonl", std::nullopt},
           {"p/s1/Subagents/a.jsonl", std::nullopt},
           // A component that is not UTF-8 is not counted.
           {"p/s1/\xff/subagents/a.jsonl", "s1"},
       }) {
    EXPECT_EQ(claude_subagent_parent(path), want) << path;
  }
}

TEST(ClaudeFirstSessionId, TakesTheRawValueOfTheFirstLineThatHasOne) {
  struct Case {
    std::string text;
    std::optional<std::string_view> want;
  };
  // The search is confined to one line at a time. In the "open" case the first line has no closing
  // quote, so the search moves on and finds p5 instead of running across the newline. In the
  // "ends" case the only later quote is escaped, which leaves that value open as well.
  for (const auto& [text, want] : std::initializer_list<Case>{
           {R"({"sessionId":"p1"})", "p1"},
           {"{\"a\":1}\n\n{\"x\":\"y\",\"sessionId\":\"p2\",\"sessionId\":\"p3\"}\r\n", "p2"},
           // Escapes are not decoded; an escaped quote does not end the value.
           {R"({"sessionId":"p\"1"})", R"(p\"1)"},
           // Spacing that the raw search does not know is passed over.
           {"{\"sessionId\": \"spaced\"}\n{\"sessionId\":\"p4\"}", "p4"},
           // A line where the value never closes is passed over.
           {"{\"sessionId\":\"open\n{\"sessionId\":\"p5\"}", "p5"},
           {"\"sessionId\":\"\n{\"sessionId\":\"p6\"}", "p6"},
           {"{\"sessionId\":\"ends\\\"}\n{\"sessionId\":\"p7\"}", "p7"},
           // The first value decides even when it is empty.
           {"{\"sessionId\":\"\"}\n{\"sessionId\":\"p8\"}", std::nullopt},
           {"", std::nullopt},
           {"{\"session\":\"p\"}", std::nullopt},
       }) {
    EXPECT_EQ(claude_first_session_id(text), want) << text;
  }
}

// The prefix list is fixed at its first use, so each TMPDIR is tried in a
// fresh process.
bool worker_case_holds(const char* tmpdir, std::string_view first_prefix,
                       std::initializer_list<std::pair<std::string_view, bool>> dirs) {
  // TMPDIR has to be in place before the first call for the prefixes below, because later changes
  // to it have no effect in this process.
  if (tmpdir)
    ::setenv("TMPDIR", tmpdir, 1);
  else
    ::unsetenv("TMPDIR");
  // A mismatch is recorded and the loop goes on, so one run of the child prints every wrong
  // directory before it exits.
  bool ok = true;
  const auto& prefixes = claude_worker_dir_prefixes();
  if (prefixes.empty() || prefixes[0] != first_prefix) {
    std::fprintf(stderr, "first prefix [%s]\n", prefixes.empty() ? "" : prefixes[0].c_str());
    ok = false;
  }
  for (auto [dir, want] : dirs) {
    std::string path = "/h/.claude/projects/" + std::string(dir) + "/s.jsonl";
    if (is_claude_worker_transcript(path) != want) {
      std::fprintf(stderr, "%s: want %d\n", path.c_str(), want);
      ok = false;
    }
  }
  return ok;
}

// A match needs the prefix at the very start, then exactly eight characters that are ASCII
// letters, digits or dashes, with case ignored. ab12cd34 passes, while seven or nine characters
// fail, and so does one with an underscore.
TEST(ClaudeWorkerTranscript, IsRecognisedByItsTemporaryProjectDirectory) {
  // The threadsafe style starts the test binary anew for each child. A plain fork would inherit a
  // prefix list that the parent might already have fixed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // /tmp is a plain directory on the machines this runs on; where it is a
  // link the canonical form adds a second prefix and these still hold.
  EXPECT_EXIT(std::exit(worker_case_holds(nullptr, "-tmp-claude-worker-",
                                          {
                                              {"-tmp-claude-worker-ab12cd34", true},
                                              {"-TMP-CLAUDE-WORKER-AB12CD34", true},
                                              {"-tmp-claude-worker---------", true},
                                              {"-tmp-claude-worker-ab12cd3", false},
                                              {"-tmp-claude-worker-ab12cd34x", false},
                                              {"-tmp-claude-worker-ab_2cd34", false},
                                              {"-home-alice-app", false},
                                              {"x-tmp-claude-worker-ab12cd34", false},
                                          })
                            ? 0
                            : 1),
              ::testing::ExitedWithCode(0), "");
  // The slashes and the dot of /var/tmp/x.y each become a dash. The list follows TMPDIR alone
  // here, so a directory named for /tmp no longer counts as a worker's.
  EXPECT_EXIT(std::exit(worker_case_holds("/var/tmp/x.y", "-var-tmp-x-y-claude-worker-",
                                          {
                                              {"-var-tmp-x-y-claude-worker-0000abcd", true},
                                              {"-tmp-claude-worker-ab12cd34", false},
                                          })
                            ? 0
                            : 1),
              ::testing::ExitedWithCode(0), "");
  // The accented letter takes two bytes in UTF-8 but gives one dash, and the underscore gives the
  // other. Encoding byte by byte would give three dashes before the 1.
  EXPECT_EXIT(std::exit(worker_case_holds("/tmp/caf\u00e9_1", "-tmp-caf--1-claude-worker-",
                                          {{"-tmp-caf--1-claude-worker-zzzzzzzz", true}})
                            ? 0
                            : 1),
              ::testing::ExitedWithCode(0), "");
}

bool canonical_prefix_holds(const std::string& link, const std::string& target) {
  ::setenv("TMPDIR", link.c_str(), 1);
  const auto& prefixes = claude_worker_dir_prefixes();
  std::string encoded;
  // The expected encoding is worked out here independently: /tmp/d/Real would give -tmp-d-real.
  // The cast matters because isalnum is undefined for a negative char.
  for (char c : target) encoded += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
  // The form TMPDIR spells comes first and the resolved one second, so both spellings of the same
  // directory are recognised.
  bool ok = prefixes.size() == 2 && prefixes[1] == encoded + "-claude-worker-";
  if (!ok) std::fprintf(stderr, "prefixes: %zu [%s]\n", prefixes.size(), prefixes.back().c_str());
  return ok;
}

TEST(ClaudeWorkerTranscript, ALinkedTemporaryDirectoryAddsItsCanonicalForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start, so the directory, the link and the target it
  // compares are all its own.
  testing::TempDir dir;
  stdfs::create_directory(dir / "Real");
  stdfs::create_directory_symlink(dir / "Real", dir / "link");
  // Resolving the whole path also covers a link higher up, above the temporary directory itself.
  const std::string target = stdfs::canonical(dir / "Real").string();
  EXPECT_EXIT(std::exit(canonical_prefix_holds((dir / "link").string(), target) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(ClaudeWorkerTranscript, IsCountedAndDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The directory name carries the prefix for /tmp, which is why the child clears TMPDIR before
  // parsing.
  const stdfs::path fixture = stdfs::path(QUORL_TESTDATA) / "claude" / "projects" /
                              "-tmp-claude-worker-ab12cd34" / "w1.jsonl";
  auto holds = [&] {
    ::unsetenv("TMPDIR");
    IntakeTally tally;
    ParsedSource got = parse_claude_transcript(fixture, tally);
    // Dropping a worker's transcript is a complete read, not an error: three are seen, the same
    // three are counted as throwaway, and no row, message or event comes out.
    bool ok = got.outcome == ReadOutcome::Complete && got.messages.empty() && got.events.empty() &&
              tally.seen == 3 && tally.throwaway == 3 && tally.errors == 0 && tally.rows == 0;
    if (!ok) std::fprintf(stderr, "seen %lu throwaway %lu\n", tally.seen.load(), tally.throwaway.load());
    return ok;
  };
  EXPECT_EXIT(std::exit(holds() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ProjectLabelFromDir, NamesTheFirstDirectoryThatIsNotAContainer) {
  ScopedEnv home("QUORL_HOME", "/home/alice");
  struct Case {
    std::string_view dir;
    std::optional<std::string_view> want;
  };
  // The home is stripped first, then container names are passed over, so /home/alice/src/app gives
  // app. A name right after home or users is taken for a user's and skipped too, as bob is in
  // /home/bob/app. A leading double slash skips both server and share, which leaves team. Where
  // only containers remain, as in /tmp/home, there is no label.
  for (auto [dir, want] : std::initializer_list<Case>{
           {"/home/alice/work/app", "work"},
           {"/home/alice/src/app", "app"},
           {"/home/alice", std::nullopt},
           {"/home/alice/", std::nullopt},
           {"/home/bob/app", "app"},
           {"/tmp/build", "build"},
           {"C:\\Users\\Bob\\Desktop\\Proj", "Proj"},
           {"//server/share/team/proj", "team"},
           {"//server", std::nullopt},
           {"/users/ALICE/x", "x"},
           {"D:\\AppData\\Roaming\\Local\\LocalLow\\OneDrive\\Temp\\Documents\\Downloads\\repo", "repo"},
           // The drive does not clear the skip after "users".
           {"/Users/C:/carol/proj", "proj"},
           {"/tmp/home", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(project_label_from_dir(dir), want) << dir;
  }
}

TEST(ProjectLabelFromDir, StripsTheHomeIgnoringAsciiCase) {
  struct Case {
    const char* home;
    std::string_view dir;
    std::optional<std::string_view> want;
  };
  // The home matches by whole components: /srv/database is not under /srv/data, so its label is
  // srv. Slashes and backslashes compare equal. A home of "/" strips nothing that could be a
  // label.
  for (auto [home, dir, want] : std::initializer_list<Case>{
           {"/srv/data", "/srv/data/proj", "proj"},
           {"/srv/data", "/SRV/Data/proj", "proj"},
           {"/srv/data", "/srv/database/proj", "srv"},
           {"/srv/data", "/srv", "srv"},
           {"C:\\Users\\Bob", "c:/users/bob/Desktop/Proj", "Proj"},
           {"/", "/opt/x", "opt"},
       }) {
    ScopedEnv env("QUORL_HOME", home);
    EXPECT_EQ(project_label_from_dir(dir), want) << home << " " << dir;
  }
}

bool home_name_case_holds() {
  ::setenv("QUORL_HOME", "/home/alice", 1);
  // This path is not under the home, so stripping does not apply; alice is skipped because it is
  // the last component of the home. /ALICE shows that case is ignored and that nothing is left to
  // name.
  auto label = project_label_from_dir("/alice/Proj");
  auto other = project_label_from_dir("/ALICE");
  bool ok = label == std::optional<std::string>("Proj") && !other;
  if (!ok) std::fprintf(stderr, "label [%s]\n", label.value_or("(none)").c_str());
  return ok;
}

TEST(ProjectLabelFromDir, PassesOverTheUsersOwnName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has looked up no other home before this one, whereas the table above goes through
  // several.
  EXPECT_EXIT(std::exit(home_name_case_holds() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ClaudeProject, WeighsWorkingDirectoriesAndToolPaths) {
  ScopedEnv home("QUORL_HOME", "/home/alice");
  const stdfs::path path = "/h/.claude/projects/-home-alice-app/s1.jsonl";
  struct Case {
    std::string_view name;
    CwdCounts cwds;
    std::optional<std::string> first_cwd;
    std::vector<std::string> tools;
    std::string_view want;
  };
  // Each working directory adds its count to its label and each tool path adds one. Three for a
  // beat two for b, and /p/one with /p/two gives p two against one for q. Equal sums go to the
  // label that sorts first. With no label at all, the first working directory names the project,
  // the home showing as ~, and failing that the transcript's path does.
  for (const auto& c : std::initializer_list<Case>{
           {"cwd outweighs tools", {{"/home/alice/a", 3}}, "/home/alice/a", {"/home/alice/b/x", "/home/alice/b/y"}, "a"},
           {"tools outweigh cwd", {{"/home/alice/a", 1}}, "/home/alice/a", {"/home/alice/b/x", "/home/alice/b/y"}, "b"},
           {"a tie goes to the smaller label", {{"/home/alice/b", 2}}, "/home/alice/b", {"/home/alice/a/1", "/home/alice/a/2"}, "a"},
           {"a prefix sorts first", {{"/ab", 1}, {"/a", 1}}, "/ab", {}, "a"},
           {"labels add up over cwds", {{"/p/one", 1}, {"/p/two", 1}, {"/q", 1}}, "/q", {}, "p"},
           {"backslashes in tool paths", {}, std::nullopt, {"C:\\Users\\alice\\repo\\main.rs"}, "repo"},
           {"src is no label", {}, std::nullopt, {"src\\main.rs"}, "-home-alice-app"},
           {"a path without a slash is no tool path", {}, std::nullopt, {"main.rs"}, "-home-alice-app"},
           {"no label falls back to the first cwd", {{"/home/alice", 4}}, "/home/alice", {}, "~"},
           {"first cwd decides without labels", {{"/tmp", 1}}, "/tmp", {}, "tmp"},
           {"the path decides without anything else", {}, std::nullopt, {}, "-home-alice-app"},
       }) {
    EXPECT_EQ(claude_project(c.cwds, c.first_cwd, c.tools, path), c.want) << c.name;
  }
}

TEST(ClaudeProject, CollectsPathsFromToolInputs) {
  json::Parser parser;
  auto doc = parser.parse(R"([
    {"type":"tool_use","input":{"path":"/a/p","file_path":"/a/f","notebook_path":"n\\b","pattern":"/x"}},
    {"type":"tool_use","input":{"file_path":"plain.rs","path":7}},
    {"type":"tool_use","input":"/not/an/object"},
    {"type":"text","input":{"file_path":"/t/x"}},
    "tool_use"
  ])");
  ASSERT_TRUE(doc);
  std::vector<std::string> paths;
  claude_tool_input_path(*doc, paths);
  // Paths come out in a fixed key order, file_path, notebook_path, path, whatever order the input
  // has. A pattern is not taken even when it looks like a path, nor is plain.rs, which has no
  // separator, nor a number.
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/f", "n\\b", "/a/p"}));
}

TEST(ClaudePathProject, NamesTheProjectFromTheTranscriptPath) {
  struct Case {
    std::string path;
    std::string_view want;
  };
  // The component after the last "projects" names the project. Without one, the directory holding
  // the session does: proj for proj/s1/subagents/a.jsonl, where s1 is the session, and dir for
  // /h/dir/s1.jsonl. If "projects" ends the path, its parent is used. With no usable directory
  // name, such as one that is not UTF-8, the result is the constant claude.
  for (const auto& [path, want] : std::initializer_list<Case>{
           {"/h/.claude/projects/-home-alice-app/s1.jsonl", "-home-alice-app"},
           {"/h/.claude/projects/-home-alice-app/s1/subagents/a.jsonl", "-home-alice-app"},
           {"/h/projects/x/projects/P/s.jsonl", "P"},
           {"/h/elsewhere/proj/s1/subagents/a.jsonl", "proj"},
           {"/h/.claude/projects", ".claude"},
           {"/h/dir/s1.jsonl", "dir"},
           {"s1/subagents/a.jsonl", "subagents"},
           {"s1.jsonl", "claude"},
           {"/s1.jsonl", "claude"},
           {"../s1.jsonl", "claude"},
           {"/h/\xff/s1.jsonl", "claude"},
       }) {
    EXPECT_EQ(claude_path_project(path), want) << path;
  }
}

}  // namespace
}  // namespace quorl::ingest
