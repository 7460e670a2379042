#include "fs/atomic_writer.h"

#include <unistd.h>

#include <cstdio>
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

Status AtomicFileWriter::commit() {
  Status st = flush();
  if (st) st = handle_.close();
  if (st && ::rename(temp_.c_str(), target_.c_str()) != 0) st = fail(Error::last_os());
  if (!st) {
    discard();
    return st;
  }
  done_ = true;
  return {};
}

}  // namespace quorl
