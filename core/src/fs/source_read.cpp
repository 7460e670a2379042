#include "fs/source_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "fs/source_seam.h"

namespace quorl {

namespace {

Error invalid_data(std::string message) { return Error(ErrorKind::invalid_data, std::move(message)); }

Error not_plain_regular() { return Error(ErrorKind::invalid_input, "source is not a plain regular file"); }
Error changed_while_opening() { return invalid_data("source changed while opening"); }
Error changed_while_reading() { return invalid_data("source changed while reading"); }
Error exceeds(uint64_t limit) { return invalid_data("source exceeds " + std::to_string(limit) + " bytes"); }
Error fill_failed() { return Error(ErrorKind::unexpected_eof, "failed to fill whole buffer"); }

Error too_large() { return Error(ErrorKind::out_of_memory, "source is too large to hold in memory"); }
Error no_memory_for_gzip() { return Error(ErrorKind::out_of_memory, "insufficient memory for gzip decoding"); }

// One buffer of exactly `n` bytes filled from `fd`; `count` receives how many
// bytes the file gave before its end. The buffer is never zero-filled first.
Result<std::string> read_into_buffer(int fd, uint64_t n, size_t& count) {
  if (n > std::numeric_limits<size_t>::max()) return fail(too_large());
  std::string buf;
  Status status;
  try {
    buf.resize_and_overwrite(static_cast<size_t>(n), [&](char* p, size_t len) -> size_t {
      // libstdc++ 12 hands over the new capacity, which may exceed `n`.
      auto got = read_up_to(fd, p, std::min(len, static_cast<size_t>(n)));
      if (!got) {
        status = fail(std::move(got).error());
        return 0;
      }
      return *got;
    });
  } catch (const std::bad_alloc&) {
    return fail(too_large());
  } catch (const std::length_error&) {
    return fail(too_large());
  }
  if (!status) return fail(std::move(status).error());
  count = buf.size();
  return buf;
}

// `error`, a failure because the file moved, with the type of what stood at
// the path told to a caller that asked (`found`).
Error moved(uint32_t* found, mode_t type, Error error) {
  if (found) *found = type & S_IFMT;
  return error;
}

Result<FileHandle> open_found(const std::filesystem::path& path, OpenAccess access, uint32_t* found) {
  const int mode = access == OpenAccess::read_write ? O_RDWR : O_RDONLY;
  int fd;
  do {
    fd = ::open(path.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A link or a socket swapped in since the caller's lstat makes the open
    // fail (O_NOFOLLOW, ENXIO): that is the race, not a fault of the system.
    const int err = errno;
    if (err == ELOOP || err == ENXIO)
      return fail(moved(found, err == ELOOP ? S_IFLNK : S_IFSOCK, changed_while_opening()));
    return fail(Error::os(err));
  }
  return FileHandle(fd);
}

Result<std::string> read_exact(int fd, uint64_t n) {
  size_t count = 0;
  auto buf = read_into_buffer(fd, n, count);
  if (buf && count != n) return fail(fill_failed());
  return buf;
}

struct Inflater {
  z_stream zs{};
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&zs);
  }
};

Error zlib_error(const z_stream& zs, int code) {
  if (code == Z_MEM_ERROR) return Error(ErrorKind::out_of_memory, "insufficient memory for gzip decoding");
  std::string message = zs.msg ? zs.msg : "corrupt gzip stream";
  return invalid_data(std::move(message));
}

}  // namespace

