#include "fs/source_text.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "fs/source_read.h"
#include "fs/moving_sources.h"
#include "printable.h"
#include "text.h"

namespace quorl {
namespace {

// Buffers larger than this are freed when given back instead of kept: a
// rare huge transcript should not pin its size on a worker for the rest of
// the run.
constexpr size_t KEEP_AT_MOST_BYTES = size_t{64} << 20;
// Idle buffers a thread keeps: one per file it may hold open at once (a
// compressed file needs two, an adapter may read a second file meanwhile).
constexpr size_t KEEP_AT_MOST_BUFFERS = 4;

// The idle buffers of one thread. Reached through a plain pointer that stays
// readable while the thread's objects are destroyed: a SourceText dropped
// after the pool is gone frees its buffer.
struct BufferPool {
  std::vector<std::unique_ptr<ReadBuffer>> idle;
};
thread_local BufferPool* pool = nullptr;

struct PoolOwner {
  std::unique_ptr<BufferPool> owned;
  ~PoolOwner() { pool = nullptr; }
};
thread_local PoolOwner pool_owner;

// Asked for when the size is not known before the read: the largest buffer.
constexpr uint64_t UNKNOWN_SIZE = std::numeric_limits<uint64_t>::max();

// The idle buffer that fits `size` most closely, else the largest (to be
// grown), else a new one.
detail::LentReadBuffer lend(uint64_t size) {
  if (!pool) {
    pool_owner.owned = std::make_unique<BufferPool>();
    pool = pool_owner.owned.get();
  }
  auto& idle = pool->idle;
  auto best = idle.end();
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    const size_t cap = (*it)->capacity();
    if (best == idle.end()) {
      best = it;
      continue;
    }
    const size_t best_cap = (*best)->capacity();
    const bool fits = cap >= size, best_fits = best_cap >= size;
    if (fits ? (!best_fits || cap < best_cap) : (!best_fits && cap > best_cap)) best = it;
  }
  if (best == idle.end()) return detail::LentReadBuffer(new ReadBuffer);
  detail::LentReadBuffer out(best->release());
  idle.erase(best);
  return out;
}

Error with_path(const std::filesystem::path& path, const Error& cause) {
  return Error(cause.kind(), display_path(path) + ": " + cause.to_string());
}

}  // namespace

void detail::ReturnReadBuffer::operator()(ReadBuffer* buffer) const noexcept {
  std::unique_ptr<ReadBuffer> owned(buffer);
  if (!pool || buffer->capacity() > KEEP_AT_MOST_BYTES) return;
  auto& idle = pool->idle;
  try {
    idle.push_back(std::move(owned));
  } catch (...) {
    return;
  }
  if (idle.size() > KEEP_AT_MOST_BUFFERS) {
    idle.erase(std::min_element(idle.begin(), idle.end(),
                                [](const auto& a, const auto& b) { return a->capacity() < b->capacity(); }));
  }
}

std::string_view SourceText::text() const& {
  if (buffer_) return {buffer_->data(), size_};
  return replaced_;
}

class SourceTextReader {
 public:
  // Text of the first `size` bytes of `buffer`, which the result takes over
  // unless they need replacing.
  static SourceText text_of(detail::LentReadBuffer buffer, uint64_t size) {
    SourceText out;
    const std::string_view bytes(buffer->data(), static_cast<size_t>(size));
    if (is_valid_utf8(bytes)) {
      out.size_ = static_cast<size_t>(size);
      out.buffer_ = std::move(buffer);
    } else {
      out.replaced_ = lossy_utf8(bytes);
    }
    return out;
  }
};

namespace {

// The guarded read, made again while the file moves (fs/moving_sources.h).
Result<std::optional<uint64_t>> read_settled(const std::filesystem::path& path, uint64_t limit, ReadBuffer& buffer) {
  return look_settled<std::optional<uint64_t>>(
      path, [&](uint32_t& found) { return read_regular_source(path, limit, buffer, &found); });
}

}  // namespace

Result<SourceText> read_source_file(const std::filesystem::path& path) {
  detail::LentReadBuffer buffer = lend(UNKNOWN_SIZE);
  auto size = read_settled(path, SOURCE_FILE_LIMIT, *buffer);
  if (!size) return fail(with_path(path, size.error()));
  if (!*size) return fail(with_path(path, Error(ErrorKind::not_found, "source does not exist")));
  return SourceTextReader::text_of(std::move(buffer), **size);
}

Result<SourceText> read_gzip_source_file(const std::filesystem::path& path) {
  detail::LentReadBuffer compressed = lend(UNKNOWN_SIZE);
  auto size = read_settled(path, GZIP_SOURCE_LIMIT, *compressed);
  if (!size) return fail(std::move(size).error());
  if (!*size) return fail(Error(ErrorKind::not_found, "source does not exist"));
  const std::string_view bytes(compressed->data(), static_cast<size_t>(**size));
  detail::LentReadBuffer text = lend(bytes.size() * 4);
  auto produced = decompress_gzip(bytes, GZIP_DECOMPRESSED_LIMIT, *text);
  if (!produced) return fail(std::move(produced).error());
  compressed.reset();
  return SourceTextReader::text_of(std::move(text), *produced);
}

}  // namespace quorl
