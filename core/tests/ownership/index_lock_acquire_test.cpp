/*
 * Tests the index lock as a protocol on one file. Acquiring creates an owner record; a contender
 * judges the record it finds as live, stale or not a record, and moves a stale one aside under a
 * tomb name before deleting it. A guard gives back only the record it wrote. The tests play the
 * other processes by writing records and tombs straight into a temporary directory. The LockHolder
 * tests read and recheck a holder without competing for the lock.
 */
#include <gtest/gtest.h>

#include <set>

#include "ownership/index_lock.h"
#include "support/lock_test_util.h"
#include "support/unprivileged.h"

using namespace quorl;
using namespace lock_test;

namespace {

// A held lock fails at once, yet a stale record is still removed and the lock taken within the
// same call.
const LockTimeout NO_WAIT = LockTimeout::from_millis(0);
// The three texts shown without debug output. The label of the holder picks one: a search update,
// an index run or anything else.
const std::string SEARCH_TIMEOUT = "search database update did not finish; retry, or set QUORL_DEBUG=1 for details";
const std::string INDEX_TIMEOUT = "another transcript index did not finish; retry, or set QUORL_DEBUG=1 for details";
const std::string OTHER_TIMEOUT = "another index task did not finish; retry, or set QUORL_DEBUG=1 for details";

// Stored beside the pid to tell this process from a later one with the same pid. A record with
// both values counts as live while the test runs.
std::string own_start() { return process_start_identity(::getpid()).value(); }

// An owner record as another writer would leave it; empty label: no label field.
std::string record_of(int64_t pid, std::optional<std::string> start, std::string_view label) {
  // Builds the fields in the order a real record has them. The token is drawn anew on each call,
  // so two records of one process still differ.
  std::string s = "pid=" + std::to_string(pid);
  if (start) s += " start=" + *start;
  s += " token=" + random_lock_token().value();
  if (!label.empty()) s += " label=" + std::string(label);
  return s + " time=1700000000.000\n";
}

// Sets a variable for one scope; a null value unsets it. The destructor unsets it as well and does
// not bring back an earlier value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Keeps only the pointer, so the name has to outlive the object; a string literal does.
  const char* name_;
};

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Name of a tomb: a dot and the lock's name, then the pid of the remover and a token. Both
// trailing parts matter to the sweep, which asks whether that remover still lives.
std::string tomb_name(int64_t reaper) {
  return "..index.lock.owner-reap-" + std::to_string(reaper) + "-" + random_lock_token().value();
}

}  // namespace

TEST(IndexLockAcquire, CreatesOneOwnerOnlyRecordAndReleasesIt) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  // 0600 under this umask would become 0400. The old mask is put back before the first assertion,
  // so a failure cannot carry it into other tests.
  mode_t old = ::umask(0277);  // would leave the file read-only without the explicit mode
  auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
  ::umask(old);
  ASSERT_TRUE(guard.has_value()) << guard.error().to_string();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so no extra bit slips through.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string bytes = read_file(path);
  EXPECT_EQ(guard->owned().bytes, bytes);
  EXPECT_EQ(guard->owned().inode, static_cast<uint64_t>(st.st_ino));
  // pid={} start={} token={32 hex} label=quorl-engine time={secs}.{millis}
  const std::string head = "pid=" + std::to_string(::getpid()) + " start=" + own_start() + " token=";
  ASSERT_TRUE(bytes.starts_with(head)) << bytes;
  // A token has 32 characters, so the tail starts at a fixed distance behind it.
  const std::string token = bytes.substr(head.size(), 32);
  EXPECT_TRUE(check_lock_token(token).has_value()) << bytes;
  const std::string tail = bytes.substr(head.size() + 32);
  ASSERT_TRUE(tail.starts_with(" label=quorl-engine time=")) << bytes;
  // 25 is the length of " label=quorl-engine time=": 7 for " label=", 12 for the name and 6 for "
  // time=".
  const std::string time = tail.substr(25);
  // The shortest possible rest is one digit, the dot, three digits and the line feed, which makes
  // 6.
  ASSERT_GE(time.size(), 6u) << bytes;
  // The first character that is not a digit must be the dot, 5 from the end. With
  // "1700000000.123\n", 15 characters long, that is index 10.
  EXPECT_EQ(time.find_first_not_of("0123456789"), time.size() - 5) << bytes;
  EXPECT_EQ(time.substr(time.size() - 5, 1), ".") << bytes;
  // The last four characters are three digits and the line feed, so the first non-digit is at
  // index 3.
  EXPECT_EQ(time.substr(time.size() - 4).find_first_not_of("0123456789"), 3u) << bytes;
  EXPECT_TRUE(time.ends_with("\n")) << bytes;

  ASSERT_TRUE(release_index_lock(*guard).has_value());
  EXPECT_TRUE(guard->released());
  EXPECT_TRUE(entries(dir.path()).empty());  // no tomb left behind
  // A second release does nothing and succeeds.
  EXPECT_TRUE(release_index_lock(*guard).has_value());
}

