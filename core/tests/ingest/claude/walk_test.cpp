/*
 * Checks how session files are found below a projects root: which paths are collected, in what
 * order, and what is written to stderr about the rest. The tests build small trees in a temporary
 * home, run either the listing of a whole root or the walk of one directory at a given depth, and
 * compare both the paths and the captured warnings. The last test joins listing and parsing on a
 * sample home and makes sure that reading changes nothing there.
 */
#include "ingest/claude/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "support/unprivileged.h"
#include "process_capture.h"
#include "digest.h"
#include "ingest/claude/transcript.h"

namespace quorl::ingest {
namespace {

namespace stdfs = std::filesystem;

using testing::sorted_lines;

// Creates the missing parent directories as well, so a test can name files in any order. The
// content is a bare object, as these tests look at paths and not at what the files hold.
void touch(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  testing::write_bytes(path, "{}\n");
}

// Plain string order would differ from the one expected here: '-' and '.' sort before '/', so
// "P-x/T.jsonl" would come ahead of everything in "P", and "P/a.b.jsonl" ahead of
// "P/a/b/c/d/e/S.jsonl".
TEST(ClaudeListTranscripts, CollectsTranscriptsTwoToSevenComponentsDeepInPathOrder) {
  testing::TempDir home;
  const stdfs::path root = home / ".claude" / "projects";
  // Components are counted below the root. "x.jsonl" has one and is too shallow, the path ending
  // in "e/S.jsonl" has seven and is the deepest taken, and the one through "f" has eight. The
  // ending must be lower case and must follow a name, so "S.JSONL" and ".jsonl" are left out.
  for (const char* rel : {"x.jsonl", "P/S.jsonl", "P/a/b/c/d/e/S.jsonl", "P/a/b/c/d/e/f/S.jsonl", "P/S.JSONL",
                          "P/.jsonl", "P/notes.txt", "P/s1/subagents/agent-1.jsonl", "P-x/T.jsonl", "P/a.b.jsonl"})
    touch(root / rel);
  // A directory and a pipe with a fitting name are left out without a warning; of the odd entries
  // here, just the links are named on stderr.
  stdfs::create_directories(root / "P" / "dir.jsonl");
  ::mkfifo((root / "P" / "fifo.jsonl").c_str(), 0600);
  stdfs::create_symlink(root / "P" / "S.jsonl", root / "P" / "link.jsonl");
  stdfs::create_directory_symlink(root / "P" / "a", root / "P" / "linkdir");
  stdfs::create_directory_symlink(root / "P", root / "L");

  std::vector<stdfs::path> files;
  std::string err = testing::capture_fd(2, [&] { files = claude_list_transcripts(root); });
  // Component-wise: a directory sorts before the names it is a prefix of.
  EXPECT_EQ(files, (std::vector<stdfs::path>{root / "P/S.jsonl", root / "P/a/b/c/d/e/S.jsonl", root / "P/a.b.jsonl",
                                             root / "P/s1/subagents/agent-1.jsonl", root / "P-x/T.jsonl"}));
  const std::string skip = "  ! claude: skipping ";
  // Both sides are sorted, so the test does not fix the order in which the links are met.
  EXPECT_EQ(sorted_lines(err), sorted_lines(skip + (root / "L").string() + ": symlink sources are not followed\n" +
                                            skip + (root / "P/link.jsonl").string() +
                                            ": symlink sources are not followed\n" + skip +
                                            (root / "P/linkdir").string() + ": symlink sources are not followed\n"));
}

TEST(ClaudeListTranscripts, AMissingOrOddRootGivesNoFiles) {
  testing::TempDir home;
  stdfs::create_directories(home / "real" / "P");
  touch(home / "real" / "P" / "S.jsonl");
  stdfs::create_directories(home / "linked" / ".claude");
  // The link leads to a tree with a usable transcript, so an empty list shows that the link was
  // not followed rather than that nothing was there.
  stdfs::create_directory_symlink(home / "real", home / "linked" / ".claude" / "projects");
  touch(home / "file" / ".claude" / "projects");
  // Here ".claude" itself is a file, so looking up "projects" below it fails with the system's own
  // error, unlike the case above, where the root exists but is a file.
  touch(home / "notdir" / ".claude");
  struct Case {
    stdfs::path root;
    std::string err;
  };
  const std::string skip = "  ! claude: skipping ";
  // A missing root is silent, while a root of the wrong kind is named once with its cause.
  for (const auto& c : std::initializer_list<Case>{
           {home / "missing" / ".claude" / "projects", ""},
           {home / "linked" / ".claude" / "projects",
            skip + (home / "linked/.claude/projects").string() + ": symlink sources are not followed\n"},
           {home / "file" / ".claude" / "projects",
            skip + (home / "file/.claude/projects").string() + ": source root is not a plain directory\n"},
           {home / "notdir" / ".claude" / "projects",
            skip + (home / "notdir/.claude/projects").string() + ": Not a directory (os error 20)\n"},
       }) {
    std::vector<stdfs::path> files;
    std::string err = testing::capture_fd(2, [&] { files = claude_list_transcripts(c.root); });
    EXPECT_TRUE(files.empty()) << c.root;
    EXPECT_EQ(err, c.err) << c.root;
  }
}

TEST(WalkClaudeProjects, WarnsAboutWhatItCannotReadAndGoesOn) {
  testing::TempDir home;
  touch(home / "P" / "S.jsonl");
  touch(home / "file.jsonl");
  const std::string skip = "  ! claude: skipping ";
  struct Case {
    stdfs::path dir;
    uint8_t depth;
    size_t files;
    std::string err;
  };
  // Depth 0 puts "S.jsonl" at two components and depth 5 at seven, the last that is taken; depth 6
  // would make eight, so the walk gives nothing and does not warn. Unlike a missing root in the
  // listing, a missing directory is warned about here.
  for (const auto& c : std::initializer_list<Case>{
           {home / "P", 0, 1, ""},
           {home / "P", 5, 1, ""},
           {home / "P", 6, 0, ""},
           {home / "gone", 0, 0, skip + (home / "gone").string() + ": No such file or directory (os error 2)\n"},
           {home / "file.jsonl", 0, 0, skip + (home / "file.jsonl").string() + ": source is not a plain directory\n"},
       }) {
    std::vector<stdfs::path> files;
    std::string err = testing::capture_fd(2, [&] { walk_claude_projects(c.dir, files, c.depth); });
    // The cast is needed because a uint8_t would be streamed as a character, not as a number.
    EXPECT_EQ(files.size(), c.files) << c.dir << " depth " << int(c.depth);
    EXPECT_EQ(err, c.err) << c.dir;
  }
}

TEST(WalkClaudeProjects, AnUnlistableDirectoryIsWarnedAboutWithItsPath) {
  // Permission bits do not stop a privileged user, for whom the locked directory would list
  // normally and the test would fail.
  QUORL_RUN_UNPRIVILEGED();
  testing::TempDir home;
  touch(home / "P" / "locked" / "S.jsonl");
  touch(home / "P" / "S.jsonl");
  ::chmod((home / "P" / "locked").c_str(), 0);
  std::vector<stdfs::path> files;
  // The mode is put back right after the walk and before the checks, so that the temporary tree
  // can be removed whatever they find.
  std::string err = testing::capture_fd(2, [&] { walk_claude_projects(home / "P", files, 0); });
  ::chmod((home / "P" / "locked").c_str(), 0700);
  EXPECT_EQ(files, std::vector<stdfs::path>{home / "P" / "S.jsonl"});
  EXPECT_EQ(err, "  ! claude: skipping " + (home / "P" / "locked").string() + ": Permission denied (os error 13)\n");
}

// The sample home of the README's demo reads as its sessions say, and reading
// it leaves every file as it was.
TEST(ClaudeListTranscripts, TheSampleHomeReadsAsItsSessionsSay) {
  const stdfs::path root = stdfs::path(QUORL_TESTDATA) / ".." / "examples" / "home" / ".claude" / "projects";
  // One line for each entry with its path, modification time and, for a regular file, a digest of
  // its content. A rewrite with the same bytes would still show in the time. The lines are not
  // sorted, so the comparison relies on both passes visiting the entries in the same order.
  auto state = [&] {
    std::string all;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
      struct stat st;
      ::lstat(entry.path().c_str(), &st);
      all += entry.path().string() + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
             ":" + (entry.is_regular_file() ? sha256_hex(testing::read_file(entry.path())) : std::string()) + "\n";
    }
    return all;
  };
  const std::string before = state();
  std::vector<stdfs::path> files;
  std::string err = testing::capture_fd(2, [&] { files = claude_list_transcripts(root); });
  EXPECT_EQ(err, "");
  // The loop below indexes the expected rows by file position, so any other count has to end the
  // test here.
  ASSERT_EQ(files.size(), 4u);

