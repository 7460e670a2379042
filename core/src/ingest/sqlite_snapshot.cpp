#include "ingest/sqlite_snapshot.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "fs/path_components.h"
#include "fs/source_read.h"
#include "ingest/store_seam.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DIR_PREFIX = ".quorl-sqlite-";
constexpr int CREATE_ATTEMPTS = 32;
constexpr int SWEEP_LIMIT = 8;
constexpr int64_t STALE_AFTER_SECONDS = 21'600;
constexpr const char* SNAPSHOT_VFS = "quorl-snapshot";

// Every attempt of every caller in the process takes the next value; with
// the pid and the clock it makes directory names unique across threads.
std::atomic<uint64_t> snapshot_dir_counter{0};

Error invalid_data(std::string message) { return Error(ErrorKind::invalid_data, std::move(message)); }

// A cause names the file at fault by its name: the database and its sidecars
// share one directory, and the caller names the database by its path.
std::string file_name(const fs::path& path) { return display_path(path.filename()); }

// A snapshot not handed out, and whether the live store moved meanwhile: a
// change met while snapshotting is said with kind invalid data, a rollback
// journal with would block; another attempt may find the store still.
struct Refusal {
  SqliteError error;
  bool moved = false;
};

// A refusal says only its cause: every caller names the database in front
// of it, and a cause that named it again would show the path twice.
std::unexpected<Refusal> refused(const Error& cause) {
  const bool moved = cause.kind() == ErrorKind::invalid_data || cause.kind() == ErrorKind::would_block;
  return std::unexpected(Refusal{SqliteError{SQLITE_CANTOPEN, cause.to_string(), -1}, moved});
}

// ---- The snapshot VFS ----
//
// SQLite opens a write-ahead log read-write even for a read-only connection,
// and, running as root, hands it to the database's owner with fchown; a
// hard-linked log is the agent's own inode, so either would reach the
// agent's file. This VFS is the default one except that a log that exists in
// the private directory is served by the file object below: one read-only
// descriptor, no write, truncate or ownership call. A log that does not exist
// is created in the private directory by the default VFS as usual.

struct ReadonlyLog {
  sqlite3_file base;  // first, as SQLite expects of every file object
  int fd;
};

int log_fd(sqlite3_file* file) { return reinterpret_cast<ReadonlyLog*>(file)->fd; }

int log_close(sqlite3_file* file) {
  ::close(log_fd(file));
  return SQLITE_OK;
}

int log_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  auto* out = static_cast<char*>(buf);
  size_t got = 0;
  while (got < static_cast<size_t>(amount)) {
    ssize_t n = ::pread(log_fd(file), out + got, static_cast<size_t>(amount) - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SQLITE_IOERR_READ;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == static_cast<size_t>(amount)) return SQLITE_OK;
  // SQLite's contract for a read past the end: the rest is zero-filled.
  std::memset(out + got, 0, static_cast<size_t>(amount) - got);
  return SQLITE_IOERR_SHORT_READ;
}

int log_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int log_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int log_sync(sqlite3_file*, int) { return SQLITE_OK; }

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  struct stat st;
  if (::fstat(log_fd(file), &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

// The log is never locked: WAL locking happens on the database and the
// shared memory.
int log_lock(sqlite3_file*, int) { return SQLITE_OK; }
int log_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int log_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int log_sector_size(sqlite3_file*) { return 4096; }
int log_device_characteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods READONLY_LOG_METHODS = {
    .iVersion = 1,
    .xClose = log_close,
    .xRead = log_read,
    .xWrite = log_write,
    .xTruncate = log_truncate,
    .xSync = log_sync,
    .xFileSize = log_file_size,
    .xLock = log_lock,
    .xUnlock = log_lock,
    .xCheckReservedLock = log_check_reserved,
    .xFileControl = log_file_control,
    .xSectorSize = log_sector_size,
    .xDeviceCharacteristics = log_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs snapshot_vfs;

int snapshot_vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = base_vfs;
  if (name != nullptr && (flags & SQLITE_OPEN_WAL) != 0) {
    int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      auto* log = reinterpret_cast<ReadonlyLog*>(file);
      log->fd = fd;
      log->base.pMethods = &READONLY_LOG_METHODS;
      if (out_flags != nullptr)
        *out_flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
      return SQLITE_OK;
    }
    if (errno != ENOENT) {
      file->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
  }
  return base->xOpen(base, name, file, flags, out_flags);
}

int register_snapshot_vfs() {
  static std::once_flag once;
  static int result = SQLITE_OK;
  std::call_once(once, [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) {
      result = SQLITE_ERROR;
      return;
    }
    snapshot_vfs = *base_vfs;
    snapshot_vfs.zName = SNAPSHOT_VFS;
    snapshot_vfs.pNext = nullptr;
    if (snapshot_vfs.szOsFile < static_cast<int>(sizeof(ReadonlyLog))) snapshot_vfs.szOsFile = sizeof(ReadonlyLog);
    snapshot_vfs.xOpen = snapshot_vfs_open;
    result = sqlite3_vfs_register(&snapshot_vfs, 0);
  });
  return result;
}

// ---- Candidate directories ----

// Components as a path walk sees them: repeated separators, "." after the
// first component and a trailing separator do not count.
std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

fs::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

uint64_t wall_clock_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
}

