// The index lock between real processes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <vector>

#include "ownership/index_lock.h"
#include "support/lock_test_util.h"

using namespace quorl;
using namespace lock_test;

namespace {

// Holds the lock in a child until `release` gets a byte; `ready` gets one once held.
pid_t spawn_holder(const fs::path& path, std::string_view label, Pipe& ready, Pipe& release) {
  return spawn([&] {
    auto guard = acquire_index_lock(path, label, LockTimeout::from_millis(0));
    if (!guard) return 1;
    send_byte(ready.write);
    wait_byte(release.read);
    return release_index_lock(*guard) ? 0 : 2;
  });
}

// The clock of a waiter that only pretends to sleep.
uint64_t fake_now_ns = 0;

}  // namespace

TEST(IndexLockProcesses, WaiterPrintsOneNoticeAndTakesTheLockWhenReleased) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  ::unsetenv("QUORL_DEBUG");
  Pipe ready, release, err;
  pid_t holder = spawn_holder(path, "quorl-engine", ready, release);
  ASSERT_TRUE(wait_byte(ready.read));

  pid_t waiter = spawn([&] {
    ::dup2(err.write, STDERR_FILENO);
    auto started = std::chrono::steady_clock::now();
    auto guard = acquire_index_lock(path, "corpusdb", LockTimeout::from_millis(20000));
    if (!guard) return 1;
    // The lock came only after the holder let go, well past the notice.
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1000)) return 3;
    return release_index_lock(*guard) ? 0 : 2;
  });
  err.close_write();

  // Released once the notice is out, so the waiter has waited past it
  // however slowly it ran; one notice, nothing more.
  EXPECT_EQ(read_line(err.read), "another transcript index is finishing; waiting...\n");
  EXPECT_TRUE(fs::exists(path));
  send_byte(release.write);
  EXPECT_EQ(wait_exit(holder), 0);
  EXPECT_EQ(wait_exit(waiter), 0);
  EXPECT_EQ(drain(err.read), "");
  EXPECT_FALSE(fs::exists(path));
}

TEST(IndexLockProcesses, DebugWaiterReportsInsteadOfTheNotice) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  Pipe ready, release, err;
  pid_t holder = spawn_holder(path, "corpusdb:abc", ready, release);
  ASSERT_TRUE(wait_byte(ready.read));

  pid_t waiter = spawn([&] {
    ::dup2(err.write, STDERR_FILENO);
    ::setenv("QUORL_DEBUG", "1", 1);
    // Time moves only by the waiter's own sleeps: what it reports, and when,
    // does not depend on how busy the machine is.
    set_lock_wait_clock({[] { return fake_now_ns; }, [](uint64_t ns) { fake_now_ns += ns; }});
    auto guard = acquire_index_lock(path, "quorl-engine", LockTimeout::from_millis(2000));
    if (guard) return 1;
    std::string msg = guard.error().to_string() + "\n";
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    return 0;
  });
  err.close_write();
  EXPECT_EQ(wait_exit(waiter), 0);
  send_byte(release.write);
  EXPECT_EQ(wait_exit(holder), 0);

  const std::string held = path.string() + " held by pid=" + std::to_string(holder) + " label=corpusdb:abc";
  // First report after about 1 s, with about 1 s left; none again within 30 s.
  EXPECT_EQ(drain(err.read), "waiting for " + held + "; timeout in 1s\ntimed out waiting for " + held + "\n");
}

TEST(IndexLockProcesses, KilledHolderIsReapedByTheNextAcquisition) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  pid_t holder = spawn([&] {
    auto guard = acquire_index_lock(path, "quorl-engine", LockTimeout::from_millis(0));
    if (guard) ::kill(::getpid(), SIGKILL);
    return 1;
  });
  EXPECT_EQ(wait_exit(holder), -1);  // killed, not exited
  auto left = parse_lock_owner(read_file(path));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->pid, static_cast<uint32_t>(holder));

  auto guard = acquire_index_lock(path, "quorl-engine", LockTimeout::from_millis(0));
  ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
  EXPECT_EQ(parse_lock_owner(read_file(path))->pid, static_cast<uint32_t>(::getpid()));
}

TEST(IndexLockProcesses, LiveHolderWithoutComparableStartIsKept) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  Pipe done;
  pid_t live = spawn([&] {
    wait_byte(done.read);
    return 0;
  });
  const std::string pid = "pid=" + std::to_string(live);
  const std::string start = process_start_identity(live).value();
  struct Case {
    std::string record;
    bool reaped;
  };
  const Case cases[] = {
      {pid + " start=unknown label=x\n", false},
      {pid + " label=x\n", false},
      {pid + " start=" + start + " label=x\n", false},
      {pid + " start=proc_1 label=x\n", true},  // another process now has that pid
  };
  for (const Case& c : cases) {
    write_bytes(path, c.record);
    auto guard = acquire_index_lock(path, "quorl-engine", LockTimeout::from_millis(0));
    EXPECT_EQ(guard.has_value(), c.reaped) << c.record;
    if (!c.reaped) {
      EXPECT_EQ(read_file(path), c.record);
    }
  }
  send_byte(done.write);
  EXPECT_EQ(wait_exit(live), 0);
}

TEST(IndexLockProcesses, ContendersNeverHoldTheLockTogether) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  const fs::path log = dir / "log";
  constexpr int PROCESSES = 8;
  constexpr int ROUNDS = 50;
  Pipe go;
  std::vector<pid_t> workers;
  for (int w = 0; w < PROCESSES; ++w) {
    workers.push_back(spawn([&] {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return 1;
      go.close_write();
      wait_byte(go.read);  // start together
      for (int i = 0; i < ROUNDS; ++i) {
        auto guard = acquire_index_lock(path, "contend", LockTimeout::from_millis(60000));
        if (!guard) return 2;
        std::string line = std::to_string(::getpid()) + " " + std::to_string(i);
        std::string begin = "begin " + line + "\n", end = "end " + line + "\n";
        if (::write(fd, begin.data(), begin.size()) != static_cast<ssize_t>(begin.size())) return 3;
        ::usleep(200);  // widen the window another holder would have to overlap in
        if (::write(fd, end.data(), end.size()) != static_cast<ssize_t>(end.size())) return 3;
        if (!release_index_lock(*guard)) return 4;
        ::usleep(500);  // let the others in
      }
      return 0;
    }));
  }
  go.close_write();
  for (pid_t w : workers) EXPECT_EQ(wait_exit(w), 0);

  std::istringstream lines(read_file(log));
  std::string kind, who, round, kind2, who2, round2;
  int pairs = 0;
  while (lines >> kind >> who >> round) {
    ASSERT_EQ(kind, "begin") << "pair " << pairs;
    ASSERT_TRUE(lines >> kind2 >> who2 >> round2);
    // Nothing may come between a holder's begin and its end.
    ASSERT_EQ(kind2 + " " + who2 + " " + round2, "end " + who + " " + round) << "pair " << pairs;
    ++pairs;
  }
  EXPECT_EQ(pairs, PROCESSES * ROUNDS);
  EXPECT_FALSE(fs::exists(path));
}
