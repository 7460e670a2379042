/*
 * Checks which paths count as pi session files, how a store directory is listed, and how a path
 * yields the id of its root chat. The listing tests build real trees in a temporary directory, run
 * the walk with stderr captured, and compare both the files found and the exact warning text, so a
 * change to the filter or to the wording shows up here. The hint and name tests compare return
 * values for given paths and create none of those files.
 */
#include "ingest/pi/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ingest/pi/adapter.h"
#include "ingest/store_home.h"
#include "process_capture.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::ingest::pi {
namespace {

namespace fs = std::filesystem;

using testing::sorted_lines;

const std::string SKIP = "  ! pi: skipping ";
// Ends the warning line, newline included, so expected output for several links is made by joining
// SKIP, a path and this.
const std::string LINKED = ": symlink sources are not followed\n";

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  testing::write_bytes(path, "{}\n");
}

// Directories are read in no fixed order, so listings are compared as sorted copies.
std::vector<fs::path> sorted(std::vector<fs::path> files) {
  std::sort(files.begin(), files.end());
  return files;
}

TEST(PiListSessions, CollectsSessionFilesBelowProjectDirectoriesAtAnyDepth) {
  testing::TempDir home;
  const fs::path root = home / "sessions";
  // Five of these ten are expected. in-root.jsonl lies in the root itself and not below a project
  // directory, C.JSONL fails because the suffix is matched by case, and the other three end in
  // something else than .jsonl or .jsonl.gz.
  for (const char* rel : {"in-root.jsonl", "P/a.jsonl", "P/b.jsonl.gz", "P/C.JSONL", "P/d.json", "P/e.jsonl.bak",
                          "P/f.jsonl.gz.tmp", "P/x_chat/advisor.jsonl", "P/x_chat/deep/er/w.jsonl.gz", "Q/q.jsonl"})
    touch(root / rel);
  // The directory and the fifo have matching names, so only a check of the file type keeps them
  // out.
  fs::create_directories(root / "P" / "dir.jsonl");
  ASSERT_EQ(::mkfifo((root / "P" / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink(root / "P" / "a.jsonl", root / "P" / "link.jsonl");
  fs::create_symlink(root / "P" / "a.jsonl", root / "root-link.jsonl");
  // Following either directory link would list q.jsonl a second time under another path.
  fs::create_directory_symlink(root / "Q", root / "P" / "linkdir");
  fs::create_directory_symlink(root / "Q", root / "L");

  std::vector<fs::path> files;
  const std::string err = testing::capture_fd(2, [&] { files = pi_list_sessions(root); });
  EXPECT_EQ(sorted(files), sorted({root / "P/a.jsonl", root / "P/b.jsonl.gz", root / "P/x_chat/advisor.jsonl",
                                   root / "P/x_chat/deep/er/w.jsonl.gz", root / "Q/q.jsonl"}));
  // Links are named at every depth, the root's own entries included.
  EXPECT_EQ(sorted_lines(err), sorted_lines(SKIP + (root / "L").string() + LINKED + SKIP +
                                            (root / "P/link.jsonl").string() + LINKED + SKIP +
                                            (root / "P/linkdir").string() + LINKED + SKIP +
                                            (root / "root-link.jsonl").string() + LINKED));
}

TEST(PiListSessions, AMissingOrOddRootGivesNoFiles) {
  testing::TempDir home;
  touch(home / "real" / "P" / "s.jsonl");
  fs::create_directory_symlink(home / "real", home / "linked");
  touch(home / "file");
  struct Case {
    fs::path root;
    std::string err;
  };
  // An absent root and a regular file pass in silence, but a linked root is warned about although
  // a session lies behind it. Looking up file/sessions fails with "not a directory" instead of "no
  // such file", so it is reported as an error and not taken for an absent store.
  for (const Case& c : std::vector<Case>{
           {home / "missing", ""},
           {home / "file", ""},
           {home / "linked", SKIP + (home / "linked").string() + LINKED},
           {home / "file" / "sessions", SKIP + (home / "file/sessions").string() + ": Not a directory (os error 20)\n"},
       }) {
    std::vector<fs::path> files;
    const std::string err = testing::capture_fd(2, [&] { files = pi_list_sessions(c.root); });
    EXPECT_TRUE(files.empty()) << c.root;
    EXPECT_EQ(err, c.err) << c.root;
  }
}

TEST(WalkPiSessions, AnUnlistableDirectoryIsWarnedAboutAndTheRestIsWalked) {
  // Mode 0 does not stop root from listing a directory, so the body has to run as an ordinary
  // user.
  QUORL_RUN_UNPRIVILEGED();
  testing::TempDir home;
  touch(home / "P" / "locked" / "s.jsonl");
  touch(home / "P" / "s.jsonl");
  ::chmod((home / "P" / "locked").c_str(), 0);
  std::vector<fs::path> files;
  // The mode is put back straight after the walk, ahead of the checks, so a failed check does not
  // leave a locked directory in the tree to be removed.
  const std::string err = testing::capture_fd(2, [&] { walk_pi_sessions(home / "P", files); });
  ::chmod((home / "P" / "locked").c_str(), 0700);
  EXPECT_EQ(files, std::vector<fs::path>{home / "P" / "s.jsonl"});
  EXPECT_EQ(err, SKIP + (home / "P" / "locked").string() + ": Permission denied (os error 13)\n");
}

TEST(PiRootChatHint, TheSecondDirectoryBelowARootNamesTheRootChat) {
  testing::StoreHome home;
  const std::vector<fs::path> roots = pi_source_roots();
  ASSERT_EQ(roots, (std::vector<fs::path>{home / ".pi/agent/sessions", home / ".pi/agent/archive/sessions",
                                           home / ".omp/agent/sessions", home / ".omp/agent/archive/sessions"}));
  struct Case {
    std::string rel;
    std::optional<std::string> hint;
  };
  // The directory name is cut after its first underscore: x_y_z gives y_z, and q without one stays
  // whole. Names with nothing after the underscore give no hint. Doubled slashes and a dot do not
  // count as directories, and sessions-old shows that a root must match by whole components.
  for (const Case& c : std::vector<Case>{
           {".omp/agent/archive/sessions/p/2025_abc/s.jsonl", "abc"},
           {".pi/agent/sessions/p/x_y_z/deeper/s.jsonl", "y_z"},
           {".pi/agent/sessions/p/q/r/s.jsonl", "q"},
           {".pi/agent/sessions//p/./q/s.jsonl", "q"},
           {".pi/agent/sessions/p/s.jsonl", std::nullopt},
           {".pi/agent/sessions/p/_/s.jsonl", std::nullopt},
           {".pi/agent/sessions/p/abc_/s.jsonl", std::nullopt},
           {".pi/agent/sessions/p/../q/s.jsonl", std::nullopt},
           {".pi/agent/sessions/p/\xff\xfe/s.jsonl", std::nullopt},
           {".pi/agent/sessions-old/p/q/s.jsonl", std::nullopt},
           {"elsewhere/p/q/s.jsonl", std::nullopt},
       }) {
    EXPECT_EQ(pi_root_chat_hint(home / c.rel, roots), c.hint) << c.rel;
  }
}

TEST(PiIsSource, LooksAtTheFinalNameAlone) {
  struct Case {
    std::string path;
    bool want;
  };
  // The answer comes from the path's text. A trailing slash does not hide the name before it, and
  // .jsonl needs nothing ahead of the suffix.
  for (const Case& c : std::vector<Case>{
           {"/anywhere/s.jsonl", true},
           {"/anywhere/s.jsonl.gz", true},
           {"s.jsonl", true},
           {".jsonl", true},
           {"/x/s.JSONL", false},
           {"/x/s.jsonl.GZ", false},
           {"/x/s.json", false},
           {"/x/s.jsonl.gz.part", false},
           {"/x/s.jsonl/", true},
           {"/x/s\xff.jsonl", true},  // named by discovery as not UTF-8
           {"/x/..", false},
       }) {
    EXPECT_EQ(pi_is_source(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace quorl::ingest::pi
