/*
 * Reads, creates, replaces, copies, renames and removes files through POSIX calls, and builds
 * fingerprints of published files. New files begin as exclusively created siblings whose names
 * combine the target's name, the process id and a nanosecond count, and one retry loop serves both
 * path-based and directory-relative creation. Whole-file replacement is delegated to
 * AtomicFileWriter, whereas creation without replacement runs here as write, flush, close, then
 * link. Failures travel back as Status or Result values, with errno captured directly after the
 * failing call, before cleanup can change it. Nothing is kept in memory between calls.
 */
#include "fs/state_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <system_error>

#include "digest.h"
#include "fs/atomic_writer.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

// No single write request to a state file exceeds this.
constexpr size_t WRITE_SLICE = 262'144;
// Tries past a name already taken before giving up; a clash needs another
// writer of the same target in this process within the same nanoseconds, or
// a planted file, so a handful suffices and the bound only stops a runaway.
constexpr unsigned TEMP_NAME_ATTEMPTS = 4096;

// filename() is empty for a path ending in a slash and can be "." or "..", and none of these can
// serve as the stem of a sibling's name.
bool is_normal_name(const std::filesystem::path& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

std::string decimal_u128(unsigned __int128 v) {
  if (v == 0) return "0";
  // The largest 128-bit value has 39 decimal digits, so 40 bytes always suffice. Digits are filled
  // in from the end: 305 stores '5', then '0', then '3', and p ends on the first digit. No
  // terminator is needed because the string is built from the two pointers.
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  while (v != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(p, end);
}

unsigned __int128 wall_clock_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A negative second count would turn into a huge number in the unsigned conversion below.
  if (ts.tv_sec < 0) return 0;
  // The seconds are widened before the multiplication, so the product is formed in 128 bits and
  // cannot wrap.
  return static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned>(ts.tv_nsec);
}

Result<FileHandle> create_private_file(const std::filesystem::path& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return FileHandle(fd);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With full writes, 600,000 bytes go out as 262,144, 262,144 and 75,712. A short write just
    // shortens the view by n, and the next pass continues from there.
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), WRITE_SLICE));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Without this exit, a descriptor that keeps accepting nothing would make the loop spin
    // forever, since bytes would never shrink.
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Two loops share length, in_off and out_off. The first lets the kernel copy and advance the
// offsets; if it stops being supported, even after some bytes have moved, the second carries on
// from exactly that point with a buffer.
Status copy_file_bytes(int in, uint64_t in_offset, int out, std::optional<uint64_t> out_offset, uint64_t length) {
  auto in_off = static_cast<loff_t>(in_offset);
  loff_t out_off = out_offset ? static_cast<loff_t>(*out_offset) : 0;
  while (length > 0) {
    // A null output offset makes the kernel use and advance the descriptor's own position, which
    // matches the plain write() in the fallback. The request is capped at SSIZE_MAX because the
    // count comes back as a signed value.
    ssize_t n = ::copy_file_range(in, &in_off, out, out_offset ? &out_off : nullptr,
                                  static_cast<size_t>(std::min<uint64_t>(length, SSIZE_MAX)), 0);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      continue;
    }
    // Since length is still above zero here, a count of zero means that the input ended before the
    // requested range did.
    if (n == 0) return fail(Error(ErrorKind::unexpected_eof, "failed to fill whole buffer"));
    if (errno == EINTR) continue;
    // No in-kernel copy between these files; the offsets hold what was copied.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return fail(Error::last_os());
  }
  std::string buf;
  while (length > 0) {
    // The buffer is sized to the exact slice, as read_exact_at must fill it whole; the last slice
    // is therefore shorter, and a source that is too short fails instead of passing on stale
    // bytes.
    buf.resize(static_cast<size_t>(std::min<uint64_t>(length, WRITE_SLICE)));
    if (auto st = read_exact_at(in, static_cast<uint64_t>(in_off), buf); !st) return st;
    for (std::string_view rest = buf; !rest.empty();) {
      ssize_t n = out_offset ? ::pwrite(out, rest.data(), rest.size(), out_off) : ::write(out, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::last_os());
      if (n == 0) return fail("failed to write whole buffer");
      rest.remove_prefix(static_cast<size_t>(n));
      // Without a caller's offset this counter is advanced too but never used, because write()
      // follows the descriptor's position.
      out_off += n;
    }
    // The input moves on only after the whole slice has been written, however many partial writes
    // that took.
    in_off += static_cast<loff_t>(buf.size());
    length -= buf.size();
  }
  return {};
}

Status sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  const auto failed = [&](Error e) { return fail(std::move(e).context("cannot sync directory " + display_path(dir))); };
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(Error::last_os());
  FileHandle handle(fd);
  if (auto st = sync_file(handle.get()); !st) return failed(std::move(st).error());
  // Closed explicitly so that a failing close is reported; the handle's destructor has no way to
  // return an error.
  if (auto st = handle.close(); !st) return failed(std::move(st).error());
  return {};
}

