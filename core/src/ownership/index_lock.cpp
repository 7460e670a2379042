/*
 * Guards an index directory with a lock file whose one-line record names the process that holds
 * it. Acquisition creates the file exclusively, writes the record and reads it back; if the name
 * is taken, the record found there is judged live, stale or foreign, and the caller waits, removes
 * it or gives up. Taking a record off the lock path goes through reap_lock_file, which first moves
 * it aside to a tomb; release, the guard's destructor and a failed creation all rely on it.
 * Liveness comes from /proc, where the process start time tells a reused pid from the original
 * holder.
 */
#include "ownership/index_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "console.h"
#include "fs/data_dir.h"
#include "fs/dir_listing.h"
#include "fs/file_identity.h"
#include "fs/source_read.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view PID_MESSAGE = "pid must be in 1..2147483647";
constexpr std::string_view START_MESSAGE = "start must be one nonempty ASCII field value";
constexpr std::string_view TOKEN_MESSAGE = "token must be exactly 32 lowercase hex characters";
constexpr std::string_view LABEL_MESSAGE = "label must match [A-Za-z0-9._:-]{1,64}";
// Written as the start when /proc yields none. Such a start is not compared: the lock counts as
// held while its pid lives, and read_lock_holder and recheck_lock_holder reject the record.
constexpr std::string_view UNKNOWN_START = "unknown";
constexpr std::string_view TOMB_MARK = ".owner-reap-";
constexpr uint64_t NANOS_PER_MS = 1000000;
constexpr uint64_t NANOS_PER_SEC = 1000000000;

// ---------------------------------------------------------------------------
// Small file helpers

Error not_plain_error(const std::filesystem::path& path) {
  return Error(ErrorKind::invalid_data, "index lock is not a plain regular file: " + display_path(path));
}

Error changed_error(const std::filesystem::path& path) {
  // The kind matters to acquire_index_lock: would_block lets it wait and read again, while
  // invalid_data makes it refuse the path.
  return Error(ErrorKind::would_block, "index lock changed while reading " + display_path(path));
}

// Device, inode and size: what tells one lock file from another.
bool same_lock_file(const FileMetadata& a, const FileMetadata& b) {
  // Size belongs to the comparison so that a record still being written, whose file grows between
  // two looks, shows up as a change.
  return a.device == b.device && a.inode == b.inode && a.size == b.size;
}

Result<FileMetadata> handle_regular(int fd, const std::filesystem::path& path) {
  auto meta = handle_metadata(fd);
  if (!meta) return fail(std::move(meta).error());
  if (!S_ISREG(meta->mode)) return fail(not_plain_error(path));
  return meta;
}

Result<void> lstat_regular(const std::filesystem::path& path) {
  // Looks at the path itself and not at a link's target, so a symbolic link fails as not plain
  // even when it leads to a regular file.
  auto meta = lstat_metadata(path);
  if (!meta) return fail(std::move(meta).error());
  if (!S_ISREG(meta->mode)) return fail(not_plain_error(path));
  return {};
}

// Opens the path afresh and checks that it is still the file behind `want`.
Status check_reopened(const std::filesystem::path& path, const FileMetadata& want) {
  auto file = open_no_follow(path);
  if (!file) return fail(std::move(file).error());
  auto meta = handle_regular(file->get(), path);
  if (!meta) return fail(std::move(meta).error());
  if (!same_lock_file(*meta, want)) return fail(changed_error(path));
  return {};
}

// Reads a whole small file (a /proc stat file, whose size reads as 0) as bytes.
Result<std::string> read_small_file(const std::string& path) {
  auto file = open_no_follow(path);
  if (!file) return fail(std::move(file).error());
  std::string out;
  char buf[1024];
  for (;;) {
    auto got = read_up_to(file->get(), buf, sizeof buf);
    if (!got) return fail(std::move(got).error());
    out.append(buf, *got);
    // A chunk shorter than the buffer ends the loop; a text of exactly 1024 bytes takes a second
    // read that returns 0.
    if (*got < sizeof buf) return out;
  }
}

