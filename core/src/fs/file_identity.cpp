/*
 * Brings stat and statx results into one FileMetadata form, so that what a path shows can be
 * compared with what an open descriptor shows. regular_file_reader_identity joins the pieces: it
 * takes the path's lstat, opens the file against it, converts the open handle's times, and has
 * path and handle checked once more before it answers. FileHandle owns a descriptor and gives it
 * up on a move or a close.
 */
#include "fs/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "fs/source_read.h"

namespace quorl {

namespace {

FileMetadata from_stat(const struct stat& st) {
  FileMetadata m;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.mode = st.st_mode;
  m.size = static_cast<uint64_t>(st.st_size);
  m.modified = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  m.changed = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  return m;
}

}  // namespace

bool FileMetadata::is_regular() const { return S_ISREG(mode); }

Result<FileMetadata> lstat_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
  return from_stat(st);
}

Result<FileMetadata> lstat_metadata_at(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  return from_stat(st);
}

Result<FileMetadata> handle_metadata(int fd) {
  struct statx stx;
  // A statx that succeeds may still leave fields unfilled, so its answer counts only when the
  // returned mask holds all of these bits.
  constexpr unsigned NEEDED = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  // Kernels or sandboxes without statx answer with an error; fstat serves then.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, NEEDED, &stx) == 0 &&
      (stx.stx_mask & NEEDED) == NEEDED) {
    FileMetadata m;
    // statx reports the device in two halves; joined, they equal the st_dev that lstat gives,
    // without which same_identity would tell a path from its own open handle.
    m.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    m.inode = stx.stx_ino;
    m.mode = stx.stx_mode;
    m.size = stx.stx_size;
    m.modified = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    m.changed = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
    return m;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  return from_stat(st);
}

bool same_identity(const FileMetadata& a, const FileMetadata& b) {
  // The mode is not compared, but a chmod still shows, because it moves the status-change time.
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileHandle::close() {
  int fd = fd_;
  // Cleared before the close, so that the destructor cannot close the same number again after it
  // has been given to another file.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::last_os());
  return {};
}

uint64_t metadata_change_value(FileTime changed) {
  // 1 s and 5 ns give 131072 ^ 5 = 131077.
  return std::rotl(static_cast<uint64_t>(changed.sec), 17) ^ static_cast<uint64_t>(changed.nsec);
}

ChangeToken metadata_change_token(const FileMetadata& metadata) {
  return ChangeToken::from_metadata(metadata_change_value(metadata.changed));
}

std::optional<uint64_t> epoch_nanos(FileTime t) {
  // The product can exceed 64 bits, so the range is judged in 128. 2 s and 5 ns give 2000000005;
  // -1 s and 999999999 ns give -1, hence nothing.
  __int128 ns = static_cast<__int128>(t.sec) * 1'000'000'000 + t.nsec;
  if (ns < 0 || ns > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(ns);
}

Result<std::optional<RegularFileReaderIdentity>> regular_file_reader_identity(const std::filesystem::path& path) {
  auto expected = lstat_metadata(path);
  if (!expected) {
    // Only a path missing at this first lstat counts as absent; a later failure of the open or
    // re-check is an error.
    if (expected.error().kind() == ErrorKind::not_found) return std::nullopt;
    return fail(std::move(expected).error());
  }
  auto file = open_regular_checked(path, *expected);
  if (!file) return fail(std::move(file).error());
  // The handle's own metadata, read by the checked open.
  const FileMetadata* meta = &file->metadata;
  auto modified_ns = epoch_nanos(meta->modified);
  auto changed_ns = epoch_nanos(meta->changed);
  if (!modified_ns || !changed_ns) return fail(Error(ErrorKind::invalid_data, "file timestamp is outside proof range"));
  if (auto same = recheck_regular_identity(path, file->handle.get(), *expected); !same) {
    return fail(std::move(same).error());
  }
  return RegularFileReaderIdentity{meta->size, *modified_ns, *changed_ns, meta->device, meta->inode};
}

}  // namespace quorl