// Goes through what may already lie at the lock path. A stale record gives way, a live one causes
// a timeout, and anything that is not an owner record is refused and left alone.
TEST(IndexLockAcquire, ReapsOnlyOwnersThatAreGone) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  const std::string p = path.string();
  const std::string foreign = "refusing to use " + p + " as an index lock: it holds something other than an owner record";
  const std::string not_plain =
      "refusing to use " + p + " as an index lock: index lock is not a plain regular file: " + p;
  const pid_t dead = dead_pid();
  struct Case {
    const char* name;
    std::function<void()> setup;
    // An empty text expects success; any other is the exact error.
    std::string error;  // empty: the lock is taken at once
  };
  // A record too short to name its owner is judged by age: 1 s old it may still be in the making,
  // 3.5 s old it is abandoned, and a time in the future counts as abandoned too. That holds only
  // for the beginning of a record. "pi" could become "pid=", but "keep me" could not, so it is
  // refused at any age.
  const Case cases[] = {
      {"dead pid", [&] { write_bytes(path, record_of(dead, "proc_1", "quorl-engine")); }, ""},
      {"pid reused by another process", [&] { write_bytes(path, record_of(::getpid(), "proc_1", "x")); }, ""},
      {"live pid, start unknown", [&] { write_bytes(path, record_of(::getpid(), "unknown", "quorl-engine")); },
       INDEX_TIMEOUT},
      {"live pid, no start", [&] { write_bytes(path, record_of(::getpid(), std::nullopt, "")); }, OTHER_TIMEOUT},
      {"empty, 1 s old",
       [&] {
         write_bytes(path, "");
         set_mtime_offset(path, -1000);
       },
       OTHER_TIMEOUT},
      {"empty, 3.5 s old",
       [&] {
         write_bytes(path, "");
         set_mtime_offset(path, -3500);
       },
       ""},
      {"empty, modified in the future",
       [&] {
         write_bytes(path, "");
         set_mtime_offset(path, 60000);
       },
       ""},
      {"half-written record, 10 s old",
       [&] {
         write_bytes(path, "pid=12 sta");
         set_mtime_offset(path, -10000);
       },
       ""},
      {"beginning of a field name, 10 s old",
       [&] {
         write_bytes(path, "pi");
         set_mtime_offset(path, -10000);
       },
       ""},
      {"half-written record, fresh", [&] { write_bytes(path, "pid=12 sta"); }, OTHER_TIMEOUT},
      {"someone else's file, 10 s old",
       [&] {
         write_bytes(path, "keep me\n");
         set_mtime_offset(path, -10000);
       },
       foreign},
      {"someone else's file, fresh", [&] { write_bytes(path, "{\"pid\": 1}\n"); }, foreign},
      {"directory", [&] { fs::create_directory(path); }, not_plain},
      {"symbolic link to a dead owner's record",
       [&] {
         write_bytes(dir / "target", record_of(dead, "proc_1", "x"));
         fs::create_symlink(dir / "target", path);
       },
       not_plain},
      {"oversized",
       [&] { write_bytes(path, "pid=1 " + std::string(5000, 'x') + "\n"); },
       "refusing to use " + p + " as an index lock: index lock record exceeds 4096 bytes: " + p},
  };
  for (const Case& c : cases) {
    // remove_all, because one case leaves a directory at the path.
    fs::remove_all(path);
    c.setup();
    const std::string before = fs::is_regular_file(path) ? read_file(path) : "";
    auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
    if (c.error.empty()) {
      ASSERT_TRUE(guard.has_value()) << c.name << ": " << guard.error().to_string();
      EXPECT_EQ(read_file(path), guard->owned().bytes) << c.name;
      EXPECT_TRUE(release_index_lock(*guard).has_value()) << c.name;
    } else {
      ASSERT_FALSE(guard.has_value()) << c.name;
      EXPECT_EQ(guard.error().to_string(), c.error) << c.name;
      // symlink_status looks at the link itself, so the case with the link checks that the link is
      // still there.
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name;
      if (fs::is_regular_file(fs::symlink_status(path))) {
        EXPECT_EQ(read_file(path), before) << c.name;
      }
    }
    // The file behind the link must survive, since neither the attempt nor its cleanup may act
    // through the link.
    if (fs::exists(dir / "target")) {
      EXPECT_TRUE(fs::is_regular_file(dir / "target")) << c.name;
    }
    fs::remove(dir / "target");
    // No outcome, whether success, timeout or refusal, may leave a tomb in the directory.
    for (const std::string& name : entries(dir.path()))
      EXPECT_EQ(name.find("owner-reap"), std::string::npos) << c.name << ": tomb left: " << name;
  }
}