std::string proc_stat_path(int64_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

// The fields after the command name of a stat line. The command name may hold
// parentheses and spaces itself, so the last ')' ends it; one separator follows.
std::optional<std::string_view> stat_fields(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Steps over the ')' and one separator. In "7 (a b) S 1" the last ')' is at index 6, so the
  // fields begin at index 8 with "S 1".
  size_t pos = close + 2;
  if (pos > text.size()) return std::nullopt;
  // A UTF-8 continuation byte here means that the byte skipped as the separator began a longer
  // character, and the view would start in the middle of it.
  if (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) return std::nullopt;
  return text.substr(pos);
}

// Field `index` (0-based) of the fields after the command name.
std::optional<std::string_view> stat_field(std::string_view fields, size_t index) {
  std::optional<std::string_view> found;
  size_t seen = 0;
  for_each_ascii_word(fields, [&](std::string_view t) {
    if (seen++ == index) {
      found = t;
      return false;
    }
    return true;
  });
  return found;
}

struct WallTime {
  int64_t secs;
  int64_t nanos;
};

WallTime wall_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

uint64_t monotonic_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * NANOS_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_monotonic(uint64_t ns) {
  struct timespec req {
    static_cast<time_t>(ns / NANOS_PER_SEC), static_cast<long>(ns % NANOS_PER_SEC)
  };
  // An interrupted sleep goes on with the time that remained, so a signal does not shorten the
  // pause.
  struct timespec rem {};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

// Time source and sleep of the wait loop in acquire_index_lock, replaceable through
// set_lock_wait_clock. The time written into a record and the age of an incomplete one still come
// from the wall clock.
LockWaitClock wait_clock{monotonic_ns, sleep_monotonic};

std::string own_start_identity() {
  auto start = process_start_identity(::getpid());
  return start ? std::move(*start) : std::string(UNKNOWN_START);
}

// ---------------------------------------------------------------------------
// Holder classification and staleness

// The owner record's label as the holder description shows it: the first
// "label=" token, when its value obeys the label rule.
std::optional<std::string_view> description_label(std::string_view bytes) {
  std::optional<std::string_view> label;
  for_each_ascii_word(bytes, [&](std::string_view t) {
    if (!t.starts_with("label=")) return true;
    std::string_view v = t.substr(6);
    if (check_lock_label(v)) label = v;
    // The first label word decides even when its value is bad, so a later label never stands in
    // for a malformed one.
    return false;
  });
  return label;
}

// The text, such as "pid=42 label=quorl-engine", goes into the debug messages and is also split
// into words again by holder_class. A change of its shape therefore changes which notice a waiting
// user sees.
std::string holder_description(std::string_view bytes) {
  auto owner = parse_lock_owner(bytes);
  if (!owner) return "an unparseable owner record";
  std::string out = "pid=" + std::to_string(owner->pid);
  // The record is one valid UTF-8 line, so the label view is printable as is.
  std::string_view line = bytes.substr(0, bytes.size() - 1);
  if (auto label = description_label(line)) {
    out += " label=";
    out += *label;
  }
  return out;
}

enum class HolderClass { search_database, transcript_index, other };

HolderClass holder_class(std::string_view description) {
  bool search = false, transcript = false;
  for_each_ascii_word(description, [&](std::string_view t) {
    // The label may carry a build identity after a colon, as search_update_label writes it. The
    // fixed texts for an unreadable or unparseable record hold no label word and end up in
    // `other`.
    if (t == "label=corpusdb" || t.starts_with("label=corpusdb:")) search = true;
    if (t == "label=quorl-engine") transcript = true;
    return true;
  });
  if (search) return HolderClass::search_database;
  return transcript ? HolderClass::transcript_index : HolderClass::other;
}

std::string_view waiting_notice(HolderClass c) {
  switch (c) {
    case HolderClass::search_database: return "search database update is finishing; waiting...";
    case HolderClass::transcript_index: return "another transcript index is finishing; waiting...";
    case HolderClass::other: break;
  }
  return "another index task is finishing; waiting...";
}

std::string_view timeout_message(HolderClass c) {
  switch (c) {
    case HolderClass::search_database:
      return "search database update did not finish; retry, or set QUORL_DEBUG=1 for details";
    case HolderClass::transcript_index:
      return "another transcript index did not finish; retry, or set QUORL_DEBUG=1 for details";
    case HolderClass::other: break;
  }
  return "another index task did not finish; retry, or set QUORL_DEBUG=1 for details";
}

bool debug_enabled() {
  const char* raw = std::getenv("QUORL_DEBUG");
  if (!raw) return false;
  std::string v = ascii_lower(lossy_utf8(raw));
  // Unset, empty, "0", "no", "off" and "false" in upper or lower case mean off; other values turn
  // the details on.
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

// Something a lock writer may have left half-written: nothing yet, or the
// beginning of a rendered record. Anything else at a lock path was put there
// by someone else and is never removed.
bool could_be_partial_record(std::string_view bytes) {
  constexpr std::string_view head = "pid=";
  // An empty file and "pi" are beginnings of the head, and "pid=12 sta" starts with it, so all
  // three may be unfinished records. "hello" is neither and makes the file foreign.
  return bytes.starts_with(head) || head.starts_with(bytes);
}

// What the wait loop does with a lock file: wait for a live one, reap a stale one, and refuse the
// path over a foreign one without touching it.
enum class Staleness { live, stale, foreign };

Staleness owner_staleness(const LockFileSnapshot& snap) {
  auto owner = parse_lock_owner(snap.bytes);
  if (!owner) {
    if (!could_be_partial_record(snap.bytes)) return Staleness::foreign;
    WallTime now = wall_now();
    // Computed in 128 bits because a file time beyond roughly 9.2 billion seconds no longer fits
    // 64 signed bits once it is scaled to nanoseconds.
    __int128 now_ns = static_cast<__int128>(now.secs) * NANOS_PER_SEC + now.nanos;
    __int128 mod_ns = static_cast<__int128>(snap.modified_secs) * NANOS_PER_SEC + snap.modified_nanos;
    if (mod_ns > now_ns) return Staleness::stale;  // a clock jump; the age means nothing
    // An incomplete record counts as live during the grace period, since its writer may be between
    // creating the file and finishing the write. Only an age strictly above the grace makes it
    // stale.
    return now_ns - mod_ns > static_cast<__int128>(LOCK_PUBLICATION_GRACE_MS * NANOS_PER_MS) ? Staleness::stale
                                                                                            : Staleness::live;
  }
  // A whole record is judged by its process alone. Its age plays no part, so a holder may keep the
  // lock for as long as it runs.
  return lock_owner_gone(*owner) ? Staleness::stale : Staleness::live;
}

// ---------------------------------------------------------------------------
// Tombs

std::string lock_file_name(const std::filesystem::path& path) { return lossy_utf8(path.filename().native()); }

std::filesystem::path lock_dir(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent path; "." makes the listing and the tomb use the current
  // directory.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// For a lock named ".index.lock" the prefix is "..index.lock.owner-reap-"; the remover's pid, a
// dash and a random token follow it.
std::string tomb_prefix(std::string_view name) {
  std::string out = ".";
  out += name;
  out += TOMB_MARK;
  return out;
}

// The remover's pid from a tomb name "{prefix}{pid}-{token}".
std::optional<int64_t> tomb_reaper_pid(std::string_view rest) {
  size_t dash = rest.find('-');
  // One to ten characters hold every pid up to 2147483647 and keep the sum below at 9999999999 or
  // less, far inside int64_t.
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
  if (!check_lock_token(rest.substr(dash + 1))) return std::nullopt;
  int64_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Lists the directory's entries whose names begin with `prefix`.
Result<std::vector<std::string>> list_with_prefix(const std::filesystem::path& dir, std::string_view prefix) {
  auto names = list_directory_names(dir);
  if (!names) return fail(std::move(names).error());
  // The names are compared in their lossy form because the prefix was built from a lossy file name
  // too. The entries returned keep their original bytes, so they can still be opened.
  std::erase_if(*names, [&](const std::string& name) { return !lossy_utf8(name).starts_with(prefix); });
  return names;
}

// A remover that died between moving a stale record aside and unlinking it
// leaves its tomb behind. Such a tomb goes once its remover is dead and the
// record in it is stale too; a tomb whose record's owner lives stays, so that
// the owner's release can still find it.
void sweep_dead_tombs(const std::filesystem::path& path) {
  std::string prefix = tomb_prefix(lock_file_name(path));
  std::filesystem::path dir = lock_dir(path);
  auto names = list_with_prefix(dir, prefix);
  // The sweep is best effort: whatever cannot be listed, read or removed is left for a later
  // acquisition and does not disturb the lock just taken.
  if (!names) return;
  for (const std::string& name : *names) {
    auto reaper = tomb_reaper_pid(std::string_view(lossy_utf8(name)).substr(prefix.size()));
    // A remover whose state is undetermined counts as alive, since it may be about to put the
    // record back.
    if (!reaper || pid_alive(*reaper) != PidLiveness::dead) continue;
    std::filesystem::path tomb = dir / name;
    auto snap = read_lock_file(tomb);
    if (!snap || owner_staleness(*snap) != Staleness::stale) continue;
    // A second read confirms that the tomb still holds the record that was judged stale.
    auto again = read_lock_file(tomb);
    if (again && again->same_record(*snap)) ::unlink(tomb.c_str());
  }
}

// Removes a file this process created and could not publish, while it is
// still that file with exactly the bytes written.
void discard_created_lock(const std::filesystem::path& path, const FileMetadata& created, std::string_view expected) {
  auto snap = read_lock_file(path);
  if (!snap) return;
  // Device and inode tie the path to the file this process created, and the bytes to how far its
  // write got. A path that someone else holds by now is left alone.
  if (snap->device != created.device || snap->inode != created.inode) return;
  if (snap->bytes != expected) return;
  reap_lock_file(path, *snap);
}

// What a guard is made of: the path, the snapshot that release compares against, and the open
// descriptor.
struct Attempt {
  std::filesystem::path path;
  LockFileSnapshot owned;
  FileHandle fd;
};

Result<Attempt> attempt_create(const std::filesystem::path& path, std::string_view label) {
  // The record is built and checked before the file exists, so a failing random source, clock or
  // label leaves nothing behind at the lock path.
  LockOwner owner;
  owner.pid = static_cast<int32_t>(::getpid());
  owner.start = own_start_identity();
  auto token = random_lock_token();
  if (!token) return fail(std::move(token.error()));
  owner.token = std::move(*token);
  WallTime now = wall_now();
  if (now.secs < 0)
    return fail(Error("system clock before Unix epoch: clock reads " + std::to_string(-now.secs) +
                      "s before the epoch"));
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345, which render_lock_owner
  // writes as "12.345".
  __int128 ms = static_cast<__int128>(now.secs) * 1000 + now.nanos / static_cast<int64_t>(NANOS_PER_MS);
  if (ms > static_cast<__int128>(UINT64_MAX)) return fail(Error("system time does not fit the lock protocol"));
  owner.time_ms = static_cast<uint64_t>(ms);
  owner.label = std::string(label);
  auto record = render_lock_owner(owner);
  if (!record) return fail(Error(ErrorKind::invalid_input, record.error().message()));

  // O_EXCL is what makes this a lock: of several processes only one creates the file, and the
  // others get the already_exists error on which acquire_index_lock waits.
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0) return fail(Error::last_os());
  FileHandle fd(raw);
  // Taken while the file is still empty, so its size does not fit the finished record; later
  // checks use only the device and inode from it.
  auto created = handle_metadata(fd.get());
  if (!created) {
    // The empty file stays; the next writer ages it out as an unparseable record.
    return fail(std::move(created).error());
  }
  // The umask may have narrowed the mode; the record is the holder's alone.
  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno == EINTR) continue;
    Error e = Error::last_os();
    (void)fd.close();
    // Nothing has been written yet, so the file is removed only if it is still empty.
    discard_created_lock(path, *created, "");
    return fail(std::move(e));
  }
  size_t written = 0;
  // A write may take fewer bytes than offered, so the loop continues from `written`. After a
  // failure that count says which beginning of the record the file must hold to be discarded.
  while (written < record->size()) {
    ssize_t n = ::write(fd.get(), record->data() + written, record->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = n < 0 ? Error::last_os() : Error("short write creating index lock " + display_path(path));
      (void)fd.close();
      discard_created_lock(path, *created, std::string_view(*record).substr(0, written));
      return fail(std::move(e));
    }
    written += static_cast<size_t>(n);
  }
  // Read back through the path and not the descriptor, which shows that the name still leads to
  // this file and that the record is whole. The snapshot then becomes the guard's proof of
  // ownership.
  auto back = read_lock_file(path);
  if (!back || back->bytes != *record || back->device != created->device || back->inode != created->inode) {
    Error e = back ? Error("index lock changed while creating " + display_path(path)) : std::move(back.error());
    (void)fd.close();
    discard_created_lock(path, *created, *record);
    return fail(std::move(e));
  }
  return Attempt{path, std::move(*back), std::move(fd)};
}

bool elapsed_reaches(uint64_t elapsed_ns, LockTimeout timeout) {
  uint64_t secs = elapsed_ns / NANOS_PER_SEC;
  uint64_t nanos = elapsed_ns % NANOS_PER_SEC;
  // Compares seconds and nanoseconds separately, so a huge timeout is never multiplied into one
  // count that could overflow. With a timeout of 2 s and 500000000 ns, 2.5 s elapsed reaches it
  // and 2.499 s does not.
  return secs > timeout.seconds || (secs == timeout.seconds && nanos >= timeout.nanos);
}

double remaining_secs(uint64_t elapsed_ns, LockTimeout timeout) {
  double total = static_cast<double>(timeout.seconds) + static_cast<double>(timeout.nanos) / 1e9;
  double left = total - static_cast<double>(elapsed_ns) / 1e9;
  return left > 0 ? left : 0.0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Owner record

Status check_lock_token(std::string_view token) {
  if (token.size() != 32) return fail(std::string(TOKEN_MESSAGE));
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail(std::string(TOKEN_MESSAGE));
  return {};
}

Status check_lock_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return fail(std::string(LABEL_MESSAGE));
  for (char c : label) {
    // White space, '=' and line feeds are outside this set, so a label always remains one word of
    // the record line.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return fail(std::string(LABEL_MESSAGE));
  }
  return {};
}

Result<std::string> render_lock_owner(const LockOwner& owner) {
  if (owner.pid < 1) return fail(std::string(PID_MESSAGE));
  if (owner.start.empty() || owner.start.size() > 128) return fail(std::string(START_MESSAGE));
  // The range '!' to '~' shuts out blanks and control characters, and '=' is barred besides, so
  // the value stays a single word and cannot bring another field into the line.
  for (char c : owner.start)
    if (c < '!' || c > '~' || c == '=') return fail(std::string(START_MESSAGE));
  if (auto ok = check_lock_token(owner.token); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_lock_label(owner.label); !ok) return fail(std::move(ok.error()));

  char millis[4];
  // The zeros matter: 5012 ms has to become "5.012" and not "5.12". Four bytes hold the three
  // digits and the terminator.
  std::snprintf(millis, sizeof millis, "%03u", static_cast<unsigned>(owner.time_ms % 1000));
  std::string line;
  line.reserve(64 + owner.start.size() + owner.label.size());
  line += "pid=";
  line += std::to_string(owner.pid);
  line += " start=";
  line += owner.start;
  line += " token=";
  line += owner.token;
  line += " label=";
  line += owner.label;
  line += " time=";
  line += std::to_string(owner.time_ms / 1000);
  line += '.';
  line += millis;
  line += '\n';
  // Cannot trigger within the field limits; keeps writers inside the readers' limit.
  if (line.size() > MAX_LOCK_RECORD_BYTES)
    return fail("index lock record exceeds " + std::to_string(MAX_LOCK_RECORD_BYTES) + " bytes");
  return line;
}

std::optional<std::string_view> record_line(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > MAX_LOCK_RECORD_BYTES) return std::nullopt;
  // The first line feed must also be the last byte. A record cut off before its end and a file
  // with two lines both fail here.
  if (bytes.back() != '\n' || bytes.find('\n') != bytes.size() - 1) return std::nullopt;
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(0, bytes.size() - 1);
  if (!is_valid_utf8(line)) return std::nullopt;
  // One carriage return before the line feed is tolerated and does not belong to the returned
  // line.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Interprets only the pid and the start and passes over other words, which is why the same parser
// also serves claim lines with their state and writer fields. The pid is required, a missing start
// comes back as an empty optional, and a second or empty pid or start rejects the whole record.
std::optional<ParsedLockOwner> parse_lock_owner(std::string_view bytes) {
  auto whole = record_line(bytes);
  if (!whole) return std::nullopt;
  std::string_view line = *whole;

  std::optional<uint32_t> pid;
  std::optional<std::string> start;
  bool bad = false;
  auto reject = [&] {
    bad = true;
    return false;
  };
  for_each_ascii_word(line, [&](std::string_view t) {
    if (t.starts_with("pid=")) {
      std::string_view v = t.substr(4);
      if (pid || v.empty()) return reject();
      uint64_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return reject();
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, so an overlong number is rejected and cannot wrap around to
        // a small value that would pass for another process's pid.
        if (n > (UINT64_MAX - d) / 10) return reject();
        n = n * 10 + d;
      }
      if (n < 1 || n > static_cast<uint64_t>(MAX_LOCK_PID)) return reject();
      pid = static_cast<uint32_t>(n);
    } else if (t.starts_with("start=")) {
      std::string_view v = t.substr(6);
      if (start || v.empty()) return reject();
      start = std::string(v);
    }
    return true;
  });
  if (bad || !pid) return std::nullopt;
  return ParsedLockOwner{*pid, std::move(start)};
}

Result<std::string> random_lock_token() {
  int raw = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(Error::last_os());
  FileHandle fd(raw);
  unsigned char buf[16];
  auto got = read_up_to(fd.get(), reinterpret_cast<char*>(buf), sizeof buf);
  if (!got) return fail(std::move(got).error());
  // A short read is an error, because the rest of the buffer was never filled and must not end up
  // in a token.
  if (*got < sizeof buf) return fail(Error(ErrorKind::unexpected_eof, "failed to fill whole buffer"));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : buf) {
    // Two digits for each byte turn 16 bytes into the 32 characters that check_lock_token demands;
    // 0x0a becomes "0a".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::optional<std::string> process_start_identity(int64_t pid) {
  auto text = read_small_file(proc_stat_path(pid));
  if (!text) return std::nullopt;
  auto fields = stat_fields(*text);
  if (!fields) return std::nullopt;
  // Field 22 of the stat line, the 20th after the command name.
  auto start = stat_field(*fields, 19);
  if (!start) return std::nullopt;
  // A process keeps its start time for life, so pid and start together identify it. The value
  // stays text because it is only ever compared for equality.
  return "proc_" + std::string(*start);
}

bool lock_owner_gone(const ParsedLockOwner& owner) {
  switch (pid_alive(owner.pid)) {
    case PidLiveness::dead: return true;
    case PidLiveness::undetermined: return false;
    case PidLiveness::alive: break;
  }
  // A start that cannot be compared keeps the owner: better to wait than to
  // take a lock from a live holder.
  if (!owner.start || *owner.start == UNKNOWN_START) return false;
  // When the start of the running process cannot be read, the answer is false and the owner keeps
  // the lock.
  auto live = process_start_identity(owner.pid);
  return live && *live != *owner.start;  // the pid was reused by another process
}

PidLiveness pid_alive(int64_t pid) {
  auto text = read_small_file(proc_stat_path(pid));
  // A missing stat file settles the matter. Another read failure, or a line that does not parse,
  // falls through to the signal probe below.
  if (!text && text.error().kind() == ErrorKind::not_found) return PidLiveness::dead;
  if (text) {
    auto fields = stat_fields(*text);
    if (auto state = fields ? stat_field(*fields, 0) : std::nullopt) {
      // A zombie has exited; only its parent has not collected it yet.
      if (*state == "X" || *state == "x" || *state == "Z") return PidLiveness::dead;
      return PidLiveness::alive;
    }
  }
  // For kill, zero and negative numbers address process groups or many processes at once, so they
  // have to be ruled out before the call.
  if (pid <= 0) return PidLiveness::dead;
  if (pid > MAX_LOCK_PID) return PidLiveness::dead;  // no such pid on this platform
  // Signal 0 delivers nothing and only tests whether the process can be reached. ESRCH alone
  // proves it absent; EPERM, for one, comes from a process that exists, and reads as undetermined.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return PidLiveness::alive;
  return errno == ESRCH ? PidLiveness::dead : PidLiveness::undetermined;
}

Result<LockFileSnapshot> read_lock_file(const std::filesystem::path& path) {
  // The kind of file is checked before opening, so something like a FIFO at the path is turned
  // away unopened. The same checks follow the read: the bytes are returned only if the path led to
  // the same plain file, with the same size, before and after.
  if (auto ok = lstat_regular(path); !ok) return fail(std::move(ok.error()));
  auto file = open_no_follow(path);
  if (!file) return fail(std::move(file).error());
  auto before = handle_regular(file->get(), path);
  if (!before) return fail(std::move(before).error());
  // A second open catches a rename between the status of the path and the open.
  if (auto ok = check_reopened(path, *before); !ok) return fail(std::move(ok.error()));

  // One byte more than a record may hold tells an oversized file.
  std::string bytes(MAX_LOCK_RECORD_BYTES + 1, '\0');
  auto got = read_up_to(file->get(), bytes.data(), bytes.size());
  if (!got) return fail(std::move(got).error());
  bytes.resize(*got);
  if (bytes.size() > MAX_LOCK_RECORD_BYTES)
    return fail(Error(ErrorKind::invalid_data, "index lock record exceeds " + std::to_string(MAX_LOCK_RECORD_BYTES) +
                                                   " bytes: " + display_path(path)));

  auto after = handle_regular(file->get(), path);
  if (!after) return fail(std::move(after).error());
  if (!same_lock_file(*after, *before)) return fail(changed_error(path));
  if (auto ok = lstat_regular(path); !ok) return fail(std::move(ok.error()));
  // The descriptor would go on reading a file that was renamed away, so only a fresh open shows
  // that the name still leads to it.
  if (auto ok = check_reopened(path, *before); !ok) return fail(std::move(ok.error()));

  if (!after->modified.valid())
    return fail(Error(ErrorKind::invalid_data, "invalid timestamp of " + display_path(path)));
  LockFileSnapshot snap;
  snap.bytes = std::move(bytes);
  snap.modified_secs = after->modified.sec;
  snap.modified_nanos = after->modified.nsec;
  snap.device = before->device;
  snap.inode = before->inode;
  snap.size = before->size;
  return snap;
}

// ---------------------------------------------------------------------------
// Acquisition, reaping and release

bool reap_lock_file(const std::filesystem::path& path, const LockFileSnapshot& expected) {
  // Leave a file that already differs where it is: moving it aside, even
  // briefly, would let a new holder take the name from under its owner.
  auto current = read_lock_file(path);
  if (!current || !current->same_record(expected)) return false;

  std::string name = lock_file_name(path);
  if (name.empty()) return false;
  std::filesystem::path tomb;
  bool chosen = false;
  for (int tries = 0; tries < 3 && !chosen; ++tries) {
    auto token = random_lock_token();
    if (!token) return false;
    // The pid in the name lets sweep_dead_tombs find out later whether the remover died halfway.
    tomb = lock_dir(path) / (tomb_prefix(name) + std::to_string(::getpid()) + "-" + *token);
    auto taken = lstat_metadata(tomb);
    // Only a clear "not found" makes the name usable, because rename would silently replace a file
    // that was already there.
    chosen = !taken && taken.error().kind() == ErrorKind::not_found;
  }
  if (!chosen) return false;
  if (::rename(path.c_str(), tomb.c_str()) != 0) return false;

  // The rename is the commitment; what was moved is checked only now, so a
  // record that replaced the expected one in between is never lost.
  auto moved = read_lock_file(tomb);
  if (moved && moved->same_record(expected)) {
    // If the unlink fails, the steps below try to put the record back, and the caller is told that
    // nothing was removed.
    if (::unlink(tomb.c_str()) == 0) return true;
  }
  // Either another record was moved by mistake or the tomb could not be checked or unlinked. The
  // file goes back only if the lock path is clearly free; otherwise it stays in its tomb.
  if (auto there = lstat_metadata(path); there || there.error().kind() != ErrorKind::not_found) return false;
  // link fails when the name exists, where rename would overwrite a lock created in the meantime.
  // The tomb's name goes only after the link has succeeded, so the record always keeps at least
  // one name.
  if (::link(tomb.c_str(), path.c_str()) == 0) ::unlink(tomb.c_str());
  return false;
}

// The source is marked released, or its destructor would reap the lock that now belongs to the new
// guard.
IndexLockGuard::IndexLockGuard(IndexLockGuard&& other) noexcept
    : path_(std::move(other.path_)),
      owned_(std::move(other.owned_)),
      fd_(std::move(other.fd_)),
      released_(std::exchange(other.released_, true)) {}

IndexLockGuard& IndexLockGuard::operator=(IndexLockGuard&& other) noexcept {
  // The lock held so far is given up before the other one is taken over. Without the test,
  // assigning a guard to itself would release its own lock.
  if (this != &other) {
    drop();
    path_ = std::move(other.path_);
    owned_ = std::move(other.owned_);
    fd_ = std::move(other.fd_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

IndexLockGuard::~IndexLockGuard() { drop(); }

void IndexLockGuard::close_fd() { (void)fd_.close(); }

// Release without a report, for the destructor and for assignment. The flag is set before the
// reap, so this path tries at most once, and a failure is ignored. Code that must know whether the
// lock is gone calls release_index_lock first, after which this does nothing more than close.
void IndexLockGuard::drop() {
  close_fd();
  if (released_) return;
  released_ = true;
  reap_lock_file(path_, owned_);
}

void set_lock_wait_clock(LockWaitClock clock) { wait_clock = clock; }

Result<IndexLockGuard> acquire_index_lock(const std::filesystem::path& path, std::string_view label,
                                          LockTimeout timeout) {
  if (auto ok = check_lock_label(label); !ok) return fail(Error(ErrorKind::invalid_input, ok.error().message()));
  const uint64_t started = wait_clock.now_ns();
  const bool debug = debug_enabled();
  // Stands until some read of the lock file succeeds, so a timeout before then still has a holder
  // text to show.
  std::string holder = "an unreadable owner record";
  uint64_t delay_ns = LOCK_RETRY_INITIAL_MS * NANOS_PER_MS;
  uint64_t next_report_ns = LOCK_WAIT_NOTICE_MS * NANOS_PER_MS;
  bool noticed = false;

  for (;;) {
    auto attempt = attempt_create(path, label);
    if (attempt) {
      // Done while the new lock is held, and only after a successful creation; waiting processes
      // do not sweep.
      sweep_dead_tombs(path);
      return IndexLockGuard(std::move(attempt->path), std::move(attempt->owned), std::move(attempt->fd));
    }
    // Only an existing file is worth waiting for. A missing directory or a denied permission ends
    // the call at once.
    if (attempt.error().kind() != ErrorKind::already_exists)
      return fail(std::move(attempt.error()).context("could not create index lock " + display_path(path)));

    if (auto first = read_lock_file(path)) holder = holder_description(first->bytes);
    // Decide on a fresh read: the file may have changed since the description.
    if (auto second = read_lock_file(path)) {
      switch (owner_staleness(*second)) {
        case Staleness::stale:
          // After a successful reap the creation is tried again at once, with no pause and no look
          // at the timeout. If the reap fails, this round is treated like one with a live holder.
          if (reap_lock_file(path, *second)) continue;
          break;
        case Staleness::foreign:
          return fail(Error(ErrorKind::invalid_data, "refusing to use " + display_path(path) +
                                                         " as an index lock: it holds something other than an "
                                                         "owner record"));
        case Staleness::live: break;
      }
    } else if (second.error().kind() == ErrorKind::invalid_data) {
      // Not a regular file, or larger than any record: no lock writer made it.
      return fail(std::move(second.error()).context("refusing to use " + display_path(path) + " as an index lock"));
    }

    // Reached with a live holder, with a stale record that could not be reaped, and with a lock
    // file that vanished or changed while it was read. All of them lead to another attempt after
    // the pause.
    uint64_t elapsed = wait_clock.now_ns() - started;
    // The check comes after an attempt, so even a timeout of zero tries once to take the lock.
    if (elapsed_reaches(elapsed, timeout)) {
      if (debug) return fail("timed out waiting for " + display_path(path) + " held by " + holder);
      return fail(std::string(timeout_message(holder_class(holder))));
    }
    if (elapsed >= next_report_ns) {
      if (debug) {
        char secs[64];
        std::snprintf(secs, sizeof secs, "%.0f", remaining_secs(elapsed, timeout));
        write_stderr("waiting for " + display_path(path) + " held by " + holder + "; timeout in " + secs + "s\n");
      } else if (!noticed) {
        noticed = true;
        write_stderr(std::string(waiting_notice(holder_class(holder))) + "\n");
      }
      // Counted from this report and not from the time it was due, so a late round does not cause
      // a burst of messages. Without debugging the single notice stays the only one.
      next_report_ns = elapsed + LOCK_WAIT_REPEAT_MS * NANOS_PER_MS;
    }
    wait_clock.sleep_ns(delay_ns);
    double next = static_cast<double>(delay_ns) / 1e9 * LOCK_RETRY_FACTOR_NUMERATOR / LOCK_RETRY_FACTOR_DENOMINATOR;
    // The pause grows by a constant factor, rounded to whole nanoseconds, until it reaches the
    // maximum. It is not trimmed to the time left, so the timeout is noticed only after the
    // current pause ends.
    delay_ns = std::min<uint64_t>(static_cast<uint64_t>(std::llround(next * 1e9)), LOCK_RETRY_MAX_MS * NANOS_PER_MS);
  }
}

// Releases the lock and reports whether its record is really gone. A second call after success
// does nothing. After a failure the guard still counts as unreleased, so the call can be repeated
// and the destructor tries once more.
Status release_index_lock(IndexLockGuard& guard) {
  if (guard.released_) return {};
  guard.close_fd();
  const std::filesystem::path& path = guard.path_;
  if (reap_lock_file(path, guard.owned_)) {
    guard.released_ = true;
    return {};
  }
  auto still_owned = [&] { return fail("could not release owned index lock: " + display_path(path)); };
  auto unverified = [&](const std::string& cause) {
    return fail("could not verify index lock release " + display_path(path) + ": " + cause);
  };

  auto current = read_lock_file(path);
  // The reap failed with the record still in place, so this process remains the holder on disk.
  if (current && current->same_record(guard.owned_)) return still_owned();
  // A missing file, or one with another record, lets the search go on; a file that cannot be read
  // leaves open whose record it is.
  if (!current && current.error().kind() != ErrorKind::not_found) return unverified(current.error().to_string());

  // The record is gone from the lock path; a remover may hold it in a tomb,
  // in which case a new holder may already have the lock and ours was taken.
  std::string name = lock_file_name(path);
  if (name.empty()) return unverified("index lock path has no file name: " + display_path(path));
  std::filesystem::path dir = lock_dir(path);
  auto tombs = list_with_prefix(dir, tomb_prefix(name));
  if (!tombs) return unverified(tombs.error().to_string());
  for (const std::string& tomb_name : *tombs) {
    std::filesystem::path tomb = dir / tomb_name;
    auto snap = read_lock_file(tomb);
    // The record has left the lock path but still exists under a tomb name, so the release counts
    // as failed and the message names that tomb.
    if (snap && snap->same_record(guard.owned_))
      return fail("could not release owned index lock: " + display_path(tomb));
    // A tomb that vanished since the listing is no obstacle; one that cannot be read might hold
    // this guard's record.
    if (!snap && snap.error().kind() != ErrorKind::not_found) return unverified(snap.error().to_string());
  }
  // Neither the lock path nor a tomb holds the record any more, so someone else has removed it and
  // the release is complete.
  guard.released_ = true;
  return {};
}

// ---------------------------------------------------------------------------
// Holder snapshot

Result<std::optional<LockFileSnapshot>> read_lock_holder(const std::filesystem::path& path, std::string_view label) {
  auto snap = read_lock_file(path);
  if (!snap) {
    // No lock file is an ordinary answer of "no holder"; other read failures are passed on as
    // errors.
    if (snap.error().kind() == ErrorKind::not_found) return std::nullopt;
    return fail(std::move(snap.error()));
  }
  auto owner = parse_lock_owner(snap->bytes);
  // Doubt counts against the holder here, the reverse of lock_owner_gone: an unknown start or an
  // undetermined pid yields no holder. There a wrong guess would take a lock from a live process,
  // while here it would vouch for a holder that is gone.
  if (!owner || !owner->start || *owner->start == UNKNOWN_START) return std::nullopt;

  // Exactly one non-empty label, equal byte for byte.
  std::optional<std::string_view> found;
  bool twice = false;
  for_each_ascii_word(snap->bytes, [&](std::string_view t) {
    size_t eq = t.find('=');
    // Other words, and a label without a value, are passed over and do not count as a label.
    if (eq == std::string_view::npos || t.substr(0, eq) != "label" || eq + 1 == t.size()) return true;
    if (found) {
      twice = true;
      return false;
    }
    found = t.substr(eq + 1);
    return true;
  });
  if (twice || !found || *found != label) return std::nullopt;

  if (pid_alive(owner->pid) != PidLiveness::alive) return std::nullopt;
  auto live = process_start_identity(owner->pid);
  if (!live || *live != *owner->start) return std::nullopt;
  return std::optional<LockFileSnapshot>(std::move(*snap));
}

bool recheck_lock_holder(const std::filesystem::path& path, const LockFileSnapshot& snapshot) {
  auto snap = read_lock_file(path);
  // An unchanged record is not enough, because a holder that crashed leaves its file behind. The
  // process is therefore checked again by liveness and start time.
  if (!snap || !snap->same_record(snapshot)) return false;
  auto owner = parse_lock_owner(snap->bytes);
  if (!owner || !owner->start || *owner->start == UNKNOWN_START) return false;
  if (pid_alive(owner->pid) != PidLiveness::alive) return false;
  auto live = process_start_identity(owner->pid);
  return live && *live == *owner->start;
}

Result<IndexLockGuard> resolve_index_data_dir() {
  // The directory has to be ready first, since the lock file is created inside it. The returned
  // guard holds the lock until it is released or destroyed.
  auto dir = fs::prepare_index_data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return acquire_index_lock(*dir / INDEX_LOCK_FILE, INDEX_LOCK_LABEL, LockTimeout::from_millis(INDEX_LOCK_TIMEOUT_MS));
}

}  // namespace quorl
