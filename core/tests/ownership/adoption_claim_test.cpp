#include "ownership/adoption_claim.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ownership/freshness_inspection.h"
#include "ownership/ownership_fixture.h"
#include "support/lock_test_util.h"
#include "support/unprivileged.h"

namespace quorl::ownership {
namespace {

using namespace testing;
using lock_test::Pipe;
using lock_test::send_byte;
using lock_test::spawn;
using lock_test::wait_byte;
using lock_test::wait_exit;
using quorl::testing::read_file;

const std::string OWNER_TOKEN = "11111111111111111111111111111111";

std::optional<std::string> env_claim() {
  const char* v = std::getenv(CLAIM_TOKEN_ENV);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The daemon of this build, holding the version 2 lock file and authorising
// this engine through the owner token.
void run_as_daemon_child(const TempDir& dir, ScopedEnv& env) {
  write_bytes(dir / ".indexd.v2.lock", "state=serving writer=" + std::string(OWN) + " token=" + OWNER_TOKEN + "\n");
  env.set(OWNER_TOKEN_ENV, OWNER_TOKEN);
}

TEST(AdoptionClaimToken, PadsPidAndTimeToThirtyTwoLowercaseDigits) {
  EXPECT_EQ(adoption_claim_token(0x1a, 0xbc), "0000001a0000000000000000000000bc");
  EXPECT_EQ(adoption_claim_token(0xffffffff, (static_cast<unsigned __int128>(1) << 96) - 1),
            "ffffffffffffffffffffffffffffffff");
}

TEST(AdoptionClaim, PublishesIntoFreeNamesAndWithdrawsExactlyThat) {
  AsOwnBuild build;
  TempDir dir;
  const auto data = dir / "nested" / "data";
  {
    auto guard = publish_adoption_claim(data);
    ASSERT_TRUE(guard) << guard.error();
    const std::string token = guard->token();
    EXPECT_TRUE(check_lock_token(token));
    EXPECT_EQ(token.substr(0, 8), adoption_claim_token(static_cast<uint32_t>(::getpid()), 0).substr(0, 8));
    EXPECT_EQ(env_claim(), token);
    EXPECT_EQ(own_claim_token(), token);
    const std::string record = render_adoption_claim_record(
        ::getpid(), process_start_identity(::getpid()).value_or("unknown"), OWN, token);
    ASSERT_EQ(guard->created().size(), 2u);
    EXPECT_EQ(guard->created()[0].path, data / ".indexd.lock");
    EXPECT_EQ(guard->created()[1].path, data / ".indexd.v2.lock");
    for (const auto& name : {".indexd.lock", ".indexd.v2.lock"}) {
      EXPECT_EQ(read_file(data / name), record) << name;
      struct stat st {};
      ::lstat((data / name).c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // Another engine (no token of its own) sees both live claims.
    build.env().unset(CLAIM_TOKEN_ENV);
    EXPECT_EQ(inspect_freshness_ownership(data),
              "legacy or ambiguous freshness-daemon ownership is present (.indexd.lock, .indexd.v2.lock)");
    build.env().set(CLAIM_TOKEN_ENV, token);
  }
  EXPECT_EQ(env_claim(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(data)) << "no claim file or tomb left";
}

TEST(AdoptionClaim, LeavesTheDaemonsFilesAndReplacedClaimsAlone) {
  AsOwnBuild build;
  TempDir dir;
  run_as_daemon_child(dir, build.env());
  const std::string daemon = read_file(dir / ".indexd.v2.lock");
  {
    auto guard = publish_adoption_claim(dir.path());
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_EQ(guard->created().size(), 1u);
    EXPECT_EQ(guard->created()[0].path, dir / ".indexd.lock");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".indexd.lock"));
  EXPECT_EQ(read_file(dir / ".indexd.v2.lock"), daemon);

  // A claim file replaced while held stays; a variable changed meanwhile stays.
  std::filesystem::remove(dir / ".indexd.v2.lock");
  build.env().unset(OWNER_TOKEN_ENV);
  {
    auto guard = publish_adoption_claim(dir.path());
    ASSERT_TRUE(guard) << guard.error();
    std::filesystem::remove(dir / ".indexd.lock");
    write_bytes(dir / ".indexd.lock", "replaced\n");
    std::filesystem::remove(dir / ".indexd.v2.lock");
    build.env().set(CLAIM_TOKEN_ENV, std::string(32, 'a'));
  }
  EXPECT_EQ(read_file(dir / ".indexd.lock"), "replaced\n");
  EXPECT_FALSE(std::filesystem::exists(dir / ".indexd.v2.lock"));
  EXPECT_EQ(env_claim(), std::string(32, 'a'));
}

TEST(AdoptionClaim, RefusesBeforeWritingAndUndoesAPublicationThatLost) {
  AsOwnBuild build;
  TempDir dir;
  write_bytes(dir / ".indexd.lock", "pid=1 state=daemon\n");
  auto refused = publish_adoption_claim(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "legacy or ambiguous freshness-daemon ownership is present (.indexd.lock)");
  EXPECT_EQ(env_claim(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / ".indexd.v2.lock"));

  // The daemon serves another generation: the first inspection already refuses.
  std::filesystem::remove(dir / ".indexd.lock");
  run_as_daemon_child(dir, build.env());
  build.env().set(OWNER_TOKEN_ENV, std::string(32, '9'));
  refused = publish_adoption_claim(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "freshness-daemon owner .indexd.v2.lock belongs to a different writing generation");
  EXPECT_FALSE(std::filesystem::exists(dir / ".indexd.lock"));

  // A data directory that cannot be created: a dangling link lists as missing.
  std::filesystem::create_symlink(dir / "nowhere" / "data", dir / "data");
  refused = publish_adoption_claim(dir / "data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot create derived-store directory " + (dir / "data").string() +
                                 ": File exists (os error 17)");
}

// A claim file is never seen unfinished: a killed publisher's half-written
// private copy is no candidate and holds no name, and the next publication
// creates the claim files whole. A failure to create one still names the
// claim file and the system's error.
TEST(AdoptionClaim, ClaimFilesAppearWholeAndAKilledWritersPrivateCopyHoldsNoName) {
  AsOwnBuild build;
  TempDir dir;
  const std::string dead = std::to_string(lock_test::dead_pid());
  const std::string half = render_adoption_claim_record(42, "proc_7", OWN, std::string(32, 'a')).substr(0, 30);
  write_bytes(dir / (".indexd.lock.tmp." + dead + ".1"), half);
  write_bytes(dir / (".indexd.v2.lock.tmp." + dead + ".1"), "");
  EXPECT_EQ(inspect_freshness_ownership(dir.path()), std::nullopt);
  {
    auto guard = publish_adoption_claim(dir.path());
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_EQ(guard->created().size(), 2u);
    for (const auto& created : guard->created()) {
      EXPECT_EQ(read_file(created.path), created.bytes) << created.path;
      EXPECT_TRUE(parse_adoption_claim_record(created.bytes)) << created.path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".indexd.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".indexd.v2.lock"));

  QUORL_RUN_UNPRIVILEGED();
  TempDir locked;
  ::chmod(locked.path().c_str(), 0500);
  auto refused = publish_adoption_claim(locked.path());
  ::chmod(locked.path().c_str(), 0700);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cannot publish derived-adoption claim " + (locked / ".indexd.lock").string() + ": " + os_error_text(EACCES));
  EXPECT_EQ(env_claim(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(locked.path()));
}

TEST(AdoptionClaim, AnInheritedTokenDoesNotHideALiveForeignClaim) {
  AsOwnBuild build;
  TempDir dir;
  Pipe release;
  const pid_t parent = spawn([&] { return wait_byte(release.read) ? 0 : 1; });
  const std::string parent_token = adoption_claim_token(static_cast<uint32_t>(parent), 12345);
  // The parent's start identity: wait until the child is running.
  std::optional<std::string> start;
  while (!(start = process_start_identity(parent))) ::usleep(1000);
  write_bytes(dir / ".indexd.lock", render_adoption_claim_record(parent, *start, OWN, parent_token));
  build.env().set(CLAIM_TOKEN_ENV, parent_token);

  EXPECT_EQ(own_claim_token(), std::nullopt);
  EXPECT_EQ(inspect_freshness_ownership(dir.path()),
            "legacy or ambiguous freshness-daemon ownership is present (.indexd.lock)");
  send_byte(release.write);
  EXPECT_EQ(wait_exit(parent), 0);
}

// Two engine processes claim one directory while this build's daemon holds
// its versioned file: exactly one gets the one free claim name and adopts,
// and a claim of a killed engine is reaped by the next one.
TEST(AdoptionClaimProcesses, ExactlyOneEngineHoldsTheClaim) {
  AsOwnBuild build;
  TempDir dir;
  run_as_daemon_child(dir, build.env());
  const std::string daemon = read_file(dir / ".indexd.v2.lock");

  // Each engine publishes when `go` closes, reports 'y' or 'n', then holds
  // its claim until `done` closes.
  auto engine = [&](Pipe& go, Pipe& result, Pipe& done) {
    return spawn([&] {
      go.close_write();
      wait_byte(go.read);
      auto guard = publish_adoption_claim(dir.path());
      char c = guard ? 'y' : 'n';
      (void)!::write(result.write, &c, 1);
      done.close_write();
      wait_byte(done.read);
      return 0;
    });
  };
  for (int round = 0; round < 10; ++round) {
    Pipe go, result_a, result_b, done;
    const pid_t a = engine(go, result_a, done);
    const pid_t b = engine(go, result_b, done);
    go.close_write();
    char ra = 0, rb = 0;
    ASSERT_EQ(::read(result_a.read, &ra, 1), 1);
    ASSERT_EQ(::read(result_b.read, &rb, 1), 1);
    EXPECT_NE(ra == 'y', rb == 'y') << "round " << round << ": exactly one adopts";
    done.close_write();
    EXPECT_EQ(wait_exit(a), 0);
    EXPECT_EQ(wait_exit(b), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / ".indexd.lock")) << "round " << round;
    EXPECT_EQ(read_file(dir / ".indexd.v2.lock"), daemon) << "round " << round;
  }

  // One after the other: the second is refused while the first holds.
  Pipe held, stop;
  const pid_t first = spawn([&] {
    auto guard = publish_adoption_claim(dir.path());
    if (!guard) return 1;
    send_byte(held.write);
    wait_byte(stop.read);
    return 0;
  });
  ASSERT_TRUE(wait_byte(held.read));
  auto second = publish_adoption_claim(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "legacy or ambiguous freshness-daemon ownership is present (.indexd.lock, .indexd.v2.lock)");
  // Killed while holding: its claim stays on disk until the next engine reaps it.
  ::kill(first, SIGKILL);
  EXPECT_EQ(wait_exit(first), -1);
  EXPECT_TRUE(std::filesystem::exists(dir / ".indexd.lock"));
  auto third = publish_adoption_claim(dir.path());
  ASSERT_TRUE(third) << third.error();
  ASSERT_EQ(third->created().size(), 1u);
  EXPECT_EQ(read_file(dir / ".indexd.v2.lock"), daemon);
}

// The release removes a claim only through a tomb and a comparison: a daemon
// that replaces the claim file at any moment of the release keeps its file.
TEST(AdoptionClaimProcesses, ADaemonClaimCreatedDuringAReleaseSurvives) {
  AsOwnBuild build;
  TempDir dir;
  const std::string daemon = "state=serving writer=" + std::string(OWN) + " token=" + OWNER_TOKEN + "\n";
  for (int round = 0; round < 40; ++round) {
    auto guard = publish_adoption_claim(dir.path());
    ASSERT_TRUE(guard) << guard.error();
    Pipe go;
    const pid_t replacer = spawn([&] {
      go.close_write();
      wait_byte(go.read);
      for (int spin = 0; spin < round % 10 * 40; ++spin) ::sched_yield();
      std::filesystem::path path = dir / ".indexd.lock";
      ::unlink(path.c_str());
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return 1;
      (void)!::write(fd, daemon.data(), daemon.size());
      ::close(fd);
      return 0;
    });
    go.close_write();
    guard->release();
    ASSERT_EQ(wait_exit(replacer), 0) << "round " << round;
    EXPECT_EQ(read_file(dir / ".indexd.lock"), daemon) << "round " << round;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("..indexd.lock.owner-reap-")) << "round " << round;
    std::filesystem::remove(dir / ".indexd.lock");
    std::filesystem::remove(dir / ".indexd.v2.lock");
  }
}

}  // namespace
}  // namespace quorl::ownership