// Chooses the timeout text by the label of the holder, and with QUORL_DEBUG on gives the path and
// the holder instead.
TEST(IndexLockAcquire, TimeoutNamesTheHolderByLabel) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  const std::string held_by = "timed out waiting for " + path.string() + " held by ";
  const std::string pid = "pid=" + std::to_string(::getpid());
  struct Case {
    std::string record;  // empty: an empty, fresh file
    const char* debug;   // QUORL_DEBUG, nullptr: unset
    std::string want;
  };
  // Unset, empty, "0", "FALSE", "Off" and "no" leave debug off; "1", "yes" and "On" turn it on.
  // Labels are compared with their case, and "corpusdb" must stand alone or be followed by a
  // colon, so "corpusdbx" is just another task. The slash makes "bad/label" invalid, and it is
  // treated as no label.
  const Case cases[] = {
      {record_of(::getpid(), own_start(), "corpusdb"), nullptr, SEARCH_TIMEOUT},
      {record_of(::getpid(), own_start(), "corpusdb:0123456789abcdef0123"), "0", SEARCH_TIMEOUT},
      {record_of(::getpid(), own_start(), "corpusdbx"), "", OTHER_TIMEOUT},
      {record_of(::getpid(), own_start(), "quorl-engine"), "FALSE", INDEX_TIMEOUT},
      {record_of(::getpid(), own_start(), "Quorl-Engine"), "Off", OTHER_TIMEOUT},
      {record_of(::getpid(), own_start(), "my-task"), "no", OTHER_TIMEOUT},
      {record_of(::getpid(), own_start(), ""), nullptr, OTHER_TIMEOUT},
      {record_of(::getpid(), own_start(), "bad/label"), nullptr, OTHER_TIMEOUT},
      {"", nullptr, OTHER_TIMEOUT},
      {record_of(::getpid(), own_start(), "quorl-engine"), "1", held_by + pid + " label=quorl-engine"},
      {record_of(::getpid(), own_start(), "corpusdb"), "yes", held_by + pid + " label=corpusdb"},
      {record_of(::getpid(), own_start(), ""), "On", held_by + pid},
      {record_of(::getpid(), own_start(), "bad/label"), "1", held_by + pid},
      {"", "1", held_by + "an unparseable owner record"},
  };
  for (const Case& c : cases) {
    write_bytes(path, c.record);
    ScopedEnv env("QUORL_DEBUG", c.debug);
    auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
    ASSERT_FALSE(guard.has_value()) << c.record;
    EXPECT_EQ(guard.error().to_string(), c.want) << c.record << " debug=" << (c.debug ? c.debug : "unset");
    // A timeout must leave the record of the live holder as it was.
    EXPECT_EQ(read_file(path), c.record);
  }
}

