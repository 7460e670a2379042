/*
 * Streams a q8 file into a temporary file and publishes it under its final name. create puts zero
 * bytes where the header will go, write_block appends payload behind them, finish overwrites the
 * zeros and closes the descriptor, and publish renames, so the calls must come in that order.
 * owns_temp_ records whether the temporary file is still this object's to remove; a move, a rename
 * or a discard clears it.
 */
#include "semantic_q8/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/state_files.h"

namespace quorl::semantic_q8 {
namespace {

// Start writeback after this many new bytes.
constexpr uint64_t WRITEBACK_STEP = 16u << 20;

}  // namespace

Q8FileWriter::Q8FileWriter(std::filesystem::path temp_path, FileHandle handle)
    : temp_path_(std::move(temp_path)), handle_(std::move(handle)) {
  writer_.emplace(handle_.get());
}

Q8FileWriter::Q8FileWriter(Q8FileWriter&& other) noexcept
    : temp_path_(std::move(other.temp_path_)),
      handle_(std::move(other.handle_)),
      checksum_(other.checksum_),
      payload_len_(other.payload_len_),
      written_back_(other.written_back_),
      owns_temp_(other.owns_temp_) {
  if (other.writer_) writer_.emplace(std::move(*other.writer_));
  other.writer_.reset();
  // Otherwise the moved-from object's destructor would unlink the file the new object is writing.
  other.owns_temp_ = false;
}

Q8FileWriter::~Q8FileWriter() { discard(); }

Result<Q8FileWriter> Q8FileWriter::create(std::filesystem::path temp_path) {
  // On failure no writer exists yet, so a file already at that name is not unlinked.
  auto handle = create_private_file(temp_path);
  if (!handle) return fail(std::move(handle).error());
  Q8FileWriter w(std::move(temp_path), std::move(*handle));
  // The header's place; its content is known only once the payload is.
  const std::array<uint8_t, Q8_HEADER_LEN> zero{};
  if (auto st = w.writer_->write(std::string_view(reinterpret_cast<const char*>(zero.data()), zero.size())); !st)
    return fail(std::move(st).error());
  return w;
}

Status Q8FileWriter::write_block(std::string_view bytes) {
  // Buffered bytes, at first the zero header, must reach the file before the direct write, or they
  // would land behind it.
  if (auto st = writer_->flush(); !st) return st;
  if (auto st = write_all(handle_.get(), bytes); !st) return st;
  payload_len_ += bytes.size();
  const uint64_t end = Q8_HEADER_LEN + payload_len_;
  if (end - written_back_ >= WRITEBACK_STEP) {
    // Advisory: a failure here only means the final sync does all the work.
    (void)::sync_file_range(handle_.get(), static_cast<off_t>(written_back_), static_cast<off_t>(end - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = end;
  }
  return {};
}

Status Q8FileWriter::finish(const std::array<uint8_t, Q8_HEADER_LEN>& header) {
  if (auto st = writer_->flush(); !st) return st;
  size_t done = 0;
  while (done < header.size()) {
    ssize_t n = ::pwrite(handle_.get(), header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  if (auto st = sync_file(handle_.get()); !st) return st;
  return handle_.close();
}

Status Q8FileWriter::publish(const std::filesystem::path& final_path) {
  if (auto st = rename_no_replace(temp_path_, final_path); !st) return st;
  // Cleared only after a successful rename, so a failed one still leaves the temporary file to
  // discard. A failed directory sync leaves the final file in place.
  owns_temp_ = false;
  return sync_directory(final_path.parent_path());
}

void Q8FileWriter::discard() {
  if (!owns_temp_) return;
  owns_temp_ = false;
  handle_ = FileHandle();
  ::unlink(temp_path_.c_str());
}

}  // namespace quorl::semantic_q8
