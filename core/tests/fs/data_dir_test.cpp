/*
 * Tests how the data directory is chosen from the environment, created and given its permissions,
 * and how writes into a read-only directory are refused. These functions depend on process-wide
 * state, so scope guards set the environment, working directory and umask and put them back when a
 * case ends. The path tests go from purely lexical handling to resolution through real symbolic
 * links, which the refusal depends on. Because the state is shared by the whole process, these
 * cases cannot run side by side in threads.
 */
#include "fs/data_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace quorl::fs {
namespace {

namespace stdfs = std::filesystem;
using OptStr = std::optional<std::string>;
using quorl::testing::TempDir;

// Sets (or, with nullopt, unsets) environment variables for one scope and
// puts the previous values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(std::initializer_list<std::pair<const char*, OptStr>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  // A copy would restore the same variables a second time, perhaps after someone else had changed
  // them.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name.c_str(), value);
  }
  void set(const char* name, const OptStr& value) {
    // Only the first change of a name records the old value. If a variable goes from "a" to "b" to
    // "c" within one scope, the destructor still brings back "a".
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The value is copied into a string before apply runs, because setenv or unsetenv may
      // invalidate the pointer getenv returned.
      saved_[name] = old ? OptStr(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  // An empty string is set as an empty variable, not removed, so that cases can tell empty from
  // unset.
  static void apply(const char* name, const OptStr& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Previous value by name; nullopt means the variable was unset and must be unset again.
  std::map<std::string, OptStr> saved_;
};

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  // Holds the old directory as a descriptor, opened before the change, so the way back does not
  // depend on a path. Failures are recorded with EXPECT because gtest's fatal assertions cannot be
  // used in a constructor.
  explicit ScopedCwd(const stdfs::path& dir) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() {
    // This works even when the current directory has been removed meanwhile, as one test below
    // does.
    EXPECT_EQ(::fchdir(saved_), 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Sets the process file creation mask for one scope, so that the modes of newly created
// directories are predictable.
class ScopedUmask {
 public:
  // umask installs the new mask and returns the old one in the same call.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Follows links and keeps the permission bits together with setuid, setgid and sticky, dropping
// the file type. A failed stat is recorded and yields 0.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A non-empty QUORL_DATA_DIR wins, then XDG_DATA_HOME with "quorl" appended, then
// .local/share/quorl under HOME. An empty variable counts as unset.
TEST(ResolveDataDir, ChoosesExplicitThenPlatformDirectory) {
  TempDir work;
  ScopedCwd cwd(work.path());
  const std::string w = work.path().native();
  struct Case {
    OptStr data, xdg, home;
    std::string want;  // relative: taken against the working directory
  };
  // Relative choices are made absolute by prefixing the working directory, but dots and trailing
  // slashes stay: "./data" becomes the working directory followed by "/./data". Bytes that are not
  // UTF-8 pass through unchanged.
  for (const auto& c : std::initializer_list<Case>{
           {"/abs/d", "/x", "/h", "/abs/d"},
           {"", "/x", "/h", "/x/quorl"},
           {std::nullopt, "/x/", "/h", "/x/quorl"},
           {std::nullopt, std::nullopt, "/h", "/h/.local/share/quorl"},
           {std::nullopt, "", "/h", "/h/.local/share/quorl"},
           {"data", "/x", "/h", "data"},
           {"./data", "/x", "/h", "./data"},
           {"../up/./d/", std::nullopt, std::nullopt, "../up/./d/"},
           {std::nullopt, "rel", "/h", "rel/quorl"},
           {"/d\xff\xfe", std::nullopt, std::nullopt, "/d\xff\xfe"},
       }) {
    // All three variables are set or unset in every case, so nothing from the environment of the
    // test run can decide the result.
    ScopedEnv env{{"QUORL_DATA_DIR", c.data}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    auto got = resolve_data_dir();
    ASSERT_TRUE(got) << c.want << ": " << got.error().to_string();
    std::string want = c.want.front() == '/' ? c.want : w + "/" + c.want;
    EXPECT_EQ(got->native(), want);
  }
}

TEST(ResolveDataDir, FailsWithoutAnyDirectoryOrWorkingDirectory) {
  {
    ScopedEnv env{{"QUORL_DATA_DIR", ""}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", ""}};
    auto got = resolve_data_dir();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "QUORL_DATA_DIR is unset and no platform user data directory is available; set QUORL_DATA_DIR "
              "explicitly");
  }
  // A removed working directory fails even for an absolute choice.
  TempDir work;
  const std::string gone = work / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  // The directory must be entered while it exists and removed afterwards. As cwd is declared after
  // work, it is destroyed first, and the process is back in its old directory before work goes.
  ScopedCwd cwd(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  ScopedEnv env{{"QUORL_DATA_DIR", "/abs/d"}};
  auto got = resolve_data_dir();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "cannot resolve quorl data directory: No such file or directory (os error 2)");
  ScopedEnv guard{{"QUORL_DATA_READONLY", "/ro"}};
  // Both paths are absolute, yet the check still fails for want of a working directory, and the
  // caller's label appears in the message.
  auto refused = refuse_readonly_write("/ro/x", "semantic-q8-build");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "cannot resolve semantic-q8-build output path: No such file or directory (os error 2)");
}

// The source "env" leaves permissions alone and "default" removes group and other access. With any
// other value, or none, an explicit QUORL_DATA_DIR is left alone and a platform directory is
// protected.
TEST(PrepareIndexDataDir, CreatesAndMakesOwnerOnlyUnlessTheFrontEndChose) {
  TempDir root;
  struct Case {
    const char* name;
    OptStr source;
    bool data_dir_set;           // QUORL_DATA_DIR, else XDG_DATA_HOME
    std::optional<mode_t> initial;  // nullopt: the directory does not exist yet
    mode_t umask;
    mode_t want;
  };
  int n = 0;
  // Protection clears only the low six bits: 02775 becomes 02700 and 01777 becomes 01700, so
  // setgid and sticky survive. A directory created without protection gets 0777 less the umask,
  // for example 0750 under 027.
  for (const auto& c : std::initializer_list<Case>{
           {"env keeps setgid dir", "env", true, 02775, 022, 02775},
           {"env keeps platform dir", "env", false, 0755, 022, 0755},
           {"env creates with umask", "env", true, std::nullopt, 027, 0750},
           {"default protects explicit dir", "default", true, 02775, 022, 02700},
           {"default protects new dir", "default", false, std::nullopt, 022, 0700},
           {"unset keeps explicit dir", std::nullopt, true, std::nullopt, 002, 0775},
           {"unset protects platform dir, sticky kept", std::nullopt, false, 01777, 022, 01700},
           {"other value keeps explicit dir", "Env", true, 0755, 022, 0755},
           {"empty value keeps explicit dir", "", true, 0755, 022, 0755},
           {"empty value protects platform dir", "", false, 0755, 022, 0700},
           {"non-UTF-8 value counts as unset", "env\xff", false, 0755, 022, 0700},
       }) {
    ScopedUmask mask(c.umask);
    // The running number gives each case its own tree, so a directory made by one is never found
    // by the next.
    const std::string base = root / ("case" + std::to_string(n++));
    // The explicit path has two missing levels when there is no initial mode, which makes creation
    // of parents part of the case.
    const std::string dir = c.data_dir_set ? base + "/nested/data" : base + "/quorl";
    ScopedEnv env{{"QUORL_DATA_DIR_SOURCE", c.source},
                  {"QUORL_DATA_DIR", c.data_dir_set ? OptStr(dir) : std::nullopt},
                  {"XDG_DATA_HOME", base}};
    if (c.initial) {
      stdfs::create_directories(dir);
      // The mode is set by chmod because creation is subject to the umask and would not reliably
      // give the setgid or sticky bit.
      ASSERT_EQ(::chmod(dir.c_str(), *c.initial), 0);
    }
    auto got = prepare_index_data_dir();
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->native(), dir) << c.name;
    EXPECT_EQ(mode_of(dir), c.want) << c.name << std::oct << " got " << mode_of(dir);
  }
}

// The returned path is still the link, while the permission change lands on its target, which goes
// from 0755 to 0700.
TEST(PrepareIndexDataDir, FollowsALinkToTheDirectory) {
  TempDir root;
  ScopedUmask mask(022);
  const std::string real = root / "real", link = root / "link";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ScopedEnv env{{"QUORL_DATA_DIR_SOURCE", "default"}, {"QUORL_DATA_DIR", link}};
  auto got = prepare_index_data_dir();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->native(), link);
  EXPECT_EQ(mode_of(real), 0700u);
  EXPECT_TRUE(stdfs::is_symlink(link));
}

TEST(PrepareIndexDataDir, ReportsCreationAndResolutionErrors) {
  TempDir root;
  const std::string file = root / "file";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used as an obstacle.
  std::ofstream(file) << "x";
  struct Case {
    OptStr data, xdg, home;
    std::string want;
  };
  // A file in the place of a parent gives "Not a directory", a file in the place of the directory
  // itself "File exists".
  for (const auto& c : std::initializer_list<Case>{
           {file + "/sub", std::nullopt, "/h",
            "could not create quorl data directory " + file + "/sub: Not a directory (os error 20)"},
           {file, std::nullopt, "/h", "could not create quorl data directory " + file + ": File exists (os error 17)"},
           {std::nullopt, file, "/h",
            "could not create quorl data directory " + file + "/quorl: Not a directory (os error 20)"},
           {std::nullopt, std::nullopt, std::nullopt,
            "QUORL_DATA_DIR is unset and no platform user data directory is available; set QUORL_DATA_DIR "
            "explicitly"},
       }) {
    ScopedEnv env{{"QUORL_DATA_DIR", c.data}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    auto got = prepare_index_data_dir();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().to_string(), c.want);
  }
}

// Works on the text alone: "/a/x/../b/f" loses x without asking whether x is a link. Surplus ".."
// components stop at the root, so "../../../x" against "/w/v" is "/x".
TEST(NormalizeLexically, DropsDotsAgainstBase) {
  struct Case {
    std::string_view path, base, want;
  };
  for (auto [path, base, want] : std::initializer_list<Case>{
           {"/a/./b//c/", "/w", "/a/b/c"},
           {"/a/x/../b/f", "/w", "/a/b/f"},
           {"/../..", "/w", "/"},
           {"data", "/w/v", "/w/v/data"},
           {"./data", "/w", "/w/data"},
           {"../../../x", "/w/v", "/x"},
           {"", "/w/v/", "/w/v"},
           {"//a", "/w", "/a"},
       }) {
    EXPECT_EQ(normalize_lexically(path, base).native(), want) << path << " against " << base;
  }
}

// A plain string prefix would wrongly accept "/a/bc" as lying in "/a/b". Repeated slashes and
// single dots do not count as components, and case matters.
TEST(PathStartsWithComponents, ComparesWholeComponents) {
  struct Case {
    std::string_view path, prefix;
    bool want;
  };
  for (auto [path, prefix, want] : std::initializer_list<Case>{
           {"/a/b", "/a/b", true},
           {"/a/b/c/d", "/a/b", true},
           {"/a/b/", "/a//b", true},
           {"/a/./b/c", "/a/b", true},
           {"/a/bc", "/a/b", false},
           {"/a", "/a/b", false},
           {"/x", "/", true},
           {"a/b", "/a", false},
           {"/a/B", "/a/b", false},
       }) {
    EXPECT_EQ(path_starts_with_components(path, prefix), want) << path << " / " << prefix;
  }
}

// root/ro/sub, root/out, root/file, root/link -> ro, root/out/up -> ../ro/sub
class ReadOnlyGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"ro", "ro/sub", "out"}) ASSERT_EQ(::mkdir((root / d).c_str(), 0755), 0);
    std::ofstream(root / "file") << "x";
    ASSERT_EQ(::symlink((root / "ro").c_str(), (root / "link").c_str()), 0);
    // A relative link target is taken from the directory holding the link, so this leads from
    // root/out to root/ro/sub.
    ASSERT_EQ(::symlink("../ro/sub", (root / "out/up").c_str()), 0);
  }
  TempDir root;
};