Result<std::optional<std::string>> read_file_guarded(const std::filesystem::path& path, uint64_t limit) {
  auto seen = lstat_metadata(path);
  if (!seen) {
    // Only a path missing at this lstat counts as absent. If the file vanishes later, the guarded
    // read's error is returned as a failure.
    if (seen.error().kind() == ErrorKind::not_found) return std::nullopt;
    return fail(std::move(seen).error());
  }
  // The metadata just taken is handed on, so the read can compare the file it opens with the one
  // seen here.
  auto read = read_source_bounded(path, limit, *seen);
  if (!read) return fail(std::move(read).error());
  return std::optional<std::string>(std::move(read->bytes));
}

// Target "data/stats.json" with pid 42 and nanos 7 gives "data/stats.json.tmp.42.7". A target
// "data/" has no final name and gives "data/tmp.tmp.42.7", inside that directory.
std::filesystem::path temp_file_name_for(const std::filesystem::path& target, pid_t pid, unsigned __int128 nanos) {
  const std::filesystem::path final_name = target.filename();
  const bool normal = is_normal_name(final_name);
  std::string leaf = normal ? lossy_utf8(final_name.native()) : std::string("tmp");
  leaf += ".tmp.";
  leaf += std::to_string(pid);
  leaf += '.';
  leaf += decimal_u128(nanos);
  return normal ? target.parent_path() / leaf : target / leaf;
}

std::filesystem::path temp_file_name(const std::filesystem::path& target) {
  return temp_file_name_for(target, ::getpid(), wall_clock_nanos());
}

namespace {

// Creates a fresh temporary sibling of `target` through `open_new`, which
// opens a path relative to wherever the caller works. On failure `tried` is
// the name tried last and the error the system's.
template <class OpenNew>
Result<TempSibling> open_temp_with(const std::filesystem::path& target, pid_t pid, unsigned __int128 first_nanos,
                                   std::filesystem::path& tried, OpenNew&& open_new) {
  for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    // Recorded before the open so that the caller can name the path in its error. If the names for
    // 100 and 101 are taken, the third pass uses 102.
    tried = temp_file_name_for(target, pid, first_nanos + attempt);
    auto file = open_new(tried);
    if (file) return TempSibling{tried, std::move(*file)};
    // Only a taken name is worth another try; a missing parent or a denied permission would fail
    // the same way for each later name.
    if (file.error().os_errno() != EEXIST) return fail(std::move(file).error());
  }
  return fail(Error::os(EEXIST));
}

// The same, its error naming the sibling it tried last as `shown` places it.
template <class OpenNew>
Result<TempSibling> create_temp_with(const std::filesystem::path& target, const std::filesystem::path& shown, pid_t pid,
                                     unsigned __int128 first_nanos, OpenNew&& open_new) {
  std::filesystem::path tried;
  auto temp = open_temp_with(target, pid, first_nanos, tried, open_new);
  // `tried` is relative when the caller works through a directory descriptor, so `shown` is put in
  // front. An empty `shown` leaves the name as it is.
  if (!temp) return fail(std::move(temp).error().context("cannot create " + display_path(shown / tried)));
  if (!shown.empty()) temp->path = shown / temp->path;
  return temp;
}

}  // namespace

Result<TempSibling> create_temp_sibling_from(const std::filesystem::path& target, pid_t pid,
                                             unsigned __int128 first_nanos) {
  return create_temp_with(target, {}, pid, first_nanos, create_private_file);
}

Result<TempSibling> create_temp_sibling(const std::filesystem::path& target) {
  return create_temp_sibling_from(target, ::getpid(), wall_clock_nanos());
}

