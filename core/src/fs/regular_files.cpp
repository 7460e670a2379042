#include "fs/regular_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "fs/file_identity.h"
#include "fs/source_read.h"

namespace quorl {

namespace {

// The lstat of a path, nothing when it does not exist.
Result<std::optional<FileMetadata>> lstat_if_exists(const std::filesystem::path& path) {
  auto meta = lstat_metadata(path);
  if (!meta) {
    if (meta.error().kind() == ErrorKind::not_found) return std::nullopt;
    return fail(std::move(meta).error());
  }
  return std::optional<FileMetadata>(*meta);
}

Status write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies from `in` to `out` until the end of `in`; returns the bytes copied.
// The kernel copies where it can; plain reads and writes serve where it cannot
// (another file system, a kernel without copy_file_range).
Result<uint64_t> copy_stream(int in, int out) {
  uint64_t total = 0;
  bool kernel_copy = true;
  while (kernel_copy) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      total += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return total;
    int err = errno;
    if (err == EINTR) continue;
    // Nothing copied yet on this call; fall back without losing position.
    if (err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EPERM) {
      kernel_copy = false;
      break;
    }
    return fail(Error::os(err));
  }
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return total;
    if (auto ok = write_all(out, buf.data(), static_cast<size_t>(n)); !ok) return fail(std::move(ok).error());
    total += static_cast<uint64_t>(n);
  }
}

}  // namespace

Result<bool> file_holds_bytes(const std::filesystem::path& path, std::string_view expected) {
  auto meta = lstat_if_exists(path);
  if (!meta) return fail(std::move(meta).error());
  if (!*meta) return false;
  if (!(*meta)->is_regular() || (*meta)->size != expected.size()) return false;
  // Compared in chunks: a published snapshot runs to megabytes, and a copy of
  // it in memory would only be compared once.
  return source_holds_bytes(path, **meta, expected);
}

Result<std::optional<std::string>> read_regular_file_bounded(const std::filesystem::path& path) {
  auto meta = lstat_if_exists(path);
  if (!meta) return fail(std::move(meta).error());
  if (!*meta) return std::nullopt;
  auto read = read_source_bounded(path, REGULAR_FILE_READ_LIMIT, **meta);
  if (!read) return fail(std::move(read).error());
  return std::optional<std::string>(std::move(read->bytes));
}

Result<bool> copy_to_private_snapshot(const std::filesystem::path& source, const std::filesystem::path& destination) {
  auto seen = lstat_if_exists(source);
  if (!seen) return fail(std::move(seen).error());
  if (!*seen) return false;
  const FileMetadata& expected = **seen;
  auto in = open_regular_checked(source, expected);
  if (!in) return fail(std::move(in).error());
  int out_fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return fail(Error::last_os());
  FileHandle out(out_fd);
  auto copied = copy_stream(in->handle.get(), out.get());
  if (!copied) return fail(std::move(copied).error());
  if (*copied != expected.size) return fail(Error(ErrorKind::invalid_data, "source length changed while copying"));
  while (::fsync(out.get()) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  if (auto same = recheck_regular_identity(source, in->handle.get(), expected); !same) {
    return fail(std::move(same).error());
  }
  auto written = handle_metadata(out.get());
  if (!written) return fail(std::move(written).error());
  if (written->size != expected.size) {
    return fail(Error(ErrorKind::invalid_data, "private snapshot length does not match its source"));
  }
  if (auto closed = out.close(); !closed) return fail(std::move(closed).error());
  return true;
}

}  // namespace quorl
