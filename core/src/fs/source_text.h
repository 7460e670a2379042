#pragma once
// How adapters read the files they parse: the one read path for JSON Lines
// transcripts and whole-file JSON documents, plain or gzip-compressed.
//
//   auto read = read_source_file(path);  // a ".jsonl.gz" file: read_gzip_source_file(path)
//   if (!read) { ...report read.error() the adapter's way, give Skipped... }
//
//   // JSON Lines:
//   for_each_source_line(read->text(), [&](std::string_view line, uint64_t index) { ... });
//   // One JSON document:
//   auto doc = parser.parse(read->text());
//
// The text is valid UTF-8: invalid sequences are replaced by U+FFFD (valid
// text is never copied for that). It sits in a buffer that the calling thread
// lends out and takes back when the SourceText dies, so a worker that parses
// file after file allocates, and takes page faults, only for a file larger
// than all before it. Views into the text, and JSON values parsed from it,
// die with the SourceText: copy what messages and events keep. Several may
// live at once on one thread (a second file read while the first is parsed
// gets a buffer of its own), and a SourceText may be moved.
//
// The read is the guarded read of fs/source_read.h, with the same identity
// checks, failures and messages, made again while the file moves: one that
// keeps moving, or in whose place something else stands, fails with the
// verdict of fs/moving_sources.h. Files are read, never mapped: a mapped file
// truncated by its writer would kill the process.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace quorl {

class ReadBuffer;

// Compressed transcripts: at most this many bytes on disk and decompressed.
inline constexpr uint64_t GZIP_SOURCE_LIMIT = 67'108'864;
inline constexpr uint64_t GZIP_DECOMPRESSED_LIMIT = 268'435'456;

namespace detail {
// Gives a lent buffer back to the pool of the thread that drops it.
struct ReturnReadBuffer {
  void operator()(ReadBuffer* buffer) const noexcept;
};
using LentReadBuffer = std::unique_ptr<ReadBuffer, ReturnReadBuffer>;
}  // namespace detail

// The text of one source file, read by `read_source_file` or
// `read_gzip_source_file`.
class SourceText {
 public:
  SourceText(SourceText&&) noexcept = default;
  SourceText& operator=(SourceText&&) noexcept = default;
  ~SourceText() = default;

  // Valid until this SourceText is destroyed or assigned to. Not offered on
  // a temporary, whose text would die at the end of the statement.
  std::string_view text() const&;
  std::string_view text() const&& = delete;
  operator std::string_view() const& { return text(); }
  operator std::string_view() const&& = delete;

 private:
  friend class SourceTextReader;
  SourceText() = default;

  detail::LentReadBuffer buffer_;  // the bytes, when they were valid UTF-8
  size_t size_ = 0;
  std::string replaced_;  // else the text with U+FFFD in place of bad sequences
};

// A whole source file as text, without a size limit of its own. Every error
// is "{path}: {cause}" with the cause's kind and the path shown with invalid
// UTF-8 replaced; a missing file is not found, "{path}: source does not exist".
Result<SourceText> read_source_file(const std::filesystem::path& path);

// A gzip-compressed source file (".jsonl.gz") as text: at most
// GZIP_SOURCE_LIMIT bytes on disk ("source exceeds {limit} bytes") and
// GZIP_DECOMPRESSED_LIMIT decompressed ("decompressed source exceeds {limit}
// bytes"), every member of the stream in order. A missing file is not found,
// "source does not exist"; corrupt input fails with the decompressor's message.
// Errors do not carry the path.
Result<SourceText> read_gzip_source_file(const std::filesystem::path& path);

// Calls f(line, index) for every line of a JSON Lines text, in order: lines
// end at '\n' and lose one '\r' before it; a last line without '\n' counts,
// nothing after a final '\n' does. Empty lines are passed too and take their
// index (0-based, the physical line number); skipping them is the caller's.
template <class F>
void for_each_source_line(std::string_view text, F&& f) {
  const char* const base = text.data();
  size_t pos = 0;
  uint64_t index = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(base + pos, '\n', text.size() - pos);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : text.size();
    size_t len = end - pos;
    if (len > 0 && base[end - 1] == '\r') --len;
    f(std::string_view(base + pos, len), index++);
    pos = end + 1;
  }
}

}  // namespace quorl