std::string hex(uint64_t v) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  char buf[16];
  int n = 0;
  do {
    buf[15 - n++] = DIGITS[v & 0xF];
    v >>= 4;
  } while (v != 0);
  return std::string(buf + 16 - n, static_cast<size_t>(n));
}

bool all_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The owner's pid when `name` is a private directory name.
std::optional<uint32_t> snapshot_dir_pid(std::string_view name) {
  if (!is_valid_utf8(name) || !name.starts_with(DIR_PREFIX)) return std::nullopt;
  std::string_view rest = name.substr(DIR_PREFIX.size());
  std::string_view pieces[3];
  for (int i = 0; i < 3; ++i) {
    size_t dash = rest.find('-');
    if (i < 2) {
      if (dash == std::string_view::npos) return std::nullopt;
      pieces[i] = rest.substr(0, dash);
      rest.remove_prefix(dash + 1);
    } else {
      if (dash != std::string_view::npos) return std::nullopt;
      pieces[i] = rest;
    }
  }
  if (!all_hex(pieces[1]) || !all_hex(pieces[2])) return std::nullopt;
  return parse_u32(pieces[0]);
}

bool process_gone(uint32_t pid) {
  // Success or EPERM both mean that the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM;
}

bool old_enough(const FileTime& modified) {
  if (!modified.valid()) return false;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  __int128 then_ns = static_cast<__int128>(modified.sec) * 1'000'000'000 + modified.nsec;
  return now_ns - then_ns >= static_cast<__int128>(STALE_AFTER_SECONDS) * 1'000'000'000;
}

// A leftover holds nothing but the files a snapshot places, as regular files.
bool holds_only_snapshot_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  int count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || ++count > 3) return false;
    const fs::path& entry = it->path();
    std::string name = entry.filename().native();
    if (name != "snapshot.db" && name != "snapshot.db-wal" && name != "snapshot.db-shm") return false;
    auto meta = lstat_metadata(entry);
    if (!meta || !meta->is_regular()) return false;
  }
  return !ec;
}

// Removes private directories left behind by engines that died: at most 8
// per call, each of a dead process, ours by owner and mode, 6 hours old and
// holding only snapshot files.
void sweep_stale_snapshot_dirs(const fs::path& candidate) {
  std::error_code ec;
  fs::directory_iterator it(candidate, ec);
  if (ec) return;
  int removed = 0;
  const uid_t euid = ::geteuid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    auto pid = snapshot_dir_pid(entry.filename().native());
    if (!pid || removed >= SWEEP_LIMIT || *pid > static_cast<uint32_t>(INT32_MAX) || !process_gone(*pid)) continue;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != euid || (st.st_mode & 077) != 0)
      continue;
    if (!old_enough({st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)})) continue;
    if (!holds_only_snapshot_files(entry)) continue;
    std::error_code rm;
    fs::remove_all(entry, rm);
    if (!rm) ++removed;
  }
}

