#include "fs/atomic_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <system_error>

namespace quorl {

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target, size_t buffer_bytes) {
  const std::filesystem::path parent = target.parent_path();
  if (!target.filename().empty() && !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::os(ec.value()));
  }
  auto temp = create_temp_sibling(target);
  if (!temp) return fail(std::move(temp).error());
  return AtomicFileWriter(target, std::move(*temp), buffer_bytes);
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, TempSibling temp, size_t buffer_bytes)
    : target_(std::move(target)),
      temp_(std::move(temp.path)),
      handle_(std::move(temp.handle)),
      capacity_(buffer_bytes) {
  buffer_.reserve(capacity_);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      handle_(std::move(other.handle_)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      done_(other.done_) {
  other.done_ = true;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!done_) discard();
}

void AtomicFileWriter::discard() {
  done_ = true;
  handle_ = FileHandle();
  ::unlink(temp_.c_str());
}

Status AtomicFileWriter::flush() {
  if (buffer_.empty()) return {};
  Status st = write_all(handle_.get(), buffer_);
  buffer_.clear();
  return st;
}

Status AtomicFileWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  if (auto st = flush(); !st) return st;
  if (bytes.size() >= capacity_) return write_all(handle_.get(), bytes);
  buffer_.append(bytes);
  return {};
}

Status AtomicFileWriter::write_pieces(std::span<const std::string> pieces) {
  if (auto st = flush(); !st) return st;
  constexpr size_t MAX_IOV = 1024;
  iovec iov[MAX_IOV];
  size_t next = 0;  // the first piece not yet queued
  size_t count = 0;
  for (;;) {
    while (count < MAX_IOV && next < pieces.size()) {
      if (!pieces[next].empty()) iov[count++] = {const_cast<char*>(pieces[next].data()), pieces[next].size()};
      ++next;
    }
    if (count == 0) return {};
    ssize_t n = ::writev(handle_.get(), iov, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail("failed to write whole buffer");
    // Drop what was written, keeping a partly written piece's tail.
    size_t done = static_cast<size_t>(n), first = 0;
    while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
    std::copy(iov + first, iov + count, iov);
    count -= first;
  }
}

Status AtomicFileWriter::copy_from(int fd, uint64_t offset, uint64_t length) {
  if (auto st = flush(); !st) return st;
  return copy_file_bytes(fd, offset, handle_.get(), std::nullopt, length);
}

Status AtomicFileWriter::commit(Durability durability) {
  const bool durable = durability == Durability::power_cut;
  Status st = flush();
  if (st && durable) st = sync_file(handle_.get());
  if (st) st = handle_.close();
  if (st && ::rename(temp_.c_str(), target_.c_str()) != 0) st = fail(Error::last_os());
  if (!st) {
    discard();
    return st;
  }
  done_ = true;
  // The rename is in place; a failed directory flush is still reported, since
  // the caller asked for a replacement that survives a power cut.
  if (durable) return sync_directory(target_.parent_path().empty() ? "." : target_.parent_path());
  return {};
}

}  // namespace quorl
