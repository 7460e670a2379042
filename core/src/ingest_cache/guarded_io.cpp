/*
 * Hands out a regular file's bytes only when they belong to a single state of that file. The path
 * is examined without following a link, opened, and examined again; that second result travels
 * with the handle as the baseline. The readers then fetch the bytes by a plain read, by parallel
 * slices or through a mapping, and examine the path one last time. If the last look differs from
 * the baseline, the bytes are dropped and an error is returned. A missing file is an empty
 * optional, not an error.
 */
#include "ingest_cache/guarded_io.h"

#include <sys/mman.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "fs/source_read.h"
#include "model.h"

namespace quorl::ingest_cache {

namespace {

constexpr const char* NOT_REGULAR = "ingest cache path is not a regular file";
constexpr const char* CHANGED_OPENING = "ingest cache path changed while opening";
constexpr const char* JOURNAL_CHANGED_OPENING = "ingest cache journal changed while opening";
constexpr const char* CHANGED_READING = "ingest cache path changed while reading";
constexpr const char* CHANGED_PROBING = "ingest cache path changed while probing";

// `changed` is the error text for a swapped path, so that the read and journal callers differ only
// in wording and access mode. A path that vanishes between the first look and the open still comes
// back as not_found, which the readers turn into "no file".
Result<OpenedRegular> open_checked(const std::filesystem::path& path, OpenAccess access, const char* changed) {
  auto before = regular_metadata(path);
  if (!before) return std::unexpected(before.error());
  auto fd = open_no_follow(path, access);
  if (!fd) {
    // The path was a regular file a moment ago; a link or a special file now
    // means it was swapped.
    if (fd.error().kind() == ErrorKind::invalid_data && fd.error().os_errno() == 0)
      return fail(Error(ErrorKind::invalid_data, changed));
    return std::unexpected(fd.error());
  }
  FileHandle file = std::move(*fd);
  auto opened = handle_metadata(file.get());
  if (!opened) return std::unexpected(opened.error());
  auto after = regular_metadata(path);
  if (!after) {
    // The open succeeded, so a path that is now missing or no longer regular was replaced
    // meanwhile. Passing not_found through here would make the readers report an absent file
    // instead of a change.
    if (after.error().kind() == ErrorKind::not_found || after.error().kind() == ErrorKind::invalid_input)
      return fail(Error(ErrorKind::invalid_data, changed));
    return std::unexpected(after.error());
  }
  // The path before, the handle and the path after must be one device and inode. Comparing the
  // handle as well catches a path swapped away for the open and swapped back afterwards.
  if (!opened->is_regular() || !same_file(*before, *after) || !same_file(*opened, *after))
    return fail(Error(ErrorKind::invalid_data, changed));
  // The later metadata is the baseline that same_snapshot compares against once the bytes are
  // read.
  return OpenedRegular{std::move(file), *after};
}

// The file's first `len` bytes read in slices on the worker pool straight into
// `out`, then one byte past them: `out` holds fewer than `len` bytes when the
// file ended first and one more when it grew, as read_to_end's result would.
Status read_slices(const FileHandle& file, uint64_t len, std::string& out) {
  const size_t n = static_cast<size_t>(len);
  // Rounds up: with slices of 4 MiB, a length of 9 MiB gives three, of 4, 4 and 1 MiB.
  const size_t slices = static_cast<size_t>((len + PARALLEL_READ_SLICE - 1) / PARALLEL_READ_SLICE);
  // One result per slice, so the workers write to separate elements and need no lock.
  std::vector<Result<size_t>> got(slices, size_t{0});
  Status status;
  // The extra byte is room for the probe past the end. The value the callback returns becomes the
  // string's length, so returning 0 on an error leaves `out` empty.
  out.resize_and_overwrite(n + 1, [&](char* data, size_t) -> size_t {
    tbb::parallel_for(size_t{0}, slices, [&](size_t i) {
      const size_t at = i * static_cast<size_t>(PARALLEL_READ_SLICE);
      got[i] = read_up_to_at(file.get(), at, data + at, std::min(n - at, static_cast<size_t>(PARALLEL_READ_SLICE)));
    });
    // The bytes up to the first slice that came back short: its read met the
    // end of the file, and nothing after it belongs to the same state.
    size_t total = 0;
    for (size_t i = 0; i < slices; ++i) {
      if (!got[i]) {
        status = std::unexpected(got[i].error());
        return 0;
      }
      total += *got[i];
      // The expected total after slice i is the end of that slice, capped at n. If the second of
      // three 4 MiB slices yields 3 MiB, the total is 7 instead of 8 MiB, and 7 MiB is returned
      // even if the third slice read something.
      if (total != std::min(n, (i + 1) * static_cast<size_t>(PARALLEL_READ_SLICE))) return total;
    }
    // A file that grew yields n + 1 bytes here, which the caller's length check then rejects.
    auto more = read_up_to_at(file.get(), len, data + n, 1);
    if (!more) {
      status = std::unexpected(more.error());
      return 0;
    }
    return n + *more;
  });
  return status;
}

}  // namespace

bool same_file(const FileMetadata& a, const FileMetadata& b) { return a.device == b.device && a.inode == b.inode; }

bool same_snapshot(const FileMetadata& a, const FileMetadata& b) {
  // If either time is valid the two are compared; only when both are invalid does the time drop
  // out and leave identity and size to decide.
  const bool same_time = a.modified.valid() || b.modified.valid() ? a.modified == b.modified : true;
  return same_file(a, b) && a.size == b.size && same_time;
}

Status read_to_end(const FileHandle& file, std::string& out, uint64_t limit) {
  // Fill the room the caller reserved first; only past it (a file that grew,
  // or no reservation) read through a small buffer, so that a correctly sized
  // buffer is never reallocated just to find the end of the file.
  constexpr size_t CHUNK = size_t{1} << 20;
  constexpr size_t SPILL = size_t{64} << 10;
  uint64_t got = 0;
  char spill[SPILL];
  // With a limit of 0 nothing is read and `out` stays as it was.
  while (got < limit) {
    const size_t room = out.capacity() - out.size();
    // A reservation of 2.5 MiB is filled by reads of 1, 1 and 0.5 MiB; with no room left, reads go
    // through the 64 KiB spill buffer. The remaining limit caps both.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(std::min(room ? room : SPILL, CHUNK), limit - got));
    Result<size_t> n;
    if (room) {
      // Read straight into the room: zero-filling it first would touch every
      // page of a large file twice.
      out.resize_and_overwrite(out.size() + want, [&](char* data, size_t size) {
        const size_t at = size - want;
        n = read_up_to(file.get(), data + at, want);
        return at + (n ? *n : 0);
      });
    } else {
      n = read_up_to(file.get(), spill, want);
      if (n) out.append(spill, *n);
    }
    if (!n) return std::unexpected(n.error());
    got += *n;
    // A file that exactly fills the reservation ends on a spill read of 0 bytes, which appends
    // nothing and so does not reallocate.
    if (*n < want) break;  // the end of the file
  }
  return {};
}

Result<FileMetadata> regular_metadata(const std::filesystem::path& path) {
  auto m = lstat_metadata(path);
  if (!m) return m;
  if (!m->is_regular()) return fail(Error(ErrorKind::invalid_input, NOT_REGULAR));
  return m;
}

Result<OpenedRegular> open_regular_read(const std::filesystem::path& path) {
  return open_checked(path, OpenAccess::read, CHANGED_OPENING);
}

Result<OpenedRegular> open_regular_journal(const std::filesystem::path& path) {
  return open_checked(path, OpenAccess::read_write, JOURNAL_CHANGED_OPENING);
}

Result<std::optional<RegularRead>> read_regular_file_snapshot(const std::filesystem::path& path) {
  auto opened = open_regular_read(path);
  if (!opened) {
    // Only a file missing at the open counts as absent. One that disappears during the read fails
    // the final check below.
    if (opened.error().kind() == ErrorKind::not_found) return std::optional<RegularRead>();
    return std::unexpected(opened.error());
  }
  std::string bytes;
  if (opened->meta.size > PARALLEL_READ_SLICE) {
    if (auto st = read_slices(opened->file, opened->meta.size, bytes); !st) return std::unexpected(st.error());
  } else {
    bytes.reserve(static_cast<size_t>(opened->meta.size));
    // No limit is passed, so a file that grew gives more bytes than the baseline size and is
    // caught below.
    if (auto st = read_to_end(opened->file, bytes); !st) return std::unexpected(st.error());
  }
  auto now = regular_metadata(path);
  if (!now || !same_snapshot(opened->meta, *now) || bytes.size() != opened->meta.size)
    return fail(Error(ErrorKind::invalid_data, CHANGED_READING));
  return std::optional<RegularRead>(RegularRead{std::move(bytes), *now});
}

// The source is left with a null map, so its destructor does not unmap pages the new object now
// owns.
MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)), read_(std::move(other.read_)) {}