// Links are followed before ".." is applied: out/up/../f goes to ro/sub, up to ro, and ends at
// ro/f, where lexical handling would give out/f. There is no result when ".." follows a missing
// component or when no leading part of the path exists.
TEST_F(ReadOnlyGuard, CanonicalizesTheLongestExistingPrefix) {
  struct Case {
    std::string path;
    OptStr want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {root / "link", root / "ro"},
           {root / "link/new/deeper", root / "ro/new/deeper"},
           {root / "out/up/../f", root / "ro/f"},
           {root / "file/x/y", root / "file/x/y"},
           {"/", "/"},
           {root / "missing/..", std::nullopt},
           {"missing-relative-quorl", std::nullopt},
       }) {
    auto got = canonicalize_existing_prefix(c.path);
    EXPECT_EQ(got ? OptStr(got->native()) : std::nullopt, c.want) << c.path;
  }
}

TEST_F(ReadOnlyGuard, RefusesTheDirectoryAndEverythingInsideIt) {
  // The relative targets and read-only values in the table are meant against the fixture root.
  ScopedCwd cwd(root.path());
  struct Case {
    OptStr readonly;
    std::string target;
    bool refused;
  };
  // The directory itself is refused as well as its contents, but neither its parent nor the
  // neighbour "rox" is. Links count on both sides: a target may reach ro through link or out/up,
  // and the read-only value may itself be a link. An empty or unset value turns the check off.
  for (const auto& c : std::initializer_list<Case>{
           {root / "ro", root / "ro", true},
           {root / "ro", root / "ro/", true},
           {root / "ro", root / "ro/c/d", true},
           {root / "ro", root / "rox", false},
           {root / "ro", root.path().native(), false},
           {root / "ro", root / "out/f", false},
           {root / "ro", root / "x/../ro/f", true},
           {root / "ro", root / "ro/../out/f", false},
           {root / "ro", root / "link", true},
           {root / "ro", root / "link/new/deeper", true},
           {root / "ro", root / "out/up/../f", true},
           {root / "ro", "ro/x", true},
           {root / "ro", "./out/../ro", true},
           {root / "ro", "out/x", false},
           {root / "link", root / "ro/sub/f", true},
           {root / "ro/", root / "ro/f", true},
           {"ro", root / "ro/f", true},
           {"./ro/.", "ro", true},
           {"ro", root / "out/f", false},
           {"", root / "ro/f", false},
           {std::nullopt, root / "ro/f", false},
       }) {
    ScopedEnv env{{"QUORL_DATA_READONLY", c.readonly}};
    auto got = refuse_readonly_write(c.target, "index-lock-contract hold");
    EXPECT_EQ(!got, c.refused) << c.readonly.value_or("(unset)") << " / " << c.target;
    // The message quotes both paths as given, not as resolved. Each case marked refused has a
    // read-only value, so dereferencing it is valid here.
    if (!got && c.refused) {
      EXPECT_EQ(got.error().to_string(), "index-lock-contract hold refuses to write " + c.target +
                                             " inside QUORL_DATA_READONLY " + *c.readonly);
    }
  }
}

// The base is root/out and not the working directory: "up/new" passes through the link in out to
// ro/sub/new and so lies inside "../ro".
TEST_F(ReadOnlyGuard, PathIsInsideTakesRelativePathsAgainstBase) {
  const std::string base = root / "out";
  struct Case {
    std::string dir, target;
    bool want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"../ro", "../ro/sub/x", true},
           {"../ro", "up/new", true},
           {"../ro", "x", false},
           {".", "x", true},
           {root / "ro", "../link/f", true},
       }) {
    EXPECT_EQ(path_is_inside(c.dir, c.target, base), c.want) << c.dir << " / " << c.target;
  }
}

}  // namespace
}  // namespace quorl::fs
