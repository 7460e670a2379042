/*
 * Checks the building blocks of the index lock one at a time: rendering an owner record and
 * parsing it back, making tokens, identifying a process by its start, telling live pids from dead
 * ones, and reading the lock file from disk. The record tests are tables of named cases, and each
 * successful rendering is also fed to the parser, so writer and reader are held to one format. The
 * process tests use real children and /proc; pipes or waitid fix the moment at which a child is
 * inspected, and wait_exit collects it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "ownership/index_lock.h"
#include "support/lock_test_util.h"

using namespace quorl;
using namespace lock_test;

namespace {

// Exactly 32 characters, which the cases below rely on: TOKEN.substr(1) is 31 long and breaks the
// length rule, while "g" + TOKEN.substr(1) is 32 again and breaks only the alphabet rule.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// The pid is signed here, so a table row can carry zero or a negative value through to the
// renderer.
LockOwner owner(int32_t pid, std::string start, std::string token, std::string label, uint64_t time_ms) {
  return LockOwner{pid, std::move(start), std::move(token), std::move(label), time_ms};
}

}  // namespace

// The checks run in the order pid, start, token, label, and the first one that fails supplies the
// message. The "wins over" rows pin this by breaking several fields at once: pid 0 with an empty
// start and label must still report the pid.
TEST(LockRecordRender, WritesTheLineOrTheFirstBrokenRule) {
  const std::string pid_msg = "pid must be in 1..2147483647";
  const std::string start_msg = "start must be one nonempty ASCII field value";
  const std::string token_msg = "token must be exactly 32 lowercase hex characters";
  const std::string label_msg = "label must match [A-Za-z0-9._:-]{1,64}";
  struct Case {
    const char* name;
    LockOwner in;
    std::string want;  // the line, or the error message
    bool ok;
  };
  // Time is given in milliseconds and rendered as seconds with three padded digits, so 5 becomes
  // 0.005 and 1005 becomes 1.005. The row above the pid limit casts 2147483648 to int32_t, which
  // wraps to -2147483648 and must be refused like zero.
  const Case cases[] = {
      {"time zero", owner(1, "unknown", TOKEN, "quorl-engine", 0),
       "pid=1 start=unknown token=" + TOKEN + " label=quorl-engine time=0.000\n", true},
      {"millis padded", owner(42, "proc_1234", TOKEN, "corpusdb:abc", 5),
       "pid=42 start=proc_1234 token=" + TOKEN + " label=corpusdb:abc time=0.005\n", true},
      {"seconds and millis", owner(2147483647, "s", TOKEN, "a.b_c:d-E9", 1005),
       "pid=2147483647 start=s token=" + TOKEN + " label=a.b_c:d-E9 time=1.005\n", true},
      {"wall clock", owner(7, "!~", TOKEN, "x", 1700000000123),
       "pid=7 start=!~ token=" + TOKEN + " label=x time=1700000000.123\n", true},
      {"longest start and label", owner(7, std::string(128, 's'), TOKEN, std::string(64, 'l'), 0),
       "pid=7 start=" + std::string(128, 's') + " token=" + TOKEN + " label=" + std::string(64, 'l') +
           " time=0.000\n",
       true},
      {"pid zero", owner(0, "s", TOKEN, "x", 0), pid_msg, false},
      {"pid above the limit, passed through as signed",
       owner(static_cast<int32_t>(static_cast<uint32_t>(2147483648u)), "s", TOKEN, "x", 0), pid_msg, false},
      {"start empty", owner(1, "", TOKEN, "x", 0), start_msg, false},
      {"start with =", owner(1, "a=b", TOKEN, "x", 0), start_msg, false},
      {"start with space", owner(1, "a b", TOKEN, "x", 0), start_msg, false},
      {"start 129 bytes", owner(1, std::string(129, 's'), TOKEN, "x", 0), start_msg, false},
      {"start non-ASCII", owner(1, "caf\xc3\xa9", TOKEN, "x", 0), start_msg, false},
      {"start DEL", owner(1, "a\x7f", TOKEN, "x", 0), start_msg, false},
      {"token uppercase", owner(1, "s", "0123456789ABCDEF0123456789ABCDEF", "x", 0), token_msg, false},
      {"token short", owner(1, "s", TOKEN.substr(1), "x", 0), token_msg, false},
      {"token not hex", owner(1, "s", "g" + TOKEN.substr(1), "x", 0), token_msg, false},
      {"label with slash", owner(1, "s", TOKEN, "a/b", 0), label_msg, false},
      {"label 65 chars", owner(1, "s", TOKEN, std::string(65, 'l'), 0), label_msg, false},
      {"label empty", owner(1, "s", TOKEN, "", 0), label_msg, false},
      {"pid wins over start", owner(0, "", TOKEN, "", 0), pid_msg, false},
      {"start wins over token", owner(1, "a b", "x", "", 0), start_msg, false},
      {"token wins over label", owner(1, "s", "x", "", 0), token_msg, false},
  };
  for (const Case& c : cases) {
    auto got = render_lock_owner(c.in);
    if (c.ok) {
      // Must be an ASSERT, since the next line dereferences the result; got.error() is evaluated
      // only when the assertion fails.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.want) << c.name;
      // What a writer renders, a reader accepts.
      auto parsed = parse_lock_owner(*got);
      ASSERT_TRUE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed->pid, static_cast<uint32_t>(c.in.pid)) << c.name;
      EXPECT_EQ(parsed->start, c.in.start) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().to_string(), c.want) << c.name;
    }
  }
}

// The reader is looser than the writer: field order, unknown fields and malformed token, label or
// time values don't matter, and start may be missing. Repeated pid or start fields are refused
// even when both copies agree.
TEST(LockRecordParse, AcceptsOnlyOneWellFormedLineWithAPid) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ParsedLockOwner> want;
  };
  // The prefix is 18 bytes and the line feed is 1, so 4077 fill bytes bring the record to exactly
  // 4096, the largest size accepted.
  const std::string padded = "pid=7 start=s pad=" + std::string(4096 - 18 - 1, 'p') + "\n";
  ASSERT_EQ(padded.size(), 4096u);
  // The zero byte row passes its length, 15, explicitly; without it the string would end at the
  // zero and the row would merely repeat the missing line feed case.
  const Case cases[] = {
      {"rendered record", "pid=12 start=proc_9 token=" + TOKEN + " label=x time=1.005\n",
       ParsedLockOwner{12, "proc_9"}},
      {"leading zeros", "pid=007 start=x\n", ParsedLockOwner{7, "x"}},
      {"largest pid", "pid=2147483647\n", ParsedLockOwner{2147483647, std::nullopt}},
      {"no start", "pid=7\n", ParsedLockOwner{7, std::nullopt}},
      {"carriage return", "pid=7 start=x\r\n", ParsedLockOwner{7, "x"}},
      {"any order, other fields ignored", "\t start=x  foo=bar token=NOPE label=/ time=z pid=7 \n",
       ParsedLockOwner{7, "x"}},
      {"start taken as is", "pid=7 start=caf\xc3\xa9=1\n", ParsedLockOwner{7, "caf\xc3\xa9=1"}},
      {"exactly 4096 bytes", padded, ParsedLockOwner{7, "s"}},
      {"start without pid", "start=x\n", std::nullopt},
      {"no final line feed", "pid=7 start=x", std::nullopt},
      {"two lines", "pid=7\nstart=x\n", std::nullopt},
      {"zero byte", std::string("pid=7 start=x\0\n", 15), std::nullopt},
      {"invalid UTF-8", "pid=7 start=\xff\n", std::nullopt},
      {"pid zero", "pid=0 start=x\n", std::nullopt},
      {"pid above the limit", "pid=2147483648 start=x\n", std::nullopt},
      {"pid overflowing 64 bits", "pid=99999999999999999999999 start=x\n", std::nullopt},
      {"pid with sign", "pid=+7 start=x\n", std::nullopt},
      {"pid empty", "pid= start=x\n", std::nullopt},
      {"pid not a number", "pid=7a start=x\n", std::nullopt},
      {"two pids", "pid=7 pid=7 start=x\n", std::nullopt},
      {"start empty", "pid=7 start=\n", std::nullopt},
      {"two starts", "pid=7 start=a start=a\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"line feed only", "\n", std::nullopt},
      {"4097 bytes", "x" + padded, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lock_owner(c.bytes), c.want) << c.name;
}

TEST(LockToken, IsFreshLowercaseHex) {
  auto a = random_lock_token();
  auto b = random_lock_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST(ProcessStartIdentity, UsesTheLastParenthesisOfTheStatLine) {
  auto own = process_start_identity(::getpid());
  ASSERT_TRUE(own.has_value());
  // The prefix is 5 characters long. The size check is needed because find_first_not_of also
  // returns npos when nothing follows the prefix.
  EXPECT_TRUE(own->starts_with("proc_") && own->size() > 5 &&
              own->find_first_not_of("0123456789", 5) == std::string::npos)
      << *own;
  EXPECT_EQ(process_start_identity(dead_pid()), std::nullopt);

  // A command name with ") " in it shifts every field if the first ')' is taken.
  Pipe ready, done;
  // The new name has 11 characters, within the 15 that Linux keeps, so it shows up whole in the
  // stat line.
  pid_t child = spawn([&] {
    ::prctl(PR_SET_NAME, "x) 1 2 3 (y", 0, 0, 0);
    // Sent after the rename, so the parent can't read the stat line while it still has the old
    // name.
    send_byte(ready.write);
    wait_byte(done.read);
    return 0;
  });
  ASSERT_TRUE(wait_byte(ready.read));
  std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
  EXPECT_NE(stat.find("(x) 1 2 3 (y)"), std::string::npos) << stat;
  auto renamed = process_start_identity(child);
  // The child must stay alive until both reads of its /proc entry are done, so it is let go only
  // here.
  send_byte(done.write);
  EXPECT_EQ(wait_exit(child), 0);
  // The child's start time, read from the stat line's 22nd field after the name.
  size_t close = stat.rfind(')');
  // Skipping ") " puts the stream at field 3, the state, so the 20th word read is field 22.
  // Counting from the first ')' instead would put "1 2 3 (y)" in front, four extra words, and the
  // 20th would be field 18.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 0; i < 20; ++i) rest >> field;
  EXPECT_EQ(renamed, "proc_" + field);
}

TEST(PidAlive, TellsLiveDeadAndZombieProcesses) {
  EXPECT_EQ(pid_alive(::getpid()), PidLiveness::alive);
  EXPECT_EQ(pid_alive(dead_pid()), PidLiveness::dead);
  // Neither 0 nor -1 names a single process. kill(2) takes them as the caller's group and as every
  // process it may signal, so a bare probe with them could succeed.
  EXPECT_EQ(pid_alive(0), PidLiveness::dead);
  EXPECT_EQ(pid_alive(-1), PidLiveness::dead);
  // This is 2^32 - 1, which turns into -1 if it is narrowed to a signed 32-bit pid.
  EXPECT_EQ(pid_alive(4294967295LL), PidLiveness::dead);

  // A child that exited but was not collected is a zombie: dead.
  pid_t zombie = spawn([] { return 0; });
  // Waits for the exit without collecting the child, however long it takes.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  // Confirms that the child really is in the zombie state before pid_alive is asked; the state
  // letter directly follows the name's closing parenthesis.
  EXPECT_NE(read_file("/proc/" + std::to_string(zombie) + "/stat").find(") Z "), std::string::npos);
  EXPECT_EQ(pid_alive(zombie), PidLiveness::dead);
  // Collects the zombie; its exit status is still available because WNOWAIT left it in place.
  EXPECT_EQ(wait_exit(zombie), 0);
}

// Reading and parsing are separate steps: the 4096 bytes of 'a' are no valid owner record, yet
// they are read without error. Only file type and size are judged here.
TEST(ReadLockFile, ReadsOnlyPlainSmallFiles) {
  TempDir dir;
  const std::string record = "pid=7 start=x\n";
  write_bytes(dir / "lock", record);
  write_bytes(dir / "max", std::string(4096, 'a'));
  write_bytes(dir / "big", std::string(4097, 'a'));
  // The link points to a readable record, so a refusal can only come from its being a link, not
  // from what it leads to.
  fs::create_symlink(dir / "lock", dir / "link");
  fs::create_directory(dir / "dir");

  auto snap = read_lock_file(dir / "lock");
  ASSERT_TRUE(snap.has_value()) << snap.error().to_string();
  struct stat st {};
  // An independent stat of the same file supplies the expected device, inode and modification
  // time, which the snapshot must carry along with the bytes.
  ASSERT_EQ(::stat((dir / "lock").c_str(), &st), 0);
  EXPECT_EQ(snap->bytes, record);
  EXPECT_EQ(snap->size, record.size());
  EXPECT_EQ(snap->device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(snap->inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(snap->modified_secs, st.st_mtim.tv_sec);
  EXPECT_EQ(snap->modified_nanos, static_cast<uint32_t>(st.st_mtim.tv_nsec));

  auto max = read_lock_file(dir / "max");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->bytes.size(), 4096u);

  struct Case {
    const char* name;
    std::string want;
    ErrorKind kind;
  };
  const std::string base = dir.path().string();
  const Case failures[] = {
      {"big", "index lock record exceeds 4096 bytes: " + base + "/big", ErrorKind::invalid_data},
      {"link", "index lock is not a plain regular file: " + base + "/link", ErrorKind::invalid_data},
      {"dir", "index lock is not a plain regular file: " + base + "/dir", ErrorKind::invalid_data},
      {"missing", "No such file or directory (os error 2)", ErrorKind::not_found},
  };
  // The case name doubles as the file name inside the temporary directory, and "missing" is
  // deliberately never created.
  for (const Case& c : failures) {
    auto got = read_lock_file(dir / c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.want) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
  }
}
