/*
 * Covers the start of the program: the thread that runs the body and turns its outcome into an
 * exit status, the choice of the malloc tunable, and the test for an incremental index run.
 * run_on_main_thread returns a plain int, so its tests learn the rest from variables the body
 * captures by reference or from captured standard error.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace quorl::cli {
namespace {

TEST(MainThread, RunsTheBodyOnNamedThreadWithLargeStack) {
  std::string name;
  size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The captured variables are read without a lock afterwards, so the call must not return before
  // the body has finished.
  int status = run_on_main_thread([&]() -> Status {
    // Linux thread names have at most 15 characters and a terminating zero, hence 16 bytes.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    // Reads the attributes of the running thread, not the defaults; the result must be destroyed
    // after use.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    return {};
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(name, "quorl-main");
  EXPECT_GE(stack, MAIN_THREAD_STACK_BYTES);
  EXPECT_TRUE(other_thread);
}

// Null and empty both give the bare setting with no leading colon; other settings stay in front,
// joined by a colon. nullopt means the setting is already there.
TEST(HugePageTunables, AddsTheSettingOnceAndKeepsOthers) {
  EXPECT_EQ(huge_page_tunables(nullptr), "glibc.malloc.hugetlb=1");
  EXPECT_EQ(huge_page_tunables(""), "glibc.malloc.hugetlb=1");
  EXPECT_EQ(huge_page_tunables("glibc.malloc.arena_max=2"), "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1");
  // Whatever the caller chose, even turning it off, stands: no second start.
  EXPECT_EQ(huge_page_tunables("glibc.malloc.hugetlb=0"), std::nullopt);
  EXPECT_EQ(huge_page_tunables("glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"), std::nullopt);
}

// One heap for all threads only where the run is an index run that reuses a
// parse cache; a cold or --full one parses on every thread at once.
TEST(IncrementalIndexRun, OnlyAnIndexRunWithoutFullOverAParseCache) {
  testing::TempDir warm, cold;
  // One byte is no real cache, yet the cases below expect the file to count as one.
  std::ofstream(warm.path() / ".ingest_cache.bin") << "x";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const testing::TempDir* data;
    bool incremental;
  };
  // In "search index" the word stands in second place: the command is the first argument after the
  // program name, so finding "index" anywhere is not enough.
  const Case cases[] = {
      {"index over a cache", {"quorl-engine", "index"}, &warm, true},
      {"one agent over a cache", {"quorl-engine", "index", "--agent", "codex"}, &warm, true},
      {"index without a cache", {"quorl-engine", "index"}, &cold, false},
      {"--full", {"quorl-engine", "index", "--full"}, &warm, false},
      {"--full with a value", {"quorl-engine", "index", "--full=true"}, &warm, false},
      {"another command", {"quorl-engine", "search", "index"}, &warm, false},
      {"no command", {"quorl-engine"}, &warm, false},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("QUORL_DATA_DIR", c.data->path().string());
    // The pointers refer to strings in c.args, which outlive the call. No null pointer ends the
    // list, so its length must be used.
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(incremental_index_run(argv), c.incremental) << c.name;
  }
}

TEST(MainThread, TurnsOutcomesIntoStatusAndReport) {
  struct Case {
    const char* name;
    std::function<Status()> body;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"success", [] { return Status{}; }, 0, ""},
      {"error chain, outermost first",
       [] { return Status(fail(Error::os(ENOENT).context("cannot open x").context("cannot load"))); }, 1,
       "Error: cannot load: cannot open x: No such file or directory (os error 2)\n"},
      {"error text made printable",
       [] { return Status(fail(Error("bad\x1b[2J\xff name").context("cannot read a\nb"))); }, 1,
       "Error: cannot read a\\u000ab: bad\\u001b[2J\xef\xbf\xbd name\n"},
      {"panic", []() -> Status { throw std::runtime_error("index out of range"); }, 101,
       "panic in thread 'quorl-main': index out of range\n"},
      {"panic with a foreign exception", []() -> Status { throw 7; }, 101,
       "panic in thread 'quorl-main': unknown exception\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    int status = run_on_main_thread(c.body);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace quorl::cli
