// A writer killed at any moment of a commit must leave either the cache it
// started from or one of the caches it committed, never a damaged one, and
// the synchronisation order must make that hold across a power cut too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "ingest_cache/base_journal.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/load.h"
#include "support/temp_tree.h"
#include "../support/scoped_env.h"

namespace quorl::ingest_cache {
namespace {

using quorl::testing::ScopedEnv;
using quorl::testing::TempDir;
using std::filesystem::path;

const WriterBuildId ME = *WriterBuildId::parse("0123456789abcdef0123");
constexpr int OLD_ENTRIES = 200;
// The killed writers, in PARTS test cases of TRIALS / PARTS trials each.
constexpr int TRIALS = 50;
constexpr int PARTS = 5;
int first_trial(int part) { return part * TRIALS / PARTS; }

Entry entry(int64_t stamp, const std::string& key) {
  Entry e;
  e.mtime = stamp;
  e.size = 4096;
  e.identity = CacheIdentity{CacheIdentity::Source{{ChangeToken::from_metadata(static_cast<uint64_t>(stamp))}}};
  CMsg m;
  m.agent = "claude";
  m.session = SharedStr(key);
  m.text = SharedStr("text of " + key + " at " + std::to_string(stamp) + std::string(120, '.'));
  m.who = SharedStr("user");
  m.reply = SharedStr(std::string(200, 'r'));
  e.msgs = {m};
  e.event_keys = {{"claude", key}};
  return e;
}

std::string trial_key(int trial, int j) { return "/t" + std::to_string(trial) + "/" + std::to_string(j); }

// Commit j of a trial: a new key, a changed old entry, and the key of two
// commits ago removed again; every fourth commit writes a whole base.
void apply_commit(IngestCache& cache, int trial, int j) {
  cache.put_entry(trial_key(trial, j), entry(j, trial_key(trial, j)));
  const std::string old = "/old/" + std::to_string(j % OLD_ENTRIES);
  cache.update_entry(old, [&](Entry& e) { e.mtime = trial * 100000 + j; });
  if (j >= 2) cache.remove_entry(trial_key(trial, j - 2));
}

// Commits until killed; one byte on `progress` before the first commit and
// after each.
[[noreturn]] void run_writer(const path& base, int trial, int progress) {
  const char tick = 1;
  if (::write(progress, &tick, 1) != 1) ::_exit(5);
  for (int j = 1;; ++j) {
    IngestCache cache = j % 4 == 0 ? IngestCache::repair_for_writer(base, ME).first
                                   : IngestCache::load_for_writer(base, ME);
    // A cold load here would write a cache without the old entries.
    if (!cache.last_good_base()) ::_exit(4);
    apply_commit(cache, trial, j);
    if (!cache.save(base)) ::_exit(3);
    if (::write(progress, &tick, 1) != 1) ::_exit(5);
  }
}

// The writer runs as the current test re-started with the variable set to
// "<trial> <base path>" and its progress pipe at WRITER_PROGRESS_FD: a child
// forked from the test itself could inherit a lock that one of the test's
// worker threads held at that moment, and hang on it.
constexpr const char* WRITER_ENV = "QUORL_TEST_CACHE_WRITER";
constexpr int WRITER_PROGRESS_FD = 200;

pid_t spawn_writer(const path& base, int trial, int progress) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, progress, WRITER_PROGRESS_FD);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ScopedEnv writer(WRITER_ENV, std::to_string(trial) + " " + base.string());
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class CacheCrash : public ::testing::TestWithParam<int> {};

TEST_P(CacheCrash, KilledWritersLeaveTheOldOrANewCache) {
  if (const char* writer = std::getenv(WRITER_ENV)) {
    std::istringstream in(writer);
    int trial = 0;
    in >> trial;
    in.ignore(1);
    std::string base;
    std::getline(in, base);
    run_writer(base, trial, WRITER_PROGRESS_FD);
  }
  ScopedEnv id("QUORL_RUNTIME_BUILD_ID", std::string(ME.as_str()));
  TempDir dir;
  const path base = dir / ".ingest_cache.bin";
  IngestCache seed = IngestCache::cold();
  for (int i = 0; i < OLD_ENTRIES; ++i) {
    const std::string key = "/old/" + std::to_string(i);
    seed.put_entry(key, entry(i, key));
  }
  ASSERT_TRUE(seed.save(base));

  // Each writer is killed after 0 to 3 commits, at a random moment of the
  // next one: the wait is drawn from the commit time measured so far.
  std::mt19937 rng(20240607 + GetParam());
  using Clock = std::chrono::steady_clock;
  auto commit_time = std::chrono::microseconds(5000);
  for (int trial = first_trial(GetParam()); trial < first_trial(GetParam() + 1); ++trial) {
    auto before = decode_cache_for(base, ME);
    ASSERT_TRUE(before) << "trial " << trial << ": " << label(before.error());
    const EntryMap start = before->entries;

    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    const pid_t child = spawn_writer(base, trial, progress[1]);
    ::close(progress[1]);
    ASSERT_GE(child, 0);
    const int commits = std::uniform_int_distribution<int>(0, 3)(rng);
    char tick = 0;
    ASSERT_EQ(::read(progress[0], &tick, 1), 1);
    auto t0 = Clock::now();
    for (int k = 0; k < commits; ++k) {
      ASSERT_EQ(::read(progress[0], &tick, 1), 1);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
      commit_time = (commit_time * 3 + took) / 4;
      t0 = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, commit_time.count())(rng)));
    ::kill(child, SIGKILL);
    ::close(progress[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "trial " << trial << ": the writer failed with " << WEXITSTATUS(status);

    auto after = decode_cache_for(base, ME);
    ASSERT_TRUE(after) << "trial " << trial << ": " << label(after.error());
    EXPECT_EQ(after->generation, CacheGeneration::Current);
    // The commits that reached the disk: the newest trial key present tells
    // which state it must be exactly.
    int last = 0;
    const std::string prefix = "/t" + std::to_string(trial) + "/";
    for (auto it = after->entries.lower_bound(prefix);
         it != after->entries.end() && it->first.view().starts_with(prefix); ++it)
      last = std::max(last, std::stoi(std::string(it->first.view().substr(prefix.size()))));
    IngestCache expect = IngestCache::base(start, CacheBacking{CacheBacking::Rewrite{}});
    for (int j = 1; j <= last; ++j) apply_commit(expect, trial, j);
    ASSERT_EQ(after->entries.size(), expect.entries().size()) << "trial " << trial << " after commit " << last;
    ASSERT_TRUE(after->entries == expect.entries()) << "trial " << trial << " after commit " << last;
    ASSERT_GE(last, commits) << "trial " << trial;
    for (int i = 0; i < OLD_ENTRIES; ++i) ASSERT_TRUE(after->entries.contains("/old/" + std::to_string(i)));

    // Leftover staged files of the killed writer are swept by later runs; they never disturb a load.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tmp.") != std::string::npos) std::filesystem::remove(e.path());
  }
}

INSTANTIATE_TEST_SUITE_P(Trials, CacheCrash, ::testing::Range(0, PARTS), [](const auto& info) {
  return std::to_string(first_trial(info.param)) + "_to_" + std::to_string(first_trial(info.param + 1) - 1);
});

// The commits whose system calls the durability test inspects, run by this
// test binary re-started under strace.
void traced_commits(const path& dir) {
  const path base = dir / ".ingest_cache.bin";
  IngestCache cold = IngestCache::cold();
  cold.put_entry("/a", entry(1, "/a"));
  if (!cold.save(base)) ::_exit(3);
  ::access("MARK base committed", F_OK);
  for (int j = 2; j <= 3; ++j) {  // a replaced journal, then an append
    IngestCache warm = IngestCache::load_for_writer(base, ME);
    warm.put_entry("/k" + std::to_string(j), entry(j, "/k"));
    if (!warm.save(base)) ::_exit(3);
    ::access(("MARK journal committed " + std::to_string(j)).c_str(), F_OK);
  }
  if (!IngestCache::cold().save(base)) ::_exit(3);  // a new base over base and journal
  ::access("MARK rebased", F_OK);
}

// The index of the first line at or after `from` containing every needle.
size_t find_line(const std::vector<std::string>& lines, size_t from, std::initializer_list<std::string_view> needles) {
  for (size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (std::string_view n : needles) all = all && lines[i].find(n) != std::string::npos;
    if (all) return i;
  }
  return lines.size();
}

TEST(CacheDurability, SyncedBeforeRenameAndBeforeTheCommitCounts) {
  if (const char* traced = std::getenv("QUORL_TEST_TRACED_COMMITS")) return traced_commits(traced);
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not usable here";
  ScopedEnv id("QUORL_RUNTIME_BUILD_ID", std::string(ME.as_str()));
  TempDir dir;
  ScopedEnv traced("QUORL_TEST_TRACED_COMMITS", dir.path().string());
  const path log = dir / "trace";
  // The leak checker cannot run under ptrace.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -o " + log.string() +
                          " -e trace=fsync,fdatasync,rename,renameat,renameat2,copy_file_range,pwrite64,unlink,unlinkat,access "
                          "/proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=CacheDurability.SyncedBeforeRenameAndBeforeTheCommitCounts >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string base = ".ingest_cache.bin";
  const std::string dirname = dir.path().string() + ">";

  // The base: staged file synced, renamed, then its directory synced, all before the commit returns.
  const size_t staged_sync = find_line(lines, 0, {"fsync(", base + ".tmp."});
  const size_t rename = find_line(lines, staged_sync, {"rename", base + ".tmp.", base + "\""});
  const size_t dir_sync = find_line(lines, rename, {"fsync(", dirname});
  const size_t base_done = find_line(lines, 0, {"MARK base committed"});
  ASSERT_LT(staged_sync, rename);
  ASSERT_LT(rename, dir_sync);
  ASSERT_LT(dir_sync, base_done);

  // The first journal replaces the file the same way.
  const size_t j_sync = find_line(lines, base_done, {"fsync(", base + ".journal.tmp."});
  const size_t j_rename = find_line(lines, j_sync, {"rename", base + ".journal.tmp.", base + ".journal\""});
  const size_t j_dir_sync = find_line(lines, j_rename, {"fsync(", dirname});
  const size_t j_done = find_line(lines, base_done, {"MARK journal committed 2"});
  ASSERT_LT(j_dir_sync, j_done);

  // An appended frame is synced in the journal itself before the commit counts.
  const size_t append = find_line(lines, j_done, {base + ".journal>"});
  const size_t append_sync = find_line(lines, append, {"fsync(", base + ".journal>"});
  const size_t append_done = find_line(lines, j_done, {"MARK journal committed 3"});
  ASSERT_LT(append, append_sync);
  ASSERT_LT(append_sync, append_done);

  // A new base is on disk before the journal that extended the old one goes.
  const size_t re_rename = find_line(lines, append_done, {"rename", base + ".tmp.", base + "\""});
  const size_t re_dir_sync = find_line(lines, re_rename, {"fsync(", dirname});
  const size_t unlink = find_line(lines, append_done, {"unlink", base + ".journal\""});
  const size_t rebased = find_line(lines, append_done, {"MARK rebased"});
  ASSERT_LT(re_rename, re_dir_sync);
  ASSERT_LT(re_dir_sync, unlink);
  ASSERT_LT(unlink, rebased);
}

}  // namespace
}  // namespace quorl::ingest_cache