// Creates candidate/".quorl-sqlite-{pid}-{nanos}-{counter}" with mode 0700.
// Absent when 32 names in a row were taken; other failures go to `last_error`.
std::optional<fs::path> create_snapshot_dir(const fs::path& candidate, std::optional<Error>& last_error) {
  const std::string pid = std::to_string(::getpid());
  for (uint64_t attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    uint64_t value = snapshot_dir_counter.fetch_add(1) ^ attempt;
    std::string name(DIR_PREFIX);
    name += pid;
    name += '-';
    name += hex(wall_clock_nanos());
    name += '-';
    name += hex(value);
    fs::path dir = candidate / name;
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno == EEXIST) continue;
    last_error = Error::last_os();
    return std::nullopt;
  }
  return std::nullopt;
}

Result<fs::path> allocate_snapshot_dir(const fs::path& database) {
  std::vector<fs::path> candidates;
  if (database.has_filename()) {
    fs::path parent = database.parent_path();
    candidates.push_back(parent.empty() ? fs::path(".") : parent);
  }
  fs::path tmp = temp_dir();
  if (candidates.empty() || path_components(candidates.front()) != path_components(tmp)) candidates.push_back(tmp);
  std::optional<Error> last_error;
  for (const auto& candidate : candidates) {
    sweep_stale_snapshot_dirs(candidate);
    if (auto dir = create_snapshot_dir(candidate, last_error)) return *dir;
  }
  if (last_error) return fail(std::move(*last_error));
  return fail(Error(ErrorKind::already_exists, "could not allocate a private SQLite snapshot directory"));
}

// ---- Pinning and placing live files ----

struct OpenedSource {
  FileHandle handle;
  FileMetadata metadata;
};

Result<OpenedSource> open_snapshot_source(const fs::path& path) {
  auto first = lstat_metadata(path);
  if (!first) return fail(std::move(first).error());
  if (!first->is_regular())
    return fail(Error(ErrorKind::invalid_input, file_name(path) + " is not a plain regular file"));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os());
  FileHandle handle(fd);
  auto opened = handle_metadata(handle.get());
  if (!opened) return fail(std::move(opened).error());
  auto second = lstat_metadata(path);
  if (!second) return fail(std::move(second).error());
  if (!opened->is_regular() || !same_source_metadata(*first, *opened) || !same_source_metadata(*opened, *second))
    return fail(invalid_data("source changed while opening " + file_name(path)));
  return OpenedSource{std::move(handle), *opened};
}

Status verify_snapshot_source(const SnapshotSource& record) {
  auto now_handle = handle_metadata(record.handle.get());
  if (!now_handle) return fail(std::move(now_handle).error());
  auto now_path = lstat_metadata(record.path);
  if (!now_path) return fail(std::move(now_path).error());
  bool same =
      now_handle->is_regular() && now_path->device == now_handle->device && now_path->inode == now_handle->inode;
  if (same && !record.identity_only) {
    same = same_source_metadata(record.metadata, *now_handle) && same_source_metadata(*now_handle, *now_path);
  }
  if (!same) return fail(invalid_data("source changed while snapshotting " + file_name(record.path)));
  return {};
}

// Asks the kernel for a copy-on-write clone of `source` at `destination`.
bool clone_into(int source_fd, const fs::path& destination) {
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  FileHandle out(fd);
  bool cloned = ::ioctl(out.get(), FICLONE, source_fd) == 0;
  return out.close().has_value() && cloned;
}

// Copies the first `size` bytes of the pinned handle (fewer when it ends
// sooner) into a new file, flushed to disk when `durable`. Bytes appended
// meanwhile are left out; the checks after the copy see the change.
Status copy_into(int source_fd, uint64_t size, const fs::path& destination, bool durable) {
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::last_os());
  FileHandle out(fd);
  constexpr size_t CHUNK = 65'536;
  auto buf = std::make_unique<char[]>(CHUNK);
  uint64_t offset = 0;
  while (offset < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, size - offset));
    ssize_t got = ::pread(source_fd, buf.get(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out.get(), buf.get() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_os());
      }
      done += put;
    }
    offset += static_cast<uint64_t>(got);
  }
  if (durable && ::fsync(out.get()) != 0) return fail(Error::last_os());
  return out.close();
}

enum class Placed { absent, linked, copied };
enum class Method {
  clone,  // clone, else hard link, else byte copy
  link,   // hard link, else byte copy
  copy,   // byte copy only
};

