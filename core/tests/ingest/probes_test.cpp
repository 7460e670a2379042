/*
 * Counts the sessions of a copilot store and the chats of a qwen store below the directory that
 * QUORL_HOME names, and compares the numbers with known trees. Each table case builds its tree in
 * a new temporary home, takes a fingerprint, points the variable there and runs both probes, so a
 * tree made for one store also shows that the other stays at zero. A second fingerprint shows that
 * probing changed nothing. Two further tests use directory modes to separate search permission
 * from read permission.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "ingest/probes.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::ingest {
namespace {

using quorl::testing::make_dirs;
using quorl::testing::make_symlink;
using quorl::testing::TempDir;
using quorl::testing::tree_fingerprint;
using quorl::testing::write_file;
namespace fs = std::filesystem;

// Points QUORL_HOME at `home` for the lifetime of the guard.
class HomeGuard {
 public:
  // The old value is copied into a string because the pointer from getenv may no longer hold once
  // setenv changes the same variable.
  explicit HomeGuard(const fs::path& home) {
    if (const char* old = std::getenv("QUORL_HOME")) old_ = old;
    ::setenv("QUORL_HOME", home.c_str(), 1);
  }
  // A variable that was not set before is removed again, since one left with some value would
  // still be seen as set by later tests.
  ~HomeGuard() {
    if (old_) ::setenv("QUORL_HOME", old_->c_str(), 1);
    else ::unsetenv("QUORL_HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(StoreProbes, CountOnlyRealSessionsAndChats) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    // Expected counts, in the order of the last two numbers of a row: 3, 0 means three sessions
    // and no chats.
    size_t copilot, qwen;
  };
  const Case cases[] = {
      {"empty home", [](const fs::path&) {}, 0, 0},
      {"stores without entries",
       [](const fs::path& h) {
         make_dirs(h / ".copilot/session-state");
         make_dirs(h / ".qwen/tmp");
       },
       0, 0},
      {"session-state is a regular file",
       [](const fs::path& h) { write_file(h / ".copilot/session-state", "x"); }, 0, 0},
      {"session-state is a link to a store",
       [](const fs::path& h) {
         make_dirs(h / "elsewhere/s1");
         make_symlink(h / "elsewhere", h / ".copilot/session-state");
       },
       0, 0},
      {"sessions: dot-named directory counts, file and linked directory do not",
       [](const fs::path& h) {
         // The three are a, b and .hidden. Counting the link or the text file would give more.
         const fs::path s = h / ".copilot/session-state";
         make_dirs(s / "a");
         make_dirs(s / "b");
         make_dirs(s / ".hidden");
         write_file(s / "notes.txt");
         make_dirs(h / "other");
         make_symlink(h / "other", s / "linked");
       },
       3, 0},
      {"chats of two projects, other extensions and case ignored",
       [](const fs::path& h) {
         const fs::path t = h / ".qwen/tmp";
         // Two chats in p1 and three in p2 make 5; a.json counts once in each project.
         for (const char* f : {"p1/chats/a.json", "p1/chats/b.json", "p2/chats/a.json",
                               "p2/chats/b.json", "p2/chats/c.json", "p2/chats/notes.txt",
                               "p2/chats/backup.JSON"})
           write_file(t / f, "{}");
       },
       0, 5},
      {"extension is what follows the last dot of a name not only dotted at its start",
       [](const fs::path& h) {
         const fs::path c = h / ".qwen/tmp/p/chats";
         // Only a.b.json and ..json count. In .json the single dot starts the name, so there is no
         // extension; json has no dot, and a. has nothing after it.
         for (const char* f : {".json", "a.b.json", "..json", "a.json.bak", "json", "a."})
           write_file(c / f);
         // Has the right extension but is a directory, so it must not raise the count to 3.
         make_dirs(c / "dir.json");
       },
       0, 2},
      {"projects that are files, lack chats, or are linked add nothing",
       [](const fs::path& h) {
         const fs::path t = h / ".qwen/tmp";
         write_file(t / "file-project");
         make_dirs(t / "no-chats/other");
         write_file(t / "chats-is-file/chats");
         // This chat and the one in real2 are reachable only through links; following either would
         // raise the count above the one from ok/chats.
         write_file(h / "real/chats/a.json");
         make_symlink(h / "real", t / "linked-project");
         write_file(h / "real2/a.json");
         make_symlink(h / "real2", t / "linked-chats/chats");
         write_file(t / "ok/chats/kept.json");
       },
       0, 1},
      {"linked chat file does not count",
       [](const fs::path& h) {
         write_file(h / "outside.json", "{}");
         make_symlink(h / "outside.json", h / ".qwen/tmp/p/chats/link.json");
         write_file(h / ".qwen/tmp/p/chats/real.json", "{}");
       },
       0, 1},
      {"linked qwen tmp counts as absent",
       [](const fs::path& h) {
         write_file(h / "q/p/chats/a.json");
         make_symlink(h / "q", h / ".qwen/tmp");
       },
       0, 0},
  };
  for (const Case& c : cases) {
    TempDir home;
    c.build(home.path());
    const std::string before = tree_fingerprint(home.path());
    // Declared after the home, so it is destroyed first and the variable stops naming the
    // directory before that goes away.
    HomeGuard guard(home.path());
    EXPECT_EQ(probe_copilot_store(), c.copilot) << c.name;
    EXPECT_EQ(probe_qwen_store(), c.qwen) << c.name;
    EXPECT_EQ(tree_fingerprint(home.path()), before) << c.name;
  }
}

// Inspecting a path below a directory needs only search permission on it, not
// read permission; a project directory that may be searched but not listed
// still has its chats counted.
TEST(StoreProbes, SearchOnlyProjectDirectoryStillCounts) {
  // Root may list a directory whatever its mode, so 0111 would prove nothing without dropping
  // privileges.
  QUORL_RUN_UNPRIVILEGED();
  TempDir home;
  write_file(home.path() / ".qwen/tmp/p1/chats/a.json");
  write_file(home.path() / ".qwen/tmp/p1/chats/b.json");
  ::chmod((home.path() / ".qwen/tmp/p1").c_str(), 0111);
  HomeGuard guard(home.path());
  EXPECT_EQ(probe_qwen_store(), 2u);
}

TEST(StoreProbes, UnreadableDirectoriesCountAsEmpty) {
  QUORL_RUN_UNPRIVILEGED();
  TempDir home;
  make_dirs(home.path() / ".copilot/session-state/s1");
  write_file(home.path() / ".qwen/tmp/p1/chats/a.json");
  write_file(home.path() / ".qwen/tmp/p2/chats/b.json");
  ::chmod((home.path() / ".copilot/session-state").c_str(), 0);
  ::chmod((home.path() / ".qwen/tmp/p1/chats").c_str(), 0);
  HomeGuard guard(home.path());
  // The one session is there but its parent cannot be listed, which gives 0 and not an error. For
  // qwen the unreadable p1 loses its chat while p2 still gives 1, so one bad project does not end
  // the scan.
  EXPECT_EQ(probe_copilot_store(), 0u);
  EXPECT_EQ(probe_qwen_store(), 1u);
}

}  // namespace
}  // namespace quorl::ingest
