/*
 * Builds a file beside its target and puts it in place with one rename. Both factories make the
 * temporary sibling and pass it to the private constructor. Small writes gather in a buffer, while
 * large ones, piece lists and file copies flush that buffer first so that bytes land in call
 * order. The done_ flag tells the destructor whether a temporary file is still left for it to
 * remove.
 */
#include "fs/atomic_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <system_error>

#include "printable.h"

namespace quorl {

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target, size_t buffer_bytes) {
  const std::filesystem::path parent = target.parent_path();
  if (!target.filename().empty() && !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return fail(Error::os(ec.value())
                      .context("cannot create directory " + display_path(parent) + " for " + display_path(target)));
    }
  }
  auto temp = create_temp_sibling(target);
  if (!temp) return fail(std::move(temp).error());
  return AtomicFileWriter(FileHandle(), target, std::move(*temp), buffer_bytes);
}

Result<AtomicFileWriter> AtomicFileWriter::create_in(const DirHandle& dir, std::string_view name,
                                                     size_t buffer_bytes) {
  const std::filesystem::path target = dir.path / std::string(name);
  // The duplicate keeps the directory reachable for the rename and the removal even if the caller
  // closes `dir` first.
  const int fd = ::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(Error::last_os().context("cannot open directory " + display_path(dir.path)));
  FileHandle own(fd);
  auto temp = create_temp_sibling_in(dir, name);
  if (!temp) return fail(std::move(temp).error());
  return AtomicFileWriter(std::move(own), target, std::move(*temp), buffer_bytes);
}

// The relative names are worked out from members, not from the moved-from parameters, which relies
// on dir_, target_ and temp_ being declared before target_at_ and temp_at_. With a directory
// descriptor only the last names are kept, so a target /d/rows becomes rows, looked up in dir_.
AtomicFileWriter::AtomicFileWriter(FileHandle dir, std::filesystem::path target, TempSibling temp,
                                   size_t buffer_bytes)
    : dir_(std::move(dir)),
      target_(std::move(target)),
      temp_(std::move(temp.path)),
      target_at_(dir_ ? target_.filename() : target_),
      temp_at_(dir_ ? temp_.filename() : temp_),
      handle_(std::move(temp.handle)),
      capacity_(buffer_bytes) {
  buffer_.reserve(capacity_);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : dir_(std::move(other.dir_)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      target_at_(std::move(other.target_at_)),
      temp_at_(std::move(other.temp_at_)),
      handle_(std::move(other.handle_)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      done_(other.done_) {
  // Without this the emptied source would also run discard() in its destructor.
  other.done_ = true;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!done_) discard();
}

int AtomicFileWriter::at() const { return dir_ ? dir_.get() : AT_FDCWD; }

Status AtomicFileWriter::failed(Status status, std::string_view step) const {
  if (status) return status;
  return fail(std::move(status).error().context("cannot " + std::string(step) + " " + display_path(target_)));
}

void AtomicFileWriter::discard() {
  done_ = true;
  handle_ = FileHandle();
  ::unlinkat(at(), temp_at_.c_str(), 0);
}

Status AtomicFileWriter::flush() {
  if (buffer_.empty()) return {};
  Status st = write_all(handle_.get(), buffer_);
  buffer_.clear();
  return st;
}

// With a capacity of 8 and 5 bytes held, 3 more fit exactly and are only buffered; 4 more flush
// the 5 and are then buffered; 8 more flush the 5 and go straight to the file.
Status AtomicFileWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  if (auto st = flush(); !st) return failed(std::move(st), "write");
  if (bytes.size() >= capacity_) return failed(write_all(handle_.get(), bytes), "write");
  buffer_.append(bytes);
  return {};
}

Status AtomicFileWriter::write_pieces(std::span<const std::string> pieces) {
  if (auto st = flush(); !st) return failed(std::move(st), "write");
  constexpr size_t MAX_IOV = 1024;
  iovec iov[MAX_IOV];
  size_t next = 0;  // the first piece not yet queued
  size_t count = 0;
  for (;;) {
    while (count < MAX_IOV && next < pieces.size()) {
      // Empty pieces are skipped: a batch of nothing else would make writev give 0, which is taken
      // as a failure below. The const_cast only satisfies iovec's type, since writev reads the
      // memory.
      if (!pieces[next].empty()) iov[count++] = {const_cast<char*>(pieces[next].data()), pieces[next].size()};
      ++next;
    }
    if (count == 0) return {};
    ssize_t n = ::writev(handle_.get(), iov, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(fail(Error::last_os()), "write");
    }
    if (n == 0) return failed(fail("failed to write whole buffer"), "write");
    // Drop what was written, keeping a partly written piece's tail.
    size_t done = static_cast<size_t>(n), first = 0;
    while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    // With pieces of 4, 6 and 5 bytes and 7 written, the first is dropped, the second resumes at
    // its byte 3 with 3 left, and the two remaining entries move to the front before the queue is
    // topped up.
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
    std::copy(iov + first, iov + count, iov);
    count -= first;
  }
}

Status AtomicFileWriter::copy_from(int fd, uint64_t offset, uint64_t length) {
  if (auto st = flush(); !st) return failed(std::move(st), "write");
  return failed(copy_file_bytes(fd, offset, handle_.get(), std::nullopt, length), "copy into");
}

Status AtomicFileWriter::commit(Durability durability) {
  const bool durable = durability == Durability::power_cut;
  Status st = failed(flush(), "write");
  // The sync has to come before the rename, or a power cut could leave the target's name on a file
  // whose data never reached the disk.
  if (st && durable) st = failed(sync_file(handle_.get()), "sync");
  // A write the kernel held back can still fail here (a full disk on some
  // file systems), so the close counts as part of writing.
  if (st) st = failed(handle_.close(), "write");
  if (st && ::renameat(at(), temp_at_.c_str(), at(), target_at_.c_str()) != 0) {
    st = fail(Error::last_os().context("cannot rename " + display_path(temp_) + " to " + display_path(target_)));
  }
  if (!st) {
    discard();
    return st;
  }
  done_ = true;
  // The rename is in place; a failed directory flush is still reported, since
  // the caller asked for a replacement that survives a power cut.
  if (!durable) return {};
  if (dir_) {
    if (auto synced = sync_file(dir_.get()); !synced) {
      return fail(std::move(synced).error().context("cannot sync directory " + display_path(target_.parent_path())));
    }
    return {};
  }
  return sync_directory(target_.parent_path());
}

}  // namespace quorl