// Pins `source`, places its image at `destination` and records it.
Result<Placed> place_source_file(SnapshotDir& guard, const fs::path& source, const fs::path& destination, bool required,
                                 Method method, bool identity_only) {
  auto opened = open_snapshot_source(source);
  if (!opened) {
    if (!required && opened.error().kind() == ErrorKind::not_found) {
      guard.wal_absent = true;
      return Placed::absent;
    }
    return fail(std::move(opened).error());
  }
  FileMetadata metadata = opened->metadata;
  const int fd = opened->handle.get();

  bool placed = method == Method::clone && clone_into(fd, destination);
  bool linked = false;
  if (!placed) {
    if (method == Method::clone) {
      std::error_code ignored;
      fs::remove(destination, ignored);
    }
    if (method != Method::copy && ::link(source.c_str(), destination.c_str()) == 0) {
      linked = true;
      // The link moved the status-change time.
      auto after = handle_metadata(fd);
      if (!after) return fail(std::move(after).error());
      metadata = *after;
    } else {
      if (metadata.size > SNAPSHOT_COPY_LIMIT)
        return fail(Error(ErrorKind::unsupported, file_name(source) + " cannot be cloned safely"));
      // The shared memory's bytes are discarded by SQLite when it rebuilds
      // its index from the log, so flushing them would only cost time.
      if (auto copied = copy_into(fd, metadata.size, destination, !identity_only); !copied)
        return fail(std::move(copied).error());
    }
  }

  auto placed_meta = lstat_metadata(destination);
  if (!placed_meta) return fail(std::move(placed_meta).error());
  if (!placed_meta->is_regular() || placed_meta->size != metadata.size ||
      (linked && (placed_meta->device != metadata.device || placed_meta->inode != metadata.inode)))
    return fail(invalid_data("invalid snapshot of " + file_name(source)));

  SnapshotSource record{metadata, source, std::move(opened->handle), identity_only};
  if (auto same = verify_snapshot_source(record); !same) return fail(std::move(same).error());
  guard.sources.push_back(std::move(record));
  return linked ? Placed::linked : Placed::copied;
}

Result<Placed> clone_source_file(SnapshotDir& guard, const fs::path& source, const fs::path& destination,
                                 bool required) {
  return place_source_file(guard, source, destination, required, Method::clone, false);
}

Result<Placed> link_source_file(SnapshotDir& guard, const fs::path& source, const fs::path& destination, bool required,
                                bool identity_only) {
  return place_source_file(guard, source, destination, required, Method::link, identity_only);
}

// The live shared-memory file is written by every SQLite connection that
// maps it, ours included; a hard link would let our connection write into the
// agent's wal-index. Its bytes are copied instead (SQLite rebuilds a private
// wal-index from the log anyway), and only its identity is watched.
Result<Placed> copy_shared_memory_file(SnapshotDir& guard, const fs::path& source, const fs::path& destination) {
  return place_source_file(guard, source, destination, true, Method::copy, true);
}

