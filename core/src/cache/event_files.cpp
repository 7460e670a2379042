/*
 * Opens files by path and ties what is read to one unchanged regular file. Each open checks the
 * name first and the descriptor afterwards, and the identity compared by later steps comes from
 * the descriptor. A full read takes five opens: two for the expected identity, one for the bytes
 * and two to confirm that the path still leads to the same file.
 */
#include "cache/event_files.h"

#include "fs/source_read.h"
#include "printable.h"

namespace quorl {

namespace {

// Nanoseconds since the epoch in a range wide enough for any kernel time.
__int128 wide_nanos(const FileTime& t) { return static_cast<__int128>(t.sec) * 1'000'000'000 + t.nsec; }

}  // namespace

Result<FileHandle> open_event_path(const std::filesystem::path& path) {
  auto seen = lstat_metadata(path);
  if (!seen) return fail(std::move(seen).error());
  if (!seen->is_regular()) return fail("event path is not a regular file: " + display_path(path));
  auto handle = open_no_follow(path);
  if (!handle) return fail(std::move(handle).error());
  // The lstat result describes the name, which can be swapped before the open. The descriptor
  // stays with the file it opened, so its type is the one that counts.
  auto opened = handle_metadata(handle->get());
  if (!opened) return fail(std::move(opened).error());
  if (!opened->is_regular()) return fail("event path changed into a link: " + display_path(path));
  return std::move(*handle);
}

Result<FileIdentitySeal> event_fd_identity(int fd) {
  auto meta = handle_metadata(fd);
  if (!meta) return fail(std::move(meta).error());
  const __int128 modified = wide_nanos(meta->modified);
  const __int128 changed = wide_nanos(meta->changed);
  // Seconds -1 with 999999999 nanoseconds gives -1 and is refused; the cast below would turn it
  // into a huge unsigned time.
  if (modified < 0 || changed < 0) return fail("event path predates the system epoch");
  constexpr __int128 MAX = static_cast<__int128>(UINT64_MAX);
  // The last time that fits is 18446744073 seconds and 709551615 nanoseconds, exactly 2^64 - 1;
  // one nanosecond more is refused.
  if (modified > MAX || changed > MAX) return fail("out of range integral type conversion attempted");
  return FileIdentitySeal{meta->device, meta->inode, meta->size, static_cast<uint64_t>(modified),
                          static_cast<uint64_t>(changed)};
}

Result<FileIdentitySeal> event_path_identity(const std::filesystem::path& path) {
  auto first = open_event_path(path);
  if (!first) return fail(std::move(first).error());
  auto first_id = event_fd_identity(first->get());
  if (!first_id) return fail(std::move(first_id).error());
  // The second open while the first is still held: a file swapped between the
  // two shows a different inode or times.
  auto second = open_event_path(path);
  if (!second) return fail(std::move(second).error());
  auto second_id = event_fd_identity(second->get());
  if (!second_id) return fail(std::move(second_id).error());
  // Both handles are still open here, so the first file's inode number cannot have been reused by
  // a replacement.
  if (*first_id != *second_id) return fail("event path changed while reading its identity: " + display_path(path));
  return *first_id;
}

Result<std::string> read_event_path(const std::filesystem::path& path) {
  auto expected = event_path_identity(path);
  if (!expected) return fail(std::move(expected).error());
  auto file = open_event_path(path);
  if (!file) return fail(std::move(file).error());
  auto opened = event_fd_identity(file->get());
  if (!opened) return fail(std::move(opened).error());
  if (*opened != *expected) return fail("event path changed before reading");

  std::string bytes;
  bytes.resize(expected->size);
  // With an expected size of 10, a file cut to 7 bytes gives 7 here, and one grown to 12 gives 10
  // here and 1 from the extra read; both are refused below.
  auto got = read_up_to(file->get(), bytes.data(), bytes.size());
  if (!got) return fail(std::move(got).error());
  bytes.resize(*got);
  // Anything past the expected size means the file grew: read one more byte
  // to tell, the identity checks below then refuse it.
  char extra;
  auto more = read_up_to(file->get(), &extra, 1);
  if (!more) return fail(std::move(more).error());

  auto after = event_fd_identity(file->get());
  if (!after) return fail(std::move(after).error());
  if (*after != *expected || *more != 0 || *got != expected->size) return fail("event path changed while reading");
  // After a rename over the path the descriptor still shows the old file, so a fresh open by name
  // is needed to notice the replacement.
  auto again = event_path_identity(path);
  if (!again) return fail(std::move(again).error());
  if (*again != *expected) return fail("event path changed while reading");
  return bytes;
}

}  // namespace quorl