  struct Want {
    std::string_view project, session, parent;
    bool side;
    size_t events;
  };
  // The rows follow the path order of the listing. The agent's file lies in a directory named
  // after its parent session, and that directory sorts before the parent's own ".jsonl" file, so
  // the agent comes first.
  const std::vector<Want> want{
      {"blog", "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f", "", false, 0},
      {"notes-app", "7f3c9a12-4b8e-4d21-a6f0-1c2d3e4f5a61", "", false, 2},
      {"notes-app", "agent-a4f09c1e", "b21e6d70-93c4-4f1a-8e55-2a7c9d0b4e12", true, 1},
      {"notes-app", "b21e6d70-93c4-4f1a-8e55-2a7c9d0b4e12", "", false, 1},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    IntakeTally tally;
    ParsedSource got = parse_claude_transcript(files[i], tally);
    ASSERT_EQ(got.messages.size(), 1u) << files[i];
    const Message& m = got.messages[0];
    EXPECT_EQ(m.project, want[i].project) << files[i];
    EXPECT_EQ(m.session, want[i].session) << files[i];
    EXPECT_EQ(m.parent, want[i].parent) << files[i];
    EXPECT_EQ(m.side, want[i].side) << files[i];
    EXPECT_EQ(m.model, "claude-sonnet-demo") << files[i];
    EXPECT_FALSE(m.reply.empty()) << files[i];
    EXPECT_EQ(got.events.size(), want[i].events) << files[i];
    // An outcome is set just when a result was paired with its call, so this also shows that no
    // call in the sample is left open.
    for (const Event& e : got.events) EXPECT_EQ(e.ok, true) << files[i] << " " << e.name;
    EXPECT_EQ(tally.errors.load(), 0u) << files[i];
  }
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace quorl::ingest