// Whether a connection holds the database file exclusively. SQLite's unix
// locks lie past the first GiB: the pending byte, the reserved byte and the
// 510-byte shared range, which an exclusive holder write-locks whole.
bool exclusively_locked(int database_fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0x40000002;
  probe.l_len = 510;
  return ::fcntl(database_fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Whether a writer holds the database: a write lock on SQLite's pending or
// reserved byte or on its shared range, as a connection writing in rollback-
// journal mode holds from its first change to its commit.
bool writer_holds(const fs::path& database) {
  FileHandle file(::open(database.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0x40000000;
  probe.l_len = 512;
  return ::fcntl(file.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A write-ahead log without its shared-memory file is what a writer in
// exclusive locking mode leaves: it keeps the log's index in its own memory
// for as long as it holds the database. Both are said, the lock when it shows.
Error shared_memory_missing(int database_fd, const fs::path& shm) {
  std::string cause = "the write-ahead log has no shared-memory file " + file_name(shm);
  if (exclusively_locked(database_fd)) cause += ": a writer holds an exclusive lock on the database";
  return Error(ErrorKind::not_found, std::move(cause));
}

Status remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(Error::last_os());
}

Status reset_snapshot_files(SnapshotDir& guard) {
  guard.sources.clear();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto removed = remove_if_present(sqlite_sidecar(guard.db, suffix)); !removed) return removed;
  }
  guard.wal_absent = false;
  return {};
}

// Fails when `path` exists; not found is the good answer.
Status require_absent(const fs::path& path, Error when_present) {
  auto meta = lstat_metadata(path);
  if (meta) return fail(std::move(when_present));
  if (meta.error().kind() != ErrorKind::not_found) return fail(std::move(meta).error());
  return {};
}

// A rollback journal begins with a 28-byte header: its magic, the page count,
// the checksum nonce, the database's size before the transaction, the sector
// size and the page size.
constexpr uint64_t JOURNAL_HEADER_BYTES = 28;

// SQLite rolls back only a journal whose first byte is not zero. A commit
// leaves the journal empty in TRUNCATE mode and its header zeroed in PERSIST
// mode, and a transaction writes the magic only once the journal holds what
// undoes it, before it changes the database: a journal that is empty or whose
// first byte is zero leaves the database as its last commit left it.
bool journal_live(const FileEdges& journal) { return journal.len > 0 && journal.head.front() != '\0'; }

// One look at the rollback journal beside a database.
struct JournalLook {
  bool live = false;  // it may hold a transaction that SQLite would roll back
  // What was seen of it, to tell whether it changed between two looks: its
  // length, modification time, change token and header, or why it could not
  // be read. Nothing for no file.
  uint64_t len = 0;
  FileTime modified;
  ChangeToken change_token;
  std::string head;
  std::string unreadable;
  bool operator==(const JournalLook&) const = default;
};

// Anything at the journal's path that cannot be read as a plain file (a
// directory, a link, a file that changed while it was read) is taken for a
// live journal, as it always was.
JournalLook look_at_journal(const fs::path& database) {
  auto edges = read_plain_file_checked(sqlite_sidecar(database, "-journal"), JOURNAL_HEADER_BYTES);
  if (!edges) {
    if (edges.error().kind() == ErrorKind::not_found) return {};
    JournalLook look;
    look.live = true;
    look.unreadable = edges.error().to_string();
    return look;
  }
  if (!*edges) return {};
  FileEdges& e = **edges;
  return {journal_live(e), e.len, e.modified, e.change_token, std::move(e.head), {}};
}

Status verify_snapshot(const SnapshotDir& guard) {
  for (const auto& record : guard.sources) {
    if (auto same = verify_snapshot_source(record); !same) return same;
  }
  if (guard.wal_absent) {
    if (auto s = require_absent(sqlite_sidecar(guard.source, "-wal"),
                                invalid_data("SQLite WAL appeared while snapshotting"));
        !s)
      return s;
  }
  if (guard.link_mode && guard.shm_absent) {
    if (auto s = require_absent(sqlite_sidecar(guard.source, "-shm"),
                                invalid_data("SQLite SHM appeared without a snapshot WAL"));
        !s)
      return s;
  }
  // It was no journal when the snapshot began: a live one now is a write.
  if (look_at_journal(guard.source).live)
    return fail(Error(ErrorKind::would_block, "SQLite rollback journal appeared while snapshotting"));
  auto now = sqlite_generation_token(guard.source);
  if (!now) return fail(std::move(now).error());
  if (*now != guard.generation) return fail(invalid_data("SQLite generation changed while snapshotting"));
  return {};
}

// Places the database and its sidecars: clones (or copies) when the file
// system allows, else hard links of the database and log with a copy of the
// shared-memory file beside them.
Status place_snapshot_files(SnapshotDir& guard) {
  const fs::path& database = guard.source;
  const fs::path wal = sqlite_sidecar(database, "-wal");
  auto db_placed = clone_source_file(guard, database, guard.db, true);
  if (!db_placed) return fail(std::move(db_placed).error());
  auto wal_placed = clone_source_file(guard, wal, sqlite_sidecar(guard.db, "-wal"), false);
  if (!wal_placed) return fail(std::move(wal_placed).error());
  if (*db_placed != Placed::linked && *wal_placed != Placed::linked) return {};

  if (auto reset = reset_snapshot_files(guard); !reset) return reset;
  db_placed = link_source_file(guard, database, guard.db, true, false);
  if (!db_placed) return fail(std::move(db_placed).error());
  if (*db_placed == Placed::copied)
    return fail(Error(ErrorKind::unsupported, "SQLite hardlink fallback unexpectedly copied the main database"));
  wal_placed = link_source_file(guard, wal, sqlite_sidecar(guard.db, "-wal"), false, false);
  if (!wal_placed) return fail(std::move(wal_placed).error());
  if (*wal_placed == Placed::copied)
    return fail(Error(ErrorKind::unsupported, "SQLite hardlink fallback unexpectedly copied the WAL"));
  const fs::path shm = sqlite_sidecar(database, "-shm");
  if (*wal_placed == Placed::absent) {
    auto meta = lstat_metadata(shm);
    if (meta) return fail(invalid_data("SQLite SHM exists without its WAL"));
    if (meta.error().kind() != ErrorKind::not_found) return fail(std::move(meta).error());
    guard.shm_absent = true;
  } else {
    auto shm_placed = copy_shared_memory_file(guard, shm, sqlite_sidecar(guard.db, "-shm"));
    if (!shm_placed && shm_placed.error().kind() == ErrorKind::not_found)
      return fail(shared_memory_missing(guard.sources.front().handle.get(), shm));
    if (!shm_placed) return fail(std::move(shm_placed).error());
  }
  guard.link_mode = true;
  return {};
}

}  // namespace

// ---- Guards ----

SnapshotDir::SnapshotDir(fs::path dir_, fs::path source_, std::string generation_)
    : dir(std::move(dir_)), source(std::move(source_)), generation(std::move(generation_)) {
  db = dir / "snapshot.db";
}

SnapshotDir::SnapshotDir(SnapshotDir&& other) noexcept
    : dir(std::move(other.dir)),
      db(std::move(other.db)),
      sources(std::move(other.sources)),
      source(std::move(other.source)),
      generation(std::move(other.generation)),
      wal_absent(other.wal_absent),
      shm_absent(other.shm_absent),
      link_mode(other.link_mode) {
  other.dir.clear();
  other.sources.clear();
}

SnapshotDir& SnapshotDir::operator=(SnapshotDir&& other) noexcept {
  if (this != &other) {
    release();
    dir = std::move(other.dir);
    db = std::move(other.db);
    sources = std::move(other.sources);
    source = std::move(other.source);
    generation = std::move(other.generation);
    wal_absent = other.wal_absent;
    shm_absent = other.shm_absent;
    link_mode = other.link_mode;
    other.dir.clear();
    other.sources.clear();
  }
  return *this;
}

SnapshotDir::~SnapshotDir() { release(); }

void SnapshotDir::release() {
  if (!dir.empty()) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    dir.clear();
  }
  sources.clear();
}

SqliteSnapshot::SqliteSnapshot(SnapshotDir dir_, SqliteConnection connection_, std::string generation_)
    : dir(std::move(dir_)), connection(std::move(connection_)), generation(std::move(generation_)) {}

SqliteSnapshot& SqliteSnapshot::operator=(SqliteSnapshot&& other) noexcept {
  if (this != &other) {
    connection.close();
    dir = std::move(other.dir);
    connection = std::move(other.connection);
    generation = std::move(other.generation);
  }
  return *this;
}

// ---- Opening ----

std::optional<std::string> sqlite_readonly_uri(const fs::path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string uri = "file:";
  uri.reserve(bytes.size() + 16);
  for (unsigned char c : bytes) {
    if (c == '\\') c = '/';
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '/' || c == ':' || c == '_' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(HEX[c >> 4]);
      uri.push_back(HEX[c & 0xF]);
    }
  }
  uri += "?mode=ro";
  return uri;
}