Result<TempSibling> create_temp_sibling_in(const DirHandle& dir, std::string_view name) {
  const int dir_fd = dir.fd.get();
  // The bare name is passed as the target, so the generated sibling is a bare name too and openat
  // resolves it against the descriptor. dir.path serves only the returned path and the error text.
  return create_temp_with(std::string(name), dir.path, ::getpid(), wall_clock_nanos(),
                          [dir_fd](const std::filesystem::path& leaf) -> Result<FileHandle> {
                            for (;;) {
                              int fd = ::openat(dir_fd, leaf.c_str(),
                                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                              if (fd >= 0) return FileHandle(fd);
                              if (errno != EINTR) return fail(Error::last_os());
                            }
                          });
}

Result<bool> create_file_whole(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tried;
  // Calls open_temp_with directly because create_temp_with would add context to the error, and
  // this function promises the bare system error.
  auto temp = open_temp_with(target, ::getpid(), wall_clock_nanos(), tried, create_private_file);
  if (!temp) return fail(std::move(temp).error());
  Status st = write_all(temp->handle.get(), bytes);
  // Flushing comes before the link, so the final name never refers to bytes that are still
  // unflushed. Each step runs only if the one before it succeeded.
  if (st) st = sync_file(temp->handle.get());
  // A write the kernel held back can still fail at the close.
  if (st) st = temp->handle.close();
  bool taken = false;
  if (st && ::link(temp->path.c_str(), target.c_str()) != 0) {
    // A successful rename has already moved the sibling away and the handle is closed by now, so
    // returning at once skips the cleanup. If the rename fails, the checks below see its errno
    // rather than the link's.
    if ((errno == EPERM || errno == EOPNOTSUPP) &&
        ::renameat2(AT_FDCWD, temp->path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EEXIST)
      taken = true;
    else
      st = fail(Error::last_os());
  }
  // Closes the descriptor if an earlier failure skipped the close above. The sibling is then
  // unlinked on success as well: after a link, the target is a second name for the same file.
  temp->handle = FileHandle();
  ::unlink(temp->path.c_str());
  if (!st) return fail(std::move(st).error());
  return !taken;
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto writer = AtomicFileWriter::create(target, 0);
  if (!writer) return fail(std::move(writer).error());
  if (auto st = writer->write(bytes); !st) return st;  // dropping the writer removes its file
  return writer->commit();
}

Status write_file_atomically_in(const DirHandle& dir, std::string_view name, std::string_view bytes) {
  auto writer = AtomicFileWriter::create_in(dir, name, 0);
  if (!writer) return fail(std::move(writer).error());
  if (auto st = writer->write(bytes); !st) return st;
  return writer->commit();
}

Status write_file_durably(const std::filesystem::path& target, std::string_view bytes) {
  auto writer = AtomicFileWriter::create(target, 0);
  if (!writer) return fail(std::move(writer).error());
  if (auto st = writer->write(bytes); !st) return st;
  // This commit mode is the only difference from write_file_atomically.
  return writer->commit(AtomicFileWriter::Durability::power_cut);
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto failed = [&] {
    // last_os() is evaluated before the message is built, so formatting the paths cannot disturb
    // errno. The lambda must be called right after the failing system call.
    return fail(Error::last_os().context("cannot rename " + display_path(from) + " to " + display_path(to)));
  };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EEXIST has to leave here: it is the refusal callers rely on, and must not reach the plain
  // rename.
  if (errno != EINVAL && errno != ENOSYS) return failed();
  if (::rename(from.c_str(), to.c_str()) != 0) return failed();
  return {};
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::last_os().context("cannot rename " + display_path(from) + " to " + display_path(to)));
  }
  return {};
}

Status remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::last_os().context("cannot remove " + display_path(path)));
  }
  return {};
}

std::optional<std::string> discard_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return "cannot discard " + display_path(path) + ": " + os_error_text(errno);
  }
  return std::nullopt;
}

Error cannot_read_error(const std::filesystem::path& path, const Error& cause) {
  return Error(cause.kind(), "cannot read " + display_path(path) + ": " + cause.to_string());
}

Error invalid_utf8_path_error() { return Error(ErrorKind::invalid_data, "path contains invalid UTF-8 characters"); }

Result<DerivedFileProof> derived_file_proof(std::string_view name, const FileEdges& edges) {
  if (edges.modified.sec < 0) {
    return fail(Error(ErrorKind::invalid_data,
                      "invalid mtime for " + std::string(name) + ": second time provided was later than self"));
  }
  const auto ns = static_cast<unsigned __int128>(edges.modified.sec) * 1'000'000'000u + edges.modified.nsec;
  DerivedFileProof proof;
  proof.name = std::string(name);
  proof.len = edges.len;
  // Saturates instead of wrapping: 5 s and 7 ns give 5,000,000,007, while times past about 18.4
  // billion seconds all become the maximum.
  proof.modified_ns = ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
  proof.change_token = edges.change_token;
  Fnv1a64 hash;
  // Feeding the length byte by byte, lowest first, makes the hash independent of the machine's
  // byte order. A length of 300 enters as 44, 1 and six zeros.
  for (int i = 0; i < 8; ++i) hash.update_u8(static_cast<uint8_t>(edges.len >> (8 * i)));
  hash.update(edges.head).update(edges.tail);
  proof.edge_hash = hash.finish();
  return proof;
}

Result<DerivedFileProof> prove_data_file(const std::filesystem::path& data_dir, std::string_view name) {
  const std::filesystem::path path = data_dir / name;
  auto edges = read_plain_file_checked(path, PROOF_EDGE_BYTES);
  // The outer result carries a failed read; the optional inside it, checked next, tells a missing
  // file apart, which gets its own message.
  if (!edges) return fail(cannot_read_error(path, edges.error()));
  if (!*edges) return fail(Error(ErrorKind::not_found, "derived output is missing: " + display_path(path)));
  return derived_file_proof(name, **edges);
}

}  // namespace quorl
