#pragma once
// Writing one q8 file: a new private temporary file (O_EXCL, O_NOFOLLOW,
// mode 0600) whose payload is streamed behind 64 reserved header bytes while
// its FNV-1a 64 checksum is folded in; the header goes in last, the file is
// synced, and only then renamed to its final name, which is never replaced,
// with the directory synced after it. A writer that is dropped before its
// rename removes its temporary file, so no failure leaves one behind.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "digest.h"
#include "error.h"
#include "fs/file_identity.h"
#include "semantic_q8/arena.h"
#include "semantic_q8/artifact.h"

namespace quorl::semantic_q8 {

class Q8FileWriter {
 public:
  static Result<Q8FileWriter> create(std::filesystem::path temp_path);
  Q8FileWriter(Q8FileWriter&&) noexcept;
  Q8FileWriter& operator=(Q8FileWriter&&) = delete;
  ~Q8FileWriter();

  // Appends payload bytes through the 1 MiB buffer and folds them into the
  // checksum.
  Status write(std::string_view bytes) {
    checksum_.update(bytes);
    payload_len_ += bytes.size();
    return writer_->write(bytes);
  }
  // Appends a large block directly, its checksum folded by the caller with
  // `fold`, and starts writing back to storage what has accumulated, so
  // that the final sync has little left to wait for.
  Status write_block(std::string_view bytes);
  void fold(uint64_t checksum) { checksum_.state = checksum; }
  uint64_t checksum() const { return checksum_.finish(); }
  // Payload bytes written so far; payload byte i lies at file offset 64 + i.
  uint64_t payload_len() const { return payload_len_; }
  int fd() const { return handle_.get(); }

  // Flushes the payload, writes the header at offset 0 and syncs the file.
  Status finish(const std::array<uint8_t, Q8_HEADER_LEN>& header);
  // Renames the finished file to `final_path` (never over an existing
  // file) and syncs the directory. The writer no longer owns a temporary
  // file once the rename happened.
  Status publish(const std::filesystem::path& final_path);
  // Removes the temporary file now.
  void discard();

  const std::filesystem::path& temp_path() const { return temp_path_; }

 private:
  Q8FileWriter(std::filesystem::path temp_path, FileHandle handle);

  std::filesystem::path temp_path_;
  FileHandle handle_;
  std::optional<BufferedFdWriter> writer_;
  Fnv1a64 checksum_;
  uint64_t payload_len_ = 0;
  uint64_t written_back_ = 0;  // file bytes handed to writeback
  bool owns_temp_ = true;
};

}  // namespace quorl::semantic_q8