bool ReadBuffer::reserve(size_t n, size_t keep) {
  if (n <= capacity_) return true;
  // Half as much again as before, so a buffer kept from file to file or
  // filled by a decompressor grows a few times rather than at every step.
  constexpr size_t GRAIN = 65'536;
  size_t want = std::max(n, capacity_ + capacity_ / 2);
  if (want <= std::numeric_limits<size_t>::max() - GRAIN) want = (want + GRAIN - 1) / GRAIN * GRAIN;
  std::unique_ptr<char[]> grown;
  try {
    grown = std::make_unique_for_overwrite<char[]>(want);
  } catch (const std::bad_alloc&) {
    if (want == n) return false;
    // Without the margin the exact size may still fit.
    try {
      grown = std::make_unique_for_overwrite<char[]>(n);
      want = n;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (keep > 0) std::memcpy(grown.get(), data_.get(), std::min(keep, capacity_));
  data_ = std::move(grown);
  capacity_ = want;
  return true;
}

Result<std::optional<std::string>> read_regular_source(const std::filesystem::path& path, uint64_t limit) {
  ReadBuffer buffer;
  auto got = read_regular_source(path, limit, buffer);
  if (!got) return fail(std::move(got).error());
  if (!*got) return std::nullopt;
  return std::optional<std::string>(std::in_place, buffer.data(), static_cast<size_t>(**got));
}

Result<std::optional<uint64_t>> read_regular_source(const std::filesystem::path& path, uint64_t limit,
                                                    ReadBuffer& buffer, uint32_t* found) {
  auto seen = lstat_metadata(path);
  if (!seen) {
    if (seen.error().kind() == ErrorKind::not_found) return std::nullopt;
    return fail(std::move(seen).error());
  }
  if (!seen->is_regular()) return fail(moved(found, seen->mode, not_plain_regular()));
  move_source_before_open(path);
  auto fd = open_found(path, OpenAccess::read, found);
  settle_source_after_open(path);
  if (!fd) return fail(std::move(fd).error());
  auto opened = handle_metadata(fd->get());
  if (!opened) return fail(std::move(opened).error());
  if (!opened->is_regular() || opened->device != seen->device || opened->inode != seen->inode) {
    return fail(moved(found, opened->mode, changed_while_opening()));
  }
  // The limit is compared with the size at the open, before any byte is read.
  const uint64_t size = opened->size;
  if (size > limit) return fail(exceeds(limit));
  if (size > std::numeric_limits<size_t>::max() || !buffer.reserve(static_cast<size_t>(size))) {
    return fail(too_large());
  }
  auto count = read_up_to(fd->get(), buffer.data(), static_cast<size_t>(size));
  if (!count) return fail(std::move(count).error());
  if (*count < size) return fail(moved(found, S_IFREG, invalid_data("source shrank while reading")));
  if (auto same = check_source_unchanged(path, fd->get(), size); !same) {
    if (same.error().kind() == ErrorKind::invalid_data) return fail(moved(found, S_IFREG, std::move(same).error()));
    return fail(std::move(same).error());
  }
  return std::optional<uint64_t>(size);
}

Status check_source_unchanged(const std::filesystem::path& path, int fd, uint64_t bytes_read) {
  auto handle = handle_metadata(fd);
  if (!handle) return fail(std::move(handle).error());
  auto now = lstat_metadata(path);
  if (!now) return fail(std::move(now).error());
  // Appended bytes are simply not part of the result; anything else is a race.
  if (handle->is_regular() && now->is_regular() && handle->size >= bytes_read && handle->device == now->device &&
      handle->inode == now->inode) {
    return {};
  }
  return fail(changed_while_reading());
}

Result<std::string> decompress_gzip(std::string_view compressed, uint64_t limit) {
  ReadBuffer out;
  auto produced = decompress_gzip(compressed, limit, out);
  if (!produced) return fail(std::move(produced).error());
  return std::string(out.data(), static_cast<size_t>(*produced));
}

Result<uint64_t> decompress_gzip(std::string_view compressed, uint64_t limit, ReadBuffer& out) {
  Inflater inf;
  // 16 + MAX_WBITS: gzip framing only, with its CRC and length trailer checked.
  int rc = inflateInit2(&inf.zs, 16 + MAX_WBITS);
  if (rc != Z_OK) return fail(zlib_error(inf.zs, rc));
  inf.open = true;

  // The output may reach limit + 1 bytes: one byte more than allowed is enough
  // to know the stream is too large without inflating the rest.
  const uint64_t cap = std::min<uint64_t>(limit == UINT64_MAX ? limit : limit + 1, SIZE_MAX);
  const uint64_t first = std::min<uint64_t>(cap, std::max<uint64_t>(65'536, uint64_t{compressed.size()} * 4));
  if (!out.reserve(static_cast<size_t>(first))) return fail(no_memory_for_gzip());
  // Never more room than the cap, however large the buffer already is.
  size_t room_end = static_cast<size_t>(std::min<uint64_t>(cap, out.capacity()));
  size_t produced = 0;

  const auto* next = reinterpret_cast<const Bytef*>(compressed.data());
  size_t remaining = compressed.size();
  for (;;) {
    if (produced == room_end) {
      if (produced >= cap) break;
      const uint64_t grown = std::min<uint64_t>(cap, uint64_t{room_end} * 2);
      if (!out.reserve(static_cast<size_t>(grown), produced)) return fail(no_memory_for_gzip());
      room_end = static_cast<size_t>(std::min<uint64_t>(cap, out.capacity()));
    }
    if (inf.zs.avail_in == 0 && remaining > 0) {
      inf.zs.next_in = const_cast<Bytef*>(next);
      inf.zs.avail_in = static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
      next += inf.zs.avail_in;
      remaining -= inf.zs.avail_in;
    }
    size_t room = std::min<size_t>(room_end - produced, UINT_MAX);
    inf.zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    inf.zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&inf.zs, Z_NO_FLUSH);
    produced += room - inf.zs.avail_out;
    if (rc == Z_STREAM_END) {
      // A file of several gzip members holds their contents one after another.
      if (inf.zs.avail_in == 0 && remaining == 0) break;
      if (inflateReset(&inf.zs) != Z_OK) return fail(zlib_error(inf.zs, Z_STREAM_ERROR));
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && inf.zs.avail_out == 0) continue;
    if (rc == Z_BUF_ERROR) return fail(Error(ErrorKind::unexpected_eof, "gzip stream ends early"));
    return fail(zlib_error(inf.zs, rc));
  }
  if (produced > limit) {
    return fail(invalid_data("decompressed source exceeds " + std::to_string(limit) + " bytes"));
  }
  return uint64_t{produced};
}

Result<FileHandle> open_no_follow(const std::filesystem::path& path, OpenAccess access) {
  return open_found(path, access, nullptr);
}

namespace {

// Reads until `n` bytes, the end of the file or an error; `offset`, when
// given, is where to read, the descriptor's own offset left as it is.
Result<size_t> read_loop(int fd, std::optional<uint64_t> offset, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const size_t want = std::min<size_t>(n - got, SSIZE_MAX);
    const ssize_t r = offset ? ::pread(fd, buf + got, want, static_cast<off_t>(*offset + got))
                             : ::read(fd, buf + got, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Result<size_t> read_up_to(int fd, char* buf, size_t n) { return read_loop(fd, std::nullopt, buf, n); }

Result<size_t> read_up_to_at(int fd, uint64_t offset, char* buf, size_t n) { return read_loop(fd, offset, buf, n); }

Status read_exact_at(int fd, uint64_t offset, std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, std::min<size_t>(out.size() - done, SSIZE_MAX),
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail(fill_failed());
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<CheckedFile> open_regular_checked(const std::filesystem::path& path, const FileMetadata& expected,
                                         uint32_t* found) {
  if (!expected.is_regular()) return fail(not_plain_regular());
  move_source_before_open(path);
  auto fd = open_found(path, OpenAccess::read, found);
  settle_source_after_open(path);
  if (!fd) return fail(std::move(fd).error());
  auto handle = handle_metadata(fd->get());
  if (!handle) return fail(std::move(handle).error());
  auto now = lstat_metadata(path);
  if (!now) return fail(std::move(now).error());
  if (!handle->is_regular() || !same_identity(*handle, expected) || !same_identity(*now, expected)) {
    return fail(moved(found, handle->mode, changed_while_opening()));
  }
  return CheckedFile{std::move(*fd), *handle};
}

Status recheck_regular_identity(const std::filesystem::path& path, int fd, const FileMetadata& expected) {
  auto handle = handle_metadata(fd);
  if (!handle) return fail(std::move(handle).error());
  auto now = lstat_metadata(path);
  if (!now) return fail(std::move(now).error());
  if (!same_identity(*handle, expected) || !same_identity(*now, expected)) return fail(changed_while_reading());
  return {};
}

namespace {

// What both whole-content reads check once the content was read: the file
// ended at its expected size and kept its identity, and its time is valid.
// `count` is how many bytes the content held.
Status finish_bounded_read(const std::filesystem::path& path, int fd, const FileMetadata& expected,
                           const FileTime& modified, size_t count) {
  if (count == expected.size) {
    // One byte past the expected size tells a file that grew meanwhile.
    char extra;
    auto more = read_up_to(fd, &extra, 1);
    if (!more) return fail(std::move(more).error());
    count += *more;
  }
  if (count != expected.size) return fail(invalid_data("source length changed while reading"));
  if (auto same = recheck_regular_identity(path, fd, expected); !same) return same;
  if (!modified.valid()) return fail(invalid_data("invalid timestamp"));
  return {};
}

}  // namespace

Result<BoundedRead> read_source_bounded(const std::filesystem::path& path, uint64_t limit,
                                        const FileMetadata& expected) {
  // Both refusals come before anything is opened; a link or directory is
  // named as what it is rather than by the size of its metadata.
  if (!expected.is_regular()) return fail(not_plain_regular());
  if (expected.size > limit) return fail(exceeds(limit));
  auto file = open_regular_checked(path, expected);
  if (!file) return fail(std::move(file).error());
  // The open proved the handle has the expected identity, so its metadata is
  // the handle's own: no second stat is needed for the modification time.
  const FileTime modified = file->metadata.modified;
  const int fd = file->handle.get();
  size_t count = 0;
  auto bytes = read_into_buffer(fd, expected.size, count);
  if (!bytes) return fail(std::move(bytes).error());
  if (auto st = finish_bounded_read(path, fd, expected, modified, count); !st) return fail(std::move(st).error());
  return BoundedRead{std::move(*bytes), expected.size, modified};
}

Result<bool> source_holds_bytes(const std::filesystem::path& path, const FileMetadata& expected,
                                std::string_view bytes) {
  if (!expected.is_regular()) return fail(not_plain_regular());
  if (expected.size != bytes.size()) return false;
  auto file = open_regular_checked(path, expected);
  if (!file) return fail(std::move(file).error());
  const FileTime modified = file->metadata.modified;
  const int fd = file->handle.get();
  constexpr size_t CHUNK = size_t{1} << 18;
  const auto chunk = std::make_unique_for_overwrite<char[]>(CHUNK);
  size_t count = 0;
  bool same = true;
  // Read to the end even past a difference: a file that changes meanwhile
  // fails as the whole read fails.
  while (count < bytes.size()) {
    auto got = read_up_to(fd, chunk.get(), std::min(CHUNK, bytes.size() - count));
    if (!got) return fail(std::move(got).error());
    if (*got == 0) break;
    same = same && std::memcmp(chunk.get(), bytes.data() + count, *got) == 0;
    count += *got;
  }
  if (auto st = finish_bounded_read(path, fd, expected, modified, count); !st) return fail(std::move(st).error());
  return same;
}

Result<std::optional<FileEdges>> read_plain_file_checked(const std::filesystem::path& path, uint64_t edge) {
  auto expected = lstat_metadata(path);
  if (!expected) {
    if (expected.error().kind() == ErrorKind::not_found) return std::nullopt;
    return fail(std::move(expected).error());
  }
  auto file = open_regular_checked(path, *expected);
  if (!file) return fail(std::move(file).error());
  const FileMetadata& meta = file->metadata;
  const int fd = file->handle.get();

  FileEdges edges;
  edges.len = meta.size;
  edges.modified = meta.modified;
  edges.change_token = metadata_change_token(meta);
  auto head = read_exact(fd, std::min(edge, meta.size));
  if (!head) return fail(std::move(head).error());
  edges.head = std::move(*head);
  if (meta.size > edge && edge != 0) {
    if (::lseek(fd, -static_cast<off_t>(edge), SEEK_END) < 0) return fail(Error::last_os());
    auto tail = read_exact(fd, edge);
    if (!tail) return fail(std::move(tail).error());
    edges.tail = std::move(*tail);
  }
  if (auto same = recheck_regular_identity(path, fd, *expected); !same) return fail(std::move(same).error());
  if (!meta.modified.valid()) return fail(invalid_data("invalid timestamp"));
  return std::optional<FileEdges>(std::move(edges));
}

bool same_source_metadata(const FileMetadata& a, const FileMetadata& b) {
  bool same_modified = a.modified.valid() && b.modified.valid() ? a.modified == b.modified
                                                                 : !a.modified.valid() && !b.modified.valid();
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_modified && a.changed == b.changed;
}

}  // namespace quorl
