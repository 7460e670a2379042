#include "ingest_cache/guarded_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorl::ingest_cache {

namespace {

constexpr const char* NOT_REGULAR = "ingest cache path is not a regular file";
constexpr const char* CHANGED_OPENING = "ingest cache path changed while opening";
constexpr const char* JOURNAL_CHANGED_OPENING = "ingest cache journal changed while opening";
constexpr const char* CHANGED_READING = "ingest cache path changed while reading";
constexpr const char* CHANGED_PROBING = "ingest cache path changed while probing";

FileMeta meta_from(const struct stat& st) {
  return FileMeta{
      .device = static_cast<uint64_t>(st.st_dev),
      .inode = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<uint64_t>(st.st_size),
      .modified_sec = static_cast<int64_t>(st.st_mtim.tv_sec),
      .modified_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec),
      .mode = st.st_mode,
  };
}

Result<OpenedRegular> open_checked(const std::filesystem::path& path, int flags, const char* changed) {
  auto before = regular_metadata(path);
  if (!before) return std::unexpected(before.error());
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The path was a regular file a moment ago; a link or a special file now
    // means it was swapped.
    if (errno == ELOOP || errno == ENXIO) return fail(Error(ErrorKind::invalid_data, changed));
    return fail(Error::last_os());
  }
  OpenFile file(fd);
  auto opened = file.metadata();
  if (!opened) return std::unexpected(opened.error());
  auto after = regular_metadata(path);
  if (!after) {
    if (after.error().kind() == ErrorKind::not_found || after.error().kind() == ErrorKind::invalid_input)
      return fail(Error(ErrorKind::invalid_data, changed));
    return std::unexpected(after.error());
  }
  if (!opened->is_regular() || !same_file(*before, *after) || !same_file(*opened, *after))
    return fail(Error(ErrorKind::invalid_data, changed));
  return OpenedRegular{std::move(file), *after};
}

}  // namespace

bool FileMeta::is_regular() const { return S_ISREG(mode); }
bool FileMeta::is_link() const { return S_ISLNK(mode); }

bool same_file(const FileMeta& a, const FileMeta& b) { return a.device == b.device && a.inode == b.inode; }

bool same_snapshot(const FileMeta& a, const FileMeta& b) {
  return same_file(a, b) && a.size == b.size && a.modified_sec == b.modified_sec &&
         a.modified_nsec == b.modified_nsec;
}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileMeta> OpenFile::metadata() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(Error::last_os());
  return meta_from(st);
}

Status OpenFile::read_to_end(std::string& out, uint64_t limit) const {
  // Fill the room the caller reserved first; only past it (a file that grew,
  // or no reservation) read through a small buffer, so that a correctly sized
  // buffer is never reallocated just to find the end of the file.
  constexpr size_t CHUNK = size_t{1} << 20;
  constexpr size_t SPILL = size_t{64} << 10;
  uint64_t got = 0;
  char spill[SPILL];
  while (got < limit) {
    const size_t room = out.capacity() - out.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(std::min(room ? room : SPILL, CHUNK), limit - got));
    ssize_t n;
    if (room) {
      const size_t at = out.size();
      out.resize(at + want);
      n = ::read(fd_, out.data() + at, want);
      out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
    } else {
      n = ::read(fd_, spill, want);
      if (n > 0) out.append(spill, static_cast<size_t>(n));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return {};
}

Status OpenFile::read_exact_at(uint64_t offset, std::string& out) const {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail(Error(ErrorKind::unexpected_eof, "failed to fill whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<FileMeta> regular_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
  FileMeta m = meta_from(st);
  if (!m.is_regular()) return fail(Error(ErrorKind::invalid_input, NOT_REGULAR));
  return m;
}

Result<OpenedRegular> open_regular_read(const std::filesystem::path& path) {
  return open_checked(path, O_RDONLY, CHANGED_OPENING);
}

Result<OpenedRegular> open_regular_journal(const std::filesystem::path& path) {
  return open_checked(path, O_RDWR, JOURNAL_CHANGED_OPENING);
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path) {
  auto opened = open_regular_read(path);
  if (!opened) {
    if (opened.error().kind() == ErrorKind::not_found) return std::optional<std::string>();
    return std::unexpected(opened.error());
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(opened->meta.size));
  if (auto st = opened->file.read_to_end(bytes); !st) return std::unexpected(st.error());
  auto now = regular_metadata(path);
  if (!now || !same_snapshot(opened->meta, *now) || bytes.size() != opened->meta.size)
    return fail(Error(ErrorKind::invalid_data, CHANGED_READING));
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_regular_prefix(const std::filesystem::path& path, uint64_t limit) {
  auto opened = open_regular_read(path);
  if (!opened) {
    if (opened.error().kind() == ErrorKind::not_found) return std::optional<std::string>();
    return std::unexpected(opened.error());
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::min(limit, opened->meta.size)));
  if (auto st = opened->file.read_to_end(bytes, limit); !st) return std::unexpected(st.error());
  auto now = regular_metadata(path);
  if (!now || !same_snapshot(opened->meta, *now)) return fail(Error(ErrorKind::invalid_data, CHANGED_PROBING));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace quorl::ingest_cache
