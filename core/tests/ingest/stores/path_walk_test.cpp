/*
 * Checks which files and issues a store walk returns for one adapter, and what it prints to stderr
 * meanwhile. A table of small trees drives most of it: each case builds its tree in a fresh
 * scratch directory, walks its roots and compares the rendered result and the warnings with the
 * expected text. Two further tests cover names that are not UTF-8 and a directory that cannot be
 * opened, where the exact issue records matter. The fake adapter accepts names ending in .jsonl,
 * so a case can choose by name alone whether an entry counts as a source.
 */
#include "ingest/stores/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "support/unprivileged.h"
#include "process_capture.h"
#include "ingest/fake_adapter.h"

namespace quorl {
namespace {

namespace fs = std::filesystem;
using testing::capture_fd;
using testing::TempDir;
using testing::TestAdapter;

void put(const fs::path& p, std::string_view bytes = "{}\n") {
  fs::create_directories(p.parent_path());
  testing::write_bytes(p, bytes);
}

// Seconds may be negative, which the case before 1970 relies on, while nsec has to stay between 0
// and 999999999 for utimensat to accept it.
void set_mtime(const fs::path& p, int64_t sec, long nsec) {
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

bool jsonl(const fs::path& p) { return p.extension() == ".jsonl"; }

// Files as "{path}@{mtime_ms}" and issues as "{kind} {path}: {reason}", the
// scratch directory shown as "D".
std::vector<std::string> render(const StorePaths& found, const fs::path& dir) {
  // Shortens a leading scratch path only; text that does not start with it comes back unchanged.
  auto rel = [&](std::string text) {
    const std::string base = dir.string();
    if (text.starts_with(base)) text.replace(0, base.size(), "D");
    return text;
  };
  // Files come before issues whatever their place in the tree, so the expected lists must be
  // written in that order too.
  std::vector<std::string> out;
  for (const auto& [path, ms] : found.paths) out.push_back(rel(path) + "@" + std::to_string(ms));
  for (const SourceIssue& i : found.issues) {
    EXPECT_EQ(i.agent, "fake");
    out.push_back(i.kind + " " + rel(i.path) + ": " + i.reason);
  }
  return out;
}

TEST(StoreWalk, ListsContentFilesAndReportsWhatItCannotWalk) {
  // Roots are given relative to the scratch directory. In the expected texts "D" stands for that
  // directory, as in render.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    std::vector<std::string> roots;
    std::vector<std::string> want;  // empty: the walk reports nothing at all
    std::string warnings;
  };
  const std::vector<Case> cases = {
      {"missing root", [](const fs::path&) {}, {"store"}, {}, ""},
      {"empty store", [](const fs::path& d) { fs::create_directories(d / "store/p"); }, {"store"}, {}, ""},
      {"files with their times, other names ignored",
       [](const fs::path& d) {
         put(d / "store/p/s.jsonl");
         // 123456789 ns is cut to 123 ms, giving 1700000000123.
         set_mtime(d / "store/p/s.jsonl", 1700000000, 123456789);
         put(d / "store/p/notes.txt");
       },
       {"store"},
       {"D/store/p/s.jsonl@1700000000123"},
       ""},
      {"a file root",
       [](const fs::path& d) {
         put(d / "one.jsonl");
         // 5 s and 999999999 ns give 5999; rounding would give 6000.
         set_mtime(d / "one.jsonl", 5, 999999999);
       },
       {"one.jsonl"},
       {"D/one.jsonl@5999"},
       ""},
      {"symlinked root",
       [](const fs::path& d) {
         put(d / "real/s.jsonl");
         // The root itself is the issue, and real/s.jsonl must not appear, as it would if the link
         // were followed.
         fs::create_directory_symlink(d / "real", d / "store");
       },
       {"store"},
       {"unsupported-link D/store: symlink sources are not followed"},
       "  ! fake: skipping D/store: symlink sources are not followed\n"},
      {"deep link whose name is no source",
       [](const fs::path& d) {
         put(d / "store/p/s.jsonl");
         // The link is reported although its name is no source, unlike the pipe with a foreign
         // name in the next case. Its target is listed once, under its own path.
         fs::create_symlink(d / "store/p/s.jsonl", d / "store/p/link.txt");
       },
       {"store"},
       {"D/store/p/s.jsonl@*", "unsupported-link D/store/p/link.txt: symlink sources are not followed"},
       "  ! fake: skipping D/store/p/link.txt: symlink sources are not followed\n"},
      {"pipe deep in the tree with a foreign name",
       [](const fs::path& d) {
         fs::create_directories(d / "store");
         // Below a root, a pipe whose name is no source leaves no trace. The root named "pipe" two
         // cases on fails the name test as well but is reported, because it was asked for
         // directly.
         ASSERT_EQ(::mkfifo((d / "store/pipe").c_str(), 0600), 0);
       },
       {"store"},
       {},
       ""},
      {"pipe with a source name",
       [](const fs::path& d) {
         fs::create_directories(d / "store");
         ASSERT_EQ(::mkfifo((d / "store/pipe.jsonl").c_str(), 0600), 0);
       },
       {"store"},
       {"unsupported-file-type D/store/pipe.jsonl: source is not a regular file or directory"},
       "  ! fake: skipping D/store/pipe.jsonl: source is not a regular file or directory\n"},
      {"pipe as root",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); },
       {"pipe"},
       {"unsupported-file-type D/pipe: source is not a regular file or directory"},
       "  ! fake: skipping D/pipe: source is not a regular file or directory\n"},
      {"private sqlite staging directory is not entered",
       [](const fs::path& d) {
         // The two directory names differ only in "ab" against "xy", so the prefix alone does not
         // make a directory private. The link inside the first would show up as an issue if the
         // walk went in.
         put(d / "store/.quorl-sqlite-12-ab-cd/s.jsonl");
         fs::create_symlink("x", d / "store/.quorl-sqlite-12-ab-cd/link");
         put(d / "store/.quorl-sqlite-12-xy-cd/s.jsonl");
       },
       {"store"},
       {"D/store/.quorl-sqlite-12-xy-cd/s.jsonl@*"},
       ""},
      {"components order, not bytes",
       [](const fs::path& d) {
         // By bytes "a-b.jsonl" would come before "a/a.jsonl", since '-' is 0x2d and '/' is 0x2f.
         // Compared by component, "a" is a prefix of "a-b.jsonl" and comes first.
         put(d / "store/a-b.jsonl");
         put(d / "store/a/b.jsonl");
         put(d / "store/a/a.jsonl");
       },
       {"store"},
       {"D/store/a/a.jsonl@*", "D/store/a/b.jsonl@*", "D/store/a-b.jsonl@*"},
       ""},
      {"time before 1970",
       [](const fs::path& d) {
         put(d / "store/old.jsonl");
         // 1000 seconds before the epoch has no place in an unsigned time, so 0 is expected rather
         // than a negative or wrapped value.
         set_mtime(d / "store/old.jsonl", -1000, 0);
       },
       {"store"},
       {"D/store/old.jsonl@0"},
       ""},
      {"file under two roots is listed once",
       [](const fs::path& d) {
         // The file is reached through its own directory, through the parent and through a
         // spelling with a trailing slash, and the listed path must be the same plain one.
         put(d / "store/sub/s.jsonl");
         set_mtime(d / "store/sub/s.jsonl", 7, 0);
       },
       {"store/sub", "store", "store/sub/"},
       {"D/store/sub/s.jsonl@7000"},
       ""},
      {"same issue through two roots is reported and warned about once",
       [](const fs::path& d) {
         fs::create_directories(d / "store");
         // The target "x" does not exist: a dangling link is reported like any other, without its
         // target being looked up.
         fs::create_symlink("x", d / "store/l");
       },
       {"store", "store"},
       {"unsupported-link D/store/l: symlink sources are not followed"},
       "  ! fake: skipping D/store/l: symlink sources are not followed\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.build(dir.path());
    TestAdapter adapter;
    for (const auto& r : c.roots) adapter.roots.push_back(dir / r);
    adapter.source = jsonl;
    std::optional<StorePaths> found;
    std::string err = capture_fd(2, [&] { found = walk_store_paths(adapter); });
    std::string want_err = c.warnings;
    // Skips the space and replaces the single "D" after it. An absolute path puts a slash there,
    // so the mark is gone and the search moves on.
    for (size_t at; (at = want_err.find(" D/")) != std::string::npos;) want_err.replace(at + 1, 1, dir.path().string());
    EXPECT_EQ(err, want_err) << c.name;
    // With neither files nor issues the walk returns no value at all, not an empty StorePaths.
    if (c.want.empty()) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->name, "fake");
    std::vector<std::string> got = render(*found, dir.path());
    // "@*" leaves the time of a file the case did not set unchecked.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Only the star is cut off. The '@' stays in the prefix, so the whole path still has to
      // match and just the time is left open.
      if (c.want[i].ends_with("@*")) {
        EXPECT_TRUE(got[i].starts_with(c.want[i].substr(0, c.want[i].size() - 1))) << c.name << ": " << got[i];
      } else {
        EXPECT_EQ(got[i], c.want[i]) << c.name;
      }
    }
  }
}

