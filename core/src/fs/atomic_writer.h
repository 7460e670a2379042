#pragma once
// A file of the data directory written in pieces and published in one step:
// the bytes go through a buffer into a fresh temporary sibling (created
// exclusively, never through a link, mode 0600: row files hold whole
// conversations), which a commit renames over the target. Readers see the old
// file or the complete new one, never a part. A writer dropped without a
// successful commit removes its temporary file. Nothing is synced to disk.
//
// Every error names the file and the step that failed, "cannot write
// {target}: No space left on device (os error 28)" say, and keeps the
// system error's kind and number.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "fs/dir_handle.h"
#include "fs/state_files.h"

namespace quorl {

class AtomicFileWriter {
 public:
  // Creates the target's missing parent directories, then the temporary
  // sibling "{name}.tmp.{pid}.{nanos}".
  static Result<AtomicFileWriter> create(const std::filesystem::path& target, size_t buffer_bytes);
  // The same for the file `name` in the open directory `dir`: the temporary
  // file, the rename and the removal on failure go through the directory's
  // descriptor (duplicated), never through its path.
  static Result<AtomicFileWriter> create_in(const DirHandle& dir, std::string_view name, size_t buffer_bytes);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // Appends bytes; a piece larger than the buffer bypasses it. After an error
  // the writer is only good for dropping.
  Status write(std::string_view bytes);
  // Appends the pieces in order, handing them to the system directly (one
  // gathered write per up to 1024 pieces) instead of copying them into the
  // buffer: for callers that already hold their output in pieces.
  Status write_pieces(std::span<const std::string> pieces);
  // Appends `length` bytes of the open file `fd` from `offset` (its own offset
  // does not move), copied file to file without passing through memory where
  // the kernel can.
  Status copy_from(int fd, uint64_t offset, uint64_t length);
  // Flushes, closes and renames over the target. On failure the temporary
  // file is removed and the target is untouched. `power_cut` also syncs the
  // file before the rename and the directory after it.
  enum class Durability { process_crash, power_cut };
  Status commit(Durability durability = Durability::process_crash);

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  AtomicFileWriter(FileHandle dir, std::filesystem::path target, TempSibling temp, size_t buffer_bytes);
  Status flush();
  void discard();
  // The directory the names below are relative to: the descriptor, or the
  // working directory when the writer was made from a path.
  int at() const;
  // `status` with "cannot {step} {target}" in front of its error.
  Status failed(Status status, std::string_view step) const;

  FileHandle dir_;
  std::filesystem::path target_;  // as the caller named it
  std::filesystem::path temp_;    // beside it
  std::filesystem::path target_at_, temp_at_;  // the same relative to at()
  FileHandle handle_;
  std::string buffer_;
  size_t capacity_ = 0;
  bool done_ = false;  // committed or discarded
};

}  // namespace quorl