namespace {

// The store's schema is the agent's, or anyone's who could write its
// directory: a table we query may be a view or carry triggers. The connection
// runs no schema-defined function that is not innocuous, loads no extension
// and refuses every write.
SqliteStatus harden_snapshot_connection(const SqliteConnection& connection) {
  sqlite3* db = connection.get();
  for (auto [option, value] : {std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1},
                               std::pair{SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0}}) {
    if (int rc = sqlite3_db_config(db, option, value, static_cast<int*>(nullptr)); rc != SQLITE_OK)
      return std::unexpected(sqlite_error(db, rc));
  }
  return connection.execute("PRAGMA query_only=1");
}

}  // namespace

namespace {

constexpr std::chrono::microseconds HELD_POLL{250};

// A snapshot that shares the live files shares the agent's locks on them: a
// read waits while the agent commits. SQLite's own wait sleeps up to 100 ms
// at a time and misses the short pauses between a busy agent's commits; this
// one looks again every 250 us, for as long (SQLITE_BUSY_TIMEOUT_MS).
int wait_for_writer(void*, int count) {
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) since = now;
  if (now - since >= std::chrono::milliseconds(SQLITE_BUSY_TIMEOUT_MS)) return 0;
  std::this_thread::sleep_for(HELD_POLL);
  return 1;
}