// Such a path is not read, so it is no content file: an issue, shown with
// U+FFFD in place of what is not UTF-8.
TEST(StoreWalk, PathsThatAreNotUtf8AreIssuesShownWithReplacement) {
  TempDir dir;
  put(dir / "store/a\xff.jsonl");
  // A good sibling that sorts after the bad name, to show that the walk carries on past it.
  put(dir / "store/b.jsonl");
  TestAdapter adapter;
  adapter.roots = {dir / "store"};
  std::optional<StorePaths> found;
  std::string err = capture_fd(2, [&] { found = walk_store_paths(adapter); });
  ASSERT_TRUE(found);
  ASSERT_EQ(found->paths.size(), 1u);
  EXPECT_EQ(found->paths[0].first, (dir / "store/b.jsonl").string());
  const std::string shown = (dir / "store/a\xef\xbf\xbd.jsonl").string();
  EXPECT_EQ(found->issues,
            (std::vector<SourceIssue>{{"fake", shown, "invalid-data", "path contains invalid UTF-8 characters"}}));
  EXPECT_EQ(err, "  ! fake: skipping " + shown + ": path contains invalid UTF-8 characters\n");
}

TEST(StoreWalk, UnreadableDirectoryIsAPermissionIssueAndSiblingsAreWalked) {
  // Permission bits do not hold back root, so the chmod below has an effect only without that
  // privilege.
  QUORL_RUN_UNPRIVILEGED();
  TempDir dir;
  put(dir / "store/a/s.jsonl");
  put(dir / "store/c/s.jsonl");
  // Sorted between a and c, so finding both files shows that the failure ends neither the walk nor
  // the listing of later siblings.
  fs::create_directories(dir / "store/b");
  ASSERT_EQ(::chmod((dir / "store/b").c_str(), 0), 0);
  TestAdapter adapter;
  adapter.roots = {dir / "store"};
  std::optional<StorePaths> found;
  std::string err = capture_fd(2, [&] { found = walk_store_paths(adapter); });
  ::chmod((dir / "store/b").c_str(), 0755);
  // By now the mode has been restored. That comes before the assertions because a failing one
  // returns at once and would leave the temporary tree with a closed directory.
  ASSERT_TRUE(found);
  ASSERT_EQ(found->paths.size(), 2u);
  ASSERT_EQ(found->issues.size(), 1u);
  EXPECT_EQ(found->issues[0],
            (SourceIssue{"fake", (dir / "store/b").string(), "permission-denied", "Permission denied (os error 13)"}));
  EXPECT_EQ(err, "  ! fake: skipping " + (dir / "store/b").string() + ": Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace quorl