// A second attempt from the same process waits and fails like one from any other, because the
// record shows a live owner.
TEST(IndexLockAcquire, IsNotReentrant) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  auto first = acquire_index_lock(path, "quorl-engine", NO_WAIT);
  ASSERT_TRUE(first.has_value());
  // 120 ms, so this attempt really waits. The error follows from the holder's label "quorl-engine"
  // and not from the requested "other".
  auto again = acquire_index_lock(path, "other", LockTimeout::from_millis(120));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), INDEX_TIMEOUT);
  EXPECT_EQ(read_file(path), first->owned().bytes);
  EXPECT_TRUE(release_index_lock(*first).has_value());
}

TEST(IndexLockAcquire, RefusesABadLabelBeforeTouchingAnything) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  // One character over the limit of 64. Nothing may be created, because the label would go into
  // the record.
  auto bad = acquire_index_lock(path, std::string(65, 'a'), NO_WAIT);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "label must match [A-Za-z0-9._:-]{1,64}");
  EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_input);
  EXPECT_FALSE(fs::exists(path));

  // The longest allowed label is stored whole.
  auto longest = acquire_index_lock(path, std::string(64, 'a'), NO_WAIT);
  ASSERT_TRUE(longest.has_value());
  EXPECT_NE(read_file(path).find(" label=" + std::string(64, 'a') + " "), std::string::npos);
}

// Missing parent directories are not created. The system error is returned with the path, not
// hidden behind a timeout.
TEST(IndexLockAcquire, ReportsACreateFailureWithThePath) {
  TempDir dir;
  const fs::path path = dir / "missing" / ".index.lock";
  auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().to_string(),
            "could not create index lock " + path.string() + ": No such file or directory (os error 2)");
}

// Taking the lock also clears tombs left by removers that died midway. A tomb goes only if its
// name belongs to this lock, its remover is dead and the record inside is stale.
TEST(IndexLockAcquire, SweepsTombsOfDeadRemoversWithStaleRecords) {
  TempDir dir;
  const pid_t dead = dead_pid();
  struct Case {
    std::string name;
    std::string bytes;
    // 0 keeps the time of writing, so the file counts as fresh.
    long long mtime_offset_ms;
    bool removed;
  };
  const Case cases[] = {
      {tomb_name(dead), record_of(dead, "proc_1", "quorl-engine"), 0, true},
      {tomb_name(dead), record_of(::getpid(), "proc_1", "x"), 0, true},
      {tomb_name(dead), "", -10000, true},
      {tomb_name(dead), "", 0, false},  // may still be in the making
      {tomb_name(dead), record_of(::getpid(), own_start(), "x"), 0, false},  // its owner lives and looks for it
      {tomb_name(::getpid()), record_of(dead, "proc_1", "x"), 0, false},   // its remover is still at work
      {tomb_name(dead), "keep me\n", -10000, false},
      {".other.lock.owner-reap-" + std::to_string(dead) + "-" + random_lock_token().value(),
       record_of(dead, "proc_1", "x"), 0, false},
      {"..index.lock.owner-reap-" + std::to_string(dead) + "-notatoken", record_of(dead, "proc_1", "x"), 0, false},
  };
  // All tombs are laid down before the single acquire, so the ones to keep and the ones to remove
  // are sorted out in one sweep.
  for (const Case& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    if (c.mtime_offset_ms) set_mtime_offset(dir / c.name, c.mtime_offset_ms);
  }
  auto guard = acquire_index_lock(dir / ".index.lock", "quorl-engine", NO_WAIT);
  ASSERT_TRUE(guard.has_value());
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name << " " << c.bytes;
}

// If a remover has moved the record away, its owner can no longer give it back under the lock's
// name and must say so, without harming whoever holds the name now.
TEST(IndexLockRelease, FailsWhenItsRecordWasMovedIntoATomb) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  const fs::path tomb = dir / tomb_name(dead_pid());
  const std::string newer = record_of(::getpid(), own_start(), "corpusdb");
  {
    auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
    ASSERT_TRUE(guard.has_value());
    // A remover moved our record aside, and a new holder took the name.
    ASSERT_EQ(::rename(path.c_str(), tomb.c_str()), 0);
    write_bytes(path, newer);

    // The error names the tomb, so the release has found where its record went. The guard stays
    // held, and its destructor at the end of the scope must leave the new file alone too.
    auto released = release_index_lock(*guard);
    ASSERT_FALSE(released.has_value());
    EXPECT_EQ(released.error().to_string(), "could not release owned index lock: " + tomb.string());
    EXPECT_FALSE(guard->released());
  }
  // Neither the release nor the guard's drop touched the new holder's file.
  EXPECT_EQ(read_file(path), newer);
  EXPECT_TRUE(fs::exists(tomb));
}