MappedBytes::~MappedBytes() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

std::string_view MappedBytes::view() const {
  return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(read_);
}

std::string_view MappedBytes::pin() && {
  if (map_ == nullptr) return pin_for_process(std::move(read_));
  // The view is taken before map_ is cleared, because view() chooses between mapping and buffer by
  // that pointer.
  const std::string_view bytes = view();
  map_ = nullptr;  // never unmapped
  return bytes;
}

Result<std::optional<MappedRead>> map_regular_file_snapshot(const std::filesystem::path& path) {
  auto opened = open_regular_read(path);
  if (!opened) {
    if (opened.error().kind() == ErrorKind::not_found) return std::optional<MappedRead>();
    return std::unexpected(opened.error());
  }
  MappedRead out;
  const uint64_t size = opened->meta.size;
  // An empty file cannot be mapped, since mmap rejects a length of 0, and a size beyond SIZE_MAX
  // would be truncated by the cast. Both count as a failed mapping and take the read path.
  void* map = size > 0 && size <= SIZE_MAX
                  ? ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, opened->file.get(), 0)
                  : MAP_FAILED;
  if (map != MAP_FAILED) {
    // From here `out` owns the mapping, so the error return below unmaps it. The mapping also
    // outlasts the descriptor, which closes when this function returns.
    out.bytes.map_ = map;
    out.bytes.size_ = static_cast<size_t>(size);
  } else {
    out.bytes.read_.reserve(static_cast<size_t>(size));
    if (auto st = read_to_end(opened->file, out.bytes.read_); !st) return std::unexpected(st.error());
  }
  auto now = regular_metadata(path);
  // The length comparison matters for the read path; a mapping has the baseline size by
  // construction.
  if (!now || !same_snapshot(opened->meta, *now) || out.bytes.view().size() != size)
    return fail(Error(ErrorKind::invalid_data, CHANGED_READING));
  out.meta = *now;
  return std::optional<MappedRead>(std::move(out));
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path) {
  auto read = read_regular_file_snapshot(path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*read)->bytes));
}

Result<std::optional<std::string>> read_regular_prefix(const std::filesystem::path& path, uint64_t limit) {
  auto opened = open_regular_read(path);
  if (!opened) {
    if (opened.error().kind() == ErrorKind::not_found) return std::optional<std::string>();
    return std::unexpected(opened.error());
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::min(limit, opened->meta.size)));
  if (auto st = read_to_end(opened->file, bytes, limit); !st) return std::unexpected(st.error());
  auto now = regular_metadata(path);
  // The whole file's size and time are compared although only a prefix was read, so an append
  // beyond the prefix is also a change. The byte count is not checked, since it may rightly be
  // shorter than the file.
  if (!now || !same_snapshot(opened->meta, *now)) return fail(Error(ErrorKind::invalid_data, CHANGED_PROBING));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace quorl::ingest_cache