// SQLite's own failure on the copy; a copy that shares the live files fails
// so when the store moved under it, which the guard tells.
std::unexpected<Refusal> sqlite_failed(SqliteError error, const SnapshotDir& guard) {
  return std::unexpected(Refusal{std::move(error), !verify_snapshot(guard)});
}

std::expected<SqliteSnapshot, Refusal> attempt_snapshot(const fs::path& database, const SnapshotSeams& seams) {
  // An active or hot rollback journal means the database may be half
  // written; it is never snapshotted.
  if (const JournalLook journal = look_at_journal(database); journal.live) {
    if (seams.journal_found) seams.journal_found();
    // One a writer holds the store with goes, or is emptied, at its commit:
    // a journal that changed by the time the lock was asked about was a
    // write too. One that no writer holds and that stays is hot, left by a
    // writer that died, until the next one rolls it back: waiting for it is
    // no use.
    auto refusal = refused(Error(ErrorKind::would_block, "rollback journal is active"));
    refusal.error().moved = writer_holds(database) || look_at_journal(database) != journal;
    return refusal;
  }

  auto before = sqlite_generation_token(database);
  if (!before) return refused(before.error());

  auto dir = allocate_snapshot_dir(database);
  if (!dir) return refused(dir.error());
  SnapshotDir guard(std::move(*dir), database, *before);

  if (auto s = place_snapshot_files(guard); !s) return refused(s.error());
  if (seams.placed) seams.placed();
  if (auto s = verify_snapshot(guard); !s) return refused(s.error());

  auto uri = sqlite_readonly_uri(guard.db);
  if (!uri)
    return std::unexpected(Refusal{SqliteError{SQLITE_CANTOPEN, "invalid path: " + display_path(guard.db), -1}});
  if (int rc = register_snapshot_vfs(); rc != SQLITE_OK) return std::unexpected(Refusal{sqlite_error(nullptr, rc)});

  if (auto s = verify_snapshot(guard); !s) return refused(s.error());
  auto connection =
      SqliteConnection::open(*uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, SQLITE_BUSY_TIMEOUT_MS, SNAPSHOT_VFS);
  if (!connection) return sqlite_failed(std::move(connection).error(), guard);
  // A checkpoint on close would try to write the log into the database.
  sqlite3_db_config(connection->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  if (auto s = harden_snapshot_connection(*connection); !s) return sqlite_failed(std::move(s).error(), guard);
  sqlite3_busy_handler(connection->get(), wait_for_writer, nullptr);

  // Reading the schema version makes SQLite read the copy; the value itself
  // is not needed.
  auto schema = connection->prepare("PRAGMA schema_version");
  if (!schema) return sqlite_failed(std::move(schema).error(), guard);
  if (auto row = schema->step(); !row) return sqlite_failed(std::move(row).error(), guard);
  schema = SqliteStatement();

  if (auto s = verify_snapshot(guard); !s) return refused(s.error());
  auto after = sqlite_generation_token(database);
  if (!after) return refused(after.error());
  if (*after != *before) return refused(invalid_data("SQLite generation changed while opening"));

  return SqliteSnapshot(std::move(guard), std::move(*connection), std::move(*before));
}

}  // namespace

SqliteResult<SqliteSnapshot> open_sqlite_snapshot(const fs::path& database) {
  return open_sqlite_snapshot(database, {});
}

SqliteResult<SqliteSnapshot> open_sqlite_snapshot(const fs::path& database, const std::function<void()>& placed) {
  auto snapshot = attempt_snapshot(database, SnapshotSeams{placed, {}});
  if (!snapshot) return std::unexpected(std::move(snapshot.error().error));
  return std::move(*snapshot);
}

// ---- Stores being written ----