// A record that has disappeared counts as released, since nothing of this owner is left to block
// others.
TEST(IndexLockRelease, SucceedsWhenItsRecordVanished) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
  ASSERT_TRUE(guard.has_value());
  fs::remove(path);
  EXPECT_TRUE(release_index_lock(*guard).has_value());
  EXPECT_TRUE(guard->released());
}

TEST(IndexLockRelease, FailsWhileItsRecordStaysInPlace) {
  // The rename into a tomb must fail, which a read-only directory ensures
  // only for an unprivileged user.
  QUORL_RUN_UNPRIVILEGED();
  TempDir dir;
  // A subdirectory is locked down, not the TempDir itself, so the temporary directory stays
  // writable.
  const fs::path locks = dir / "locks";
  fs::create_directory(locks);
  const fs::path path = locks / ".index.lock";
  auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
  ASSERT_TRUE(guard.has_value());
  // Read and search permission remain, so the record can still be read; without write permission
  // no entry can be renamed or deleted.
  fs::permissions(locks, fs::perms::owner_read | fs::perms::owner_exec);
  auto released = release_index_lock(*guard);
  // Restored before the assertions, so the directory can be cleaned up even if one of them fails.
  fs::permissions(locks, fs::perms::owner_all);
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().to_string(), "could not release owned index lock: " + path.string());
  EXPECT_TRUE(fs::exists(path));
  // The failed release leaves the guard held; a second try succeeds.
  EXPECT_TRUE(release_index_lock(*guard).has_value());
  EXPECT_FALSE(fs::exists(path));
}

// Covers the destructor in three scopes: after a move, after an explicit release and after the
// record was replaced.
TEST(IndexLockGuard, DropGivesBackOnlyItsOwnRecord) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  {
    auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
    ASSERT_TRUE(guard.has_value());
    IndexLockGuard moved = std::move(*guard);  // the moved-from guard gives back nothing
  }
  EXPECT_FALSE(fs::exists(path));

  const std::string newer = record_of(::getpid(), own_start(), "x");
  {
    auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(release_index_lock(*guard).has_value());
    // The lock has been released and taken by someone else. The released guard must not remove the
    // new record when it goes out of scope.
    write_bytes(path, newer);
  }
  EXPECT_EQ(read_file(path), newer);

  // The record left there names a live process and would block the next acquire.
  fs::remove(path);
  {
    auto guard = acquire_index_lock(path, "quorl-engine", NO_WAIT);
    ASSERT_TRUE(guard.has_value());
    write_bytes(path, newer);  // replaced in place: no longer our record
  }
  // The replacement has the same pid and start identity as the guard's own record. It survives
  // only because more of the record than its owner is compared.
  EXPECT_EQ(read_file(path), newer);
  for (const std::string& name : entries(dir.path())) EXPECT_EQ(name, ".index.lock");
}

// Removal works against a snapshot, so a record that was replaced after the decision to remove it
// is not lost.
TEST(ReapLockFile, RemovesOnlyTheExpectedRecord) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  const std::string a = record_of(dead_pid(), "proc_1", "x");
  write_bytes(path, a);
  auto snap = read_lock_file(path);
  ASSERT_TRUE(snap.has_value());

  std::string b = a;
  // The last character is the line feed, so this changes the last digit of the time: ".000"
  // becomes ".001". The size stays equal, and only comparing bytes can tell the two apart.
  b[b.size() - 2] = b[b.size() - 2] == '0' ? '1' : '0';  // same size, other bytes
  write_bytes(path, b);
  EXPECT_FALSE(reap_lock_file(path, *snap));
  // The record that did not match must still be at the path afterwards, unchanged.
  EXPECT_EQ(read_file(path), b);

  write_bytes(path, a);
  // A new snapshot is taken because the file has been rewritten since the first, even though its
  // bytes are the same again.
  auto fresh = read_lock_file(path);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(reap_lock_file(path, *fresh));
  EXPECT_TRUE(entries(dir.path()).empty());
  // With the file gone there is nothing to remove, which counts as false and not as success.
  EXPECT_FALSE(reap_lock_file(path, *fresh));
}

