#pragma once
// The index lock: while a lock file (`.index.lock` in the data directory)
// exists, the process named in it holds the directory. The file holds exactly
// one owner record line:
//
//   pid={} start={} token={} label={} time={secs}.{millis:03}\n
//
// pid      holder's process id, 1..2147483647
// start    holder's start identity ("proc_" + field 22 of /proc/{pid}/stat,
//          or "unknown"), 1..128 bytes of '!'..'~' without '='
// token    32 lowercase hex digits from /dev/urandom, unique per record
// label    who holds it, [A-Za-z0-9._:-]{1,64}: "quorl-engine" for the
//          engine's index run, "corpusdb" / "corpusdb:..." for the front end's
//          search database updates, anything else for other holders
// time     wall clock when the record was made
//
// The front end shares this protocol (through `index-lock-contract`), so the
// record format, the timing constants and the removal protocol bind both sides.
// A lock file is removed only by renaming it to a tomb
// ".{name}.owner-reap-{pid}-{token}" beside it, checking that the tomb still
// holds what was read, and unlinking the tomb.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "fs/file_identity.h"

namespace quorl {

inline constexpr std::string_view LOCK_PROTOCOL = "index-lock-v1";
inline constexpr int32_t MAX_LOCK_PID = 2147483647;
inline constexpr uint64_t WINDOWS_MAX_PID = 4294967295;
inline constexpr size_t MAX_LOCK_RECORD_BYTES = 4096;
// An unparseable record at most this old may still be being written.
inline constexpr uint64_t LOCK_PUBLICATION_GRACE_MS = 3000;
// Back-off between attempts: 50 ms, times 3/2 each time, at most 1 s.
inline constexpr uint64_t LOCK_RETRY_INITIAL_MS = 50;
inline constexpr uint64_t LOCK_RETRY_FACTOR_NUMERATOR = 3;
inline constexpr uint64_t LOCK_RETRY_FACTOR_DENOMINATOR = 2;
inline constexpr uint64_t LOCK_RETRY_MAX_MS = 1000;
// First waiting notice (or debug line) after 1 s, debug lines every 30 s.
inline constexpr uint64_t LOCK_WAIT_NOTICE_MS = 1000;
inline constexpr uint64_t LOCK_WAIT_REPEAT_MS = 30000;
// The `index` command's lock file, label and timeout.
inline constexpr std::string_view INDEX_LOCK_FILE = ".index.lock";
inline constexpr std::string_view INDEX_LOCK_LABEL = "quorl-engine";
inline constexpr uint64_t INDEX_LOCK_TIMEOUT_MS = 1800000;

// The fields a writer renders.
struct LockOwner {
  int32_t pid = 0;  // valid 1..2147483647; callers with an unsigned pid pass it through as signed
  std::string start;
  std::string token;
  std::string label;
  uint64_t time_ms = 0;  // since the Unix epoch
};

// What a reader takes from a record; token, label and time are not interpreted.
struct ParsedLockOwner {
  uint32_t pid = 0;  // 1..2147483647
  std::optional<std::string> start;

  bool operator==(const ParsedLockOwner&) const = default;
};

enum class PidLiveness { alive, dead, undetermined };

// A lock file as read by `read_lock_file`. Two snapshots show the same file
// when device, inode and size agree; it still holds when the bytes agree too.
// The modified time only ages unparseable records.
struct LockFileSnapshot {
  std::string bytes;  // at most 4096
  int64_t modified_secs = 0;
  uint32_t modified_nanos = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;  // taken before the bytes were read