namespace {

constexpr std::chrono::milliseconds LONGEST_PAUSE{16};

// Under BUSY_LOCK: whether a BusyStoresOnce lives, and the files found busy
// while it does, by path, with the cause said.
std::mutex BUSY_LOCK;
bool REMEMBER_BUSY = false;
std::map<fs::path, std::string, PathComponentLess> BUSY;

// Whether the live store is no longer at `generation`: written meanwhile, or
// changing while its identity was taken.
bool generation_moved(const fs::path& database, const std::string& generation) {
  auto now = sqlite_generation_token(database);
  if (!now) return now.error().kind() == ErrorKind::invalid_data;
  return *now != generation;
}

}  // namespace

StorePatience::StorePatience() : start_(std::chrono::steady_clock::now()) {}

bool StorePatience::again(const std::function<bool()>& held) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = start_ + SNAPSHOT_PATIENCE;
  if (attempts_ >= SNAPSHOT_ATTEMPTS || (attempts_ >= SNAPSHOT_SURE_ATTEMPTS && Clock::now() >= deadline))
    return false;
  if (held && held()) {
    // What holds the store stops between two of the writer's commits: the
    // next attempt starts as soon as it does.
    do {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(HELD_POLL);
    } while (held());
  } else {
    // A writer that commits every few milliseconds leaves a still moment
    // between its commits; pauses that grow find one without waiting long.
    std::this_thread::sleep_for(std::min(std::chrono::milliseconds(1 << std::min(attempts_ - 1, 4)), LONGEST_PAUSE));
  }
  ++attempts_;
  return true;
}

BusyStoresOnce::BusyStoresOnce() {
  std::lock_guard lock(BUSY_LOCK);
  REMEMBER_BUSY = true;
}

BusyStoresOnce::~BusyStoresOnce() {
  std::lock_guard lock(BUSY_LOCK);
  REMEMBER_BUSY = false;
  BUSY.clear();
}

std::string mark_sqlite_store_busy(const fs::path& path, int attempts, std::string_view cause) {
  std::string said =
      "busy, still being written after " + std::to_string(attempts) + " attempt(s): " + std::string(cause);
  std::lock_guard lock(BUSY_LOCK);
  if (!REMEMBER_BUSY) return said;
  // The first word stands: every later look says the same.
  return BUSY.try_emplace(path, std::move(said)).first->second;
}

std::optional<std::string> busy_sqlite_store(const fs::path& path) {
  std::lock_guard lock(BUSY_LOCK);
  auto at = BUSY.find(path);
  if (at == BUSY.end()) return std::nullopt;
  return at->second;
}

std::expected<SqliteSnapshot, StoreReadFailure> read_sqlite_store(const fs::path& database,
                                                                  const SnapshotReader& read) {
  return read_sqlite_store(database, read, SnapshotSeams{});
}

std::expected<SqliteSnapshot, StoreReadFailure> read_sqlite_store(const fs::path& database, const SnapshotReader& read,
                                                                  const std::function<void()>& placed) {
  return read_sqlite_store(database, read, SnapshotSeams{placed, {}});
}

std::expected<SqliteSnapshot, StoreReadFailure> read_sqlite_store(const fs::path& database, const SnapshotReader& read,
                                                                  const SnapshotSeams& seams) {
  if (auto busy = busy_sqlite_store(database)) return std::unexpected(StoreReadFailure{"cannot read", *busy, true});
  note_store_read(database);
  const fs::path journal = sqlite_sidecar(database, "-journal");
  StorePatience patience;
  for (;;) {
    StoreReadFailure failure;
    bool moved = false;
    note_store_attempt(database);
    auto snapshot = attempt_snapshot(database, seams);
    if (!snapshot) {
      failure = StoreReadFailure{"cannot open", std::move(snapshot.error().error.message)};
      moved = snapshot.error().moved;
    } else if (auto cause = read(*snapshot)) {
      failure = StoreReadFailure{"cannot read", std::move(*cause)};
      moved = generation_moved(database, snapshot->generation);
    } else {
      return std::move(*snapshot);
    }
    if (!moved) return std::unexpected(std::move(failure));
    // A rollback journal is there for the whole of a write: the next attempt
    // waits for it to go, or for its writer to.
    if (!patience.again([&] { return lstat_metadata(journal).has_value() && writer_holds(database); }))
      return std::unexpected(
          StoreReadFailure{"cannot read", mark_sqlite_store_busy(database, patience.attempts(), failure.cause), true});
  }
}

}  // namespace quorl