// This reader wants positive proof of a holder and is stricter than acquiring. There, a live pid
// with an unknown start still holds the lock; here it does not count.
TEST(LockHolder, SnapshotNeedsOneMatchingLabelAndALiveHolder) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  const std::string me = "pid=" + std::to_string(::getpid()) + " start=" + own_start();
  const std::string token = " token=" + random_lock_token().value();
  const std::string wanted = "corpusdb:0123456789abcdef0123";
  struct Case {
    const char* name;
    std::string bytes;
    bool held;
  };
  // The second case yields an empty label followed by a token; the empty label is skipped, so the
  // real one is still the single match. Two full labels are ambiguous and rejected even though
  // they are equal.
  const Case cases[] = {
      {"live holder", me + token + " label=" + wanted + " time=1.000\n", true},
      {"empty label token ignored", me + " label=" + token + " label=" + wanted + "\n", true},
      {"two labels", me + " label=" + wanted + " label=" + wanted + "\n", false},
      {"label in other case", me + " label=CORPUSDB:0123456789ABCDEF0123\n", false},
      {"other label", me + " label=corpusdb\n", false},
      {"no label", me + token + "\n", false},
      {"start unknown", "pid=" + std::to_string(::getpid()) + " start=unknown label=" + wanted + "\n", false},
      {"no start", "pid=" + std::to_string(::getpid()) + " label=" + wanted + "\n", false},
      {"other start", "pid=" + std::to_string(::getpid()) + " start=proc_1 label=" + wanted + "\n", false},
      {"dead holder", "pid=" + std::to_string(dead_pid()) + " start=proc_1 label=" + wanted + "\n", false},
      {"no record", "label=" + wanted + "\n", false},
  };
  for (const Case& c : cases) {
    write_bytes(path, c.bytes);
    // The result has two levels. The outer one fails if the file cannot be read, the inner one is
    // empty if no matching live holder was found.
    auto holder = read_lock_holder(path, wanted);
    ASSERT_TRUE(holder.has_value()) << c.name;
    EXPECT_EQ(holder->has_value(), c.held) << c.name;
    if (*holder) {
      EXPECT_EQ((*holder)->bytes, c.bytes) << c.name;
      // With the file unchanged, a recheck right after the snapshot has to succeed.
      EXPECT_TRUE(recheck_lock_holder(path, **holder)) << c.name;
    }
  }

  fs::remove(path);
  // A missing file is a normal answer, meaning that nobody holds the lock.
  auto missing = read_lock_holder(path, wanted);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  fs::create_directory(path);
  // A directory in its place is an error, so callers can tell "not held" from "cannot tell".
  auto unreadable = read_lock_holder(path, wanted);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().to_string(), "index lock is not a plain regular file: " + path.string());
}

// Lets a caller read without the lock and find out afterwards whether the same hold lasted
// throughout.
TEST(LockHolder, RecheckFailsOnceTheRecordIsReplaced) {
  TempDir dir;
  const fs::path path = dir / ".index.lock";
  const std::string wanted = "corpusdb:abc";
  auto first = acquire_index_lock(path, wanted, NO_WAIT);
  ASSERT_TRUE(first.has_value());
  auto holder = read_lock_holder(path, wanted);
  ASSERT_TRUE(holder.has_value() && holder->has_value());
  EXPECT_TRUE(recheck_lock_holder(path, **holder));

  // Released and taken again by the same process under the same label.
  ASSERT_TRUE(release_index_lock(*first).has_value());
  // Fails as soon as the record is gone, before anyone takes the lock again.
  EXPECT_FALSE(recheck_lock_holder(path, **holder));
  auto second = acquire_index_lock(path, wanted, NO_WAIT);
  ASSERT_TRUE(second.has_value());
  // Pid, start identity and label are the same as before, but the new record has its own token.
  // Accepting it would hide the gap between the two holds.
  EXPECT_FALSE(recheck_lock_holder(path, **holder));
}