  bool same_file(const LockFileSnapshot& other) const {
    return device == other.device && inode == other.inode && size == other.size;
  }
  bool same_record(const LockFileSnapshot& other) const { return same_file(other) && bytes == other.bytes; }
};

// The record line, or "pid must be in 1..2147483647", "start must be one
// nonempty ASCII field value", "token must be exactly 32 lowercase hex
// characters", "label must match [A-Za-z0-9._:-]{1,64}" (checked in that order).
Result<std::string> render_lock_owner(const LockOwner& owner);
// The record, or nothing when the bytes are not exactly one well-formed line
// with a pid field (readers are looser than writers: fields may come in any
// order, unknown fields are ignored, the start field is optional).
std::optional<ParsedLockOwner> parse_lock_owner(std::string_view bytes);
// The line of a one-line record (lock owner or adoption claim): 1 to 4096
// bytes, valid UTF-8, no zero byte, one line feed at the very end; a carriage
// return before it is dropped. Nothing for any other bytes.
std::optional<std::string_view> record_line(std::string_view bytes);

// 16 bytes of /dev/urandom as 32 lowercase hex digits.
Result<std::string> random_lock_token();
Status check_lock_token(std::string_view token);
Status check_lock_label(std::string_view label);

// "proc_" + the process's start time in clock ticks, or nothing.
std::optional<std::string> process_start_identity(int64_t pid);
// Zombies and missing processes are dead; a process whose stat file cannot be
// read is probed with signal 0, and a refused probe is undetermined.
PidLiveness pid_alive(int64_t pid);
// Whether the process a record names is gone: dead, or its pid now names a
// process with another start identity. A start that cannot be compared
// ("unknown", absent, or not readable now) never counts as gone.
bool lock_owner_gone(const ParsedLockOwner& owner);

// Reads a lock file that is a plain regular file (never through a symbolic
// link), at most 4096 bytes, and fails with "index lock changed while reading
// {path}" (kind would_block) when the file was replaced or resized meanwhile.
// A missing file is a not_found error.
Result<LockFileSnapshot> read_lock_file(const std::filesystem::path& path);

// How long an acquisition waits for a live holder.
struct LockTimeout {
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below 1e9

  static LockTimeout from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  }
};

// One held lock. Going out of scope without a successful release gives the
// lock back silently, removing the file only while it holds the own record.
class IndexLockGuard {
 public:
  IndexLockGuard(IndexLockGuard&& other) noexcept;
  IndexLockGuard& operator=(IndexLockGuard&& other) noexcept;
  IndexLockGuard(const IndexLockGuard&) = delete;
  IndexLockGuard& operator=(const IndexLockGuard&) = delete;
  ~IndexLockGuard();

  const std::filesystem::path& path() const { return path_; }
  // The own record as read back right after it was written.
  const LockFileSnapshot& owned() const { return owned_; }
  bool released() const { return released_; }

 private:
  friend Result<IndexLockGuard> acquire_index_lock(const std::filesystem::path&, std::string_view,
                                                   LockTimeout);
  friend Status release_index_lock(IndexLockGuard&);
  IndexLockGuard(std::filesystem::path path, LockFileSnapshot owned, FileHandle fd)
      : path_(std::move(path)), owned_(std::move(owned)), fd_(std::move(fd)) {}
  void close_fd();
  void drop();

  std::filesystem::path path_;
  LockFileSnapshot owned_;
  FileHandle fd_;  // the created file, open while the lock is held
  bool released_ = false;
};

// The clock that lock waits measure and sleep on: CLOCK_MONOTONIC unless
// replaced. A test that checks when a wait reports puts in a clock that moves
// only when slept on, so the outcome does not depend on the machine's load.
// Not for use while another thread waits for a lock.
struct LockWaitClock {
  uint64_t (*now_ns)();
  void (*sleep_ns)(uint64_t ns);
};
void set_lock_wait_clock(LockWaitClock clock);

// Takes the lock at `path` with an owner record labelled `label`, waiting for
// a live holder with growing sleeps and removing records of dead holders (and
// tombs that a dead remover left behind). While waiting, prints one notice
// naming the holder's kind on standard error after 1 s, or with QUORL_DEBUG a
// line every 30 s. A file at the path that holds something other than an
// owner record (or is no regular file, or is too large) is never removed: the
// acquisition fails naming it.
Result<IndexLockGuard> acquire_index_lock(const std::filesystem::path& path, std::string_view label,
                                          LockTimeout timeout);
// Removes the own record. Fails with "could not release owned index lock:
// {path}" when the record is still at the lock path or sits in a tomb (another
// process is removing it), leaving the guard held.
Status release_index_lock(IndexLockGuard& guard);

// Removes the lock file while it still holds exactly `expected`; true when it
// did. Never fails; an unexpected file found in the tomb is put back.
bool reap_lock_file(const std::filesystem::path& path, const LockFileSnapshot& expected);

// The lock file when a live process whose start identity matches holds it
// under exactly `label`; nothing when not; an error only when the file exists
// but cannot be read.
Result<std::optional<LockFileSnapshot>> read_lock_holder(const std::filesystem::path& path,
                                                         std::string_view label);
// True when the file still holds that very record and its holder still lives.
bool recheck_lock_holder(const std::filesystem::path& path, const LockFileSnapshot& snapshot);

// The index command's data directory: resolved, created and made owner-only
// as the environment says, then locked under "quorl-engine" for up to 1800 s.
// The directory itself is resolved again by the run.
Result<IndexLockGuard> resolve_index_data_dir();

}  // namespace quorl
