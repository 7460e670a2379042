#include <gtest/gtest.h>

#include "ownership/index_lock.h"
#include "lock_contract.h"
#include "support/lock_test_util.h"

using namespace quorl;
using namespace lock_test;

namespace {

const std::string TOKEN = "00112233445566778899aabbccddeeff";

// Runs `hold` in a child with the given standard input; returns the child's
// pid and the reading end of its standard output.
pid_t spawn_hold(const fs::path& path, int stdin_fd, Pipe& out, uint64_t timeout_ms = 0) {
  return spawn([&, stdin_fd] {
    ::dup2(stdin_fd, STDIN_FILENO);
    ::dup2(out.write, STDOUT_FILENO);
    // Standard input must end when the parent closes its end: drop every
    // inherited copy of the pipes.
    ::close_range(3, ~0u, 0);
    auto held = cli::hold_lock_contract(path, "corpusdb:abc", timeout_ms);
    if (!held) {
      std::string msg = held.error().to_string() + "\n";
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    }
    return held ? 0 : 1;
  });
}

}  // namespace

TEST(LockContract, DescribeIsTheFixedDocument) {
  const std::string want =
      "{\"canonical_fields\":[\"pid\",\"start\",\"token\",\"label\",\"time\"],"
      "\"constants\":{\"max_pid\":{\"posix\":2147483647,\"windows\":4294967295},\"max_record_bytes\":4096,"
      "\"publication_grace_ms\":3000,\"retry_factor_denominator\":2,\"retry_factor_numerator\":3,"
      "\"retry_initial_ms\":50,\"retry_max_ms\":1000,\"timeout_ms\":1800000,\"wait_notice_ms\":1000,"
      "\"wait_repeat_ms\":30000},\"platform_max_pid\":2147483647,\"protocol\":\"index-lock-v1\",\"schema\":1}\n";
  ::testing::internal::CaptureStdout();
  auto ok = cli::describe_lock_contract();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(out, want);
}

TEST(LockContract, RenderWritesTheRecordOrFailsWithoutOutput) {
  struct Case {
    uint32_t pid;
    std::string start, token, label;
    uint64_t time_ms;
    std::string out, error;
  };
  const Case cases[] = {
      {1, "unknown", TOKEN, "quorl-engine", 0, "pid=1 start=unknown token=" + TOKEN + " label=quorl-engine time=0.000\n",
       ""},
      {2147483647, "proc_99", TOKEN, "corpusdb", 1700000000007,
       "pid=2147483647 start=proc_99 token=" + TOKEN + " label=corpusdb time=1700000000.007\n", ""},
      {0, "unknown", TOKEN, "x", 0, "", "pid must be in 1..2147483647"},
      {2147483648u, "unknown", TOKEN, "x", 0, "", "pid must be in 1..2147483647"},
      {1, "unknown", TOKEN, "a b", 0, "", "label must match [A-Za-z0-9._:-]{1,64}"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    auto ok = cli::render_lock_contract(c.pid, c.start, c.token, c.label, c.time_ms);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out) << c.pid;
    EXPECT_EQ(ok ? "" : ok.error().to_string(), c.error) << c.pid;
  }
}

TEST(LockContract, HoldKeepsTheLockUntilStandardInputCloses) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  Pipe in, out;
  pid_t child = spawn_hold(path, in.read, out);
  in.close_read();
  out.close_write();

  EXPECT_EQ(read_line(out.read), "{\"pid\":" + std::to_string(child) + ",\"ready\":true}\n");
  auto owner = parse_lock_owner(read_file(path));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, static_cast<uint32_t>(child));
  EXPECT_NE(read_file(path).find(" label=corpusdb:abc "), std::string::npos);
  // What arrives on standard input is discarded; only its end matters.
  std::string chatter(20000, 'x');
  ASSERT_EQ(::write(in.write, chatter.data(), chatter.size()), static_cast<ssize_t>(chatter.size()));
  ::usleep(50 * 1000);
  EXPECT_TRUE(fs::exists(path));

  in.close_write();
  EXPECT_EQ(wait_exit(child), 0);
  EXPECT_EQ(drain(out.read), "");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LockContract, HoldWithClosedInputReleasesAtOnce) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  Pipe out;
  pid_t child = spawn_hold(path, null_fd, out);
  ::close(null_fd);
  out.close_write();
  EXPECT_EQ(wait_exit(child), 0);
  EXPECT_EQ(drain(out.read), "{\"pid\":" + std::to_string(child) + ",\"ready\":true}\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST(LockContract, HoldFailsWithoutTouchingWhatIsThere) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  const std::string live =
      "pid=" + std::to_string(::getpid()) + " start=" + process_start_identity(::getpid()).value() +
      " token=" + TOKEN + " label=corpusdb:abc time=1.000\n";
  struct Case {
    const char* name;
    std::string content;
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {"live holder, no waiting", live, "x",
       "search database update did not finish; retry, or set QUORL_DEBUG=1 for details"},
      {"not a lock file", "my notes\n", "x",
       "refusing to use " + path.string() + " as an index lock: it holds something other than an owner record"},
      {"bad label", "my notes\n", "a/b", "label must match [A-Za-z0-9._:-]{1,64}"},
  };
  ::unsetenv("QUORL_DEBUG");
  for (const Case& c : cases) {
    write_bytes(path, c.content);
    set_mtime_offset(path, -60000);
    ::testing::internal::CaptureStdout();
    auto held = cli::hold_lock_contract(path, c.label, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(held.has_value()) << c.name;
    EXPECT_EQ(held.error().to_string(), c.error) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(read_file(path), c.content) << c.name;
  }
}
