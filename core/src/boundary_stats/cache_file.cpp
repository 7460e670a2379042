#include "boundary_stats/cache_file.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "bytes.h"
#include "fs/atomic_writer.h"
#include "fs/source_read.h"
#include "fs/state_files.h"
#include "json/writer.h"
#include "printable.h"

namespace quorl::boundary_stats {
namespace {

// The cache may hold every family's bits: far beyond any state file's size.
constexpr uint64_t CACHE_READ_LIMIT = uint64_t{1} << 40;

size_t bitset_len(const BitSet& b) { return COUNT_LEN + 8 * b.words().size(); }

// Bit sets are most of the file: their words go in and out in bulk.
static_assert(std::endian::native == std::endian::little, "bit set words are copied as little-endian");

std::string_view words_bytes(const BitSet& b) {
  return {reinterpret_cast<const char*>(b.words().data()), 8 * b.words().size()};
}

// The words of a bit set, left encoded; a count beyond the remaining bytes
// fails before anything is taken.
std::string_view read_bitset_words(ByteReader& r) {
  const uint64_t n = r.count();
  if (!r.ok() || n > r.remaining() / 8) {
    r.fail(DecodeFault::unexpected_end);
    return {};
  }
  return r.bytes(static_cast<size_t>(n) * 8);
}

BitSet read_bitset(ByteReader& r) {
  BitSet b;
  const std::string_view raw = read_bitset_words(r);
  if (raw.empty()) return b;
  b.words().resize(raw.size() / 8);
  std::memcpy(b.words().data(), raw.data(), raw.size());
  return b;
}

// Reads a cache front to back, from memory or from a file through a small
// reused buffer; what is skipped is never read. The first fault sticks.
class ScanInput {
 public:
  explicit ScanInput(std::string_view bytes) : size_(bytes.size()), window_(bytes) {}
  ScanInput(int fd, uint64_t size) : fd_(fd), size_(size) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }

  // The next `n` bytes, left in place; nothing past the end or when the file
  // cannot be read.
  std::optional<std::string_view> peek(uint64_t n) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return std::nullopt;
    }
    if (pos_ < start_ || pos_ + n > start_ + window_.size()) {
      if (fd_ < 0) {
        ok_ = false;
        return std::nullopt;
      }
      buf_.resize(static_cast<size_t>(std::max(n, std::min<uint64_t>(CHUNK, remaining()))));
      if (!read_exact_at(fd_, pos_, buf_)) {
        ok_ = false;
        return std::nullopt;
      }
      window_ = buf_;
      start_ = pos_;
    }
    return window_.substr(static_cast<size_t>(pos_ - start_), static_cast<size_t>(n));
  }
  // A reader over the next `n` bytes, which are consumed.
  ByteReader take(uint64_t n) {
    const auto bytes = peek(n);
    ByteReader r(bytes.value_or(std::string_view()));
    if (bytes) {
      pos_ += n;
    } else {
      r.fail(DecodeFault::unexpected_end);
    }
    return r;
  }
  void skip(uint64_t n) {
    if (n > remaining()) ok_ = false;
    if (ok_) pos_ += n;
  }

 private:
  static constexpr uint64_t CHUNK = uint64_t{64} << 10;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
  uint64_t start_ = 0;       // offset of `window_`
  std::string_view window_;  // all of a memory input; the bytes in `buf_` for a file
  std::string buf_;
  bool ok_ = true;
};

std::string scan_text(ScanInput& in) {
  const auto prefix = in.peek(TEXT_LEN_PREFIX);
  if (!prefix) return {};
  const uint64_t len = ByteReader(*prefix).u64();
  if (len > in.remaining() - TEXT_LEN_PREFIX) {
    in.fail();
    return {};
  }
  ByteReader r = in.take(TEXT_LEN_PREFIX + len);
  std::string text = cache_wire_read_string(r);
  if (!r.ok()) in.fail();
  return text;
}

SessionKey scan_key(ScanInput& in) {
  SessionKey k;
  k.agent = scan_text(in);
  k.session = scan_text(in);
  return k;
}

// Passes over a bit set, telling whether it has no bit at or past `tokens`.
// Only the words that could hold such bits are read.
bool scan_bitset_within(ScanInput& in, size_t tokens) {
  const uint64_t words = in.take(COUNT_LEN).count();
  if (!in.ok() || words > in.remaining() / 8) {
    in.fail();
    return false;
  }
  const uint64_t first = tokens / 64;
  uint64_t w = std::min(words, first);
  in.skip(8 * w);
  bool inside = true;
  for (; w < words && in.ok(); ++w) {
    const uint64_t x = in.take(8).u64();
    const uint64_t below = w == first ? (uint64_t{1} << (tokens % 64)) - 1 : 0;
    inside &= (x & ~below) == 0;
  }
  return inside;
}

// Reads everything but the families' bits, whose places it notes. A cache
// must agree with itself before its counts are touched: counts for another
// number of tokens or bits past the token table make it no cache.
bool scan_cache(ScanInput& in, BoundaryCache& c, std::vector<StoredBoundaryCache::Family>& families) {
  c.version = in.take(U32_LEN).u32();
  c.schema = scan_text(in);
  c.generation = scan_text(in);
  const uint64_t tokens = in.take(COUNT_LEN).count();
  reserve_for(c.tokens, tokens);
  for (uint64_t i = 0; i < tokens && in.ok(); ++i) c.tokens.push_back(scan_text(in));
  const uint64_t counts = in.take(COUNT_LEN).count();
  reserve_for(c.counts, counts);
  for (uint64_t i = 0; i < counts && in.ok(); ++i) {
    ByteReader r = in.take(5 * U32_LEN);
    TokenCounts& t = c.counts.emplace_back();
    for (uint32_t& x : t.v) x = r.u32();
  }
  if (!in.ok() || c.counts.size() != c.tokens.size()) return false;

  const uint64_t declared = in.take(COUNT_LEN).count();
  std::map<FamilyKey, size_t> slot;  // a repeated key replaces the earlier record
  std::vector<bool> fits;
  for (uint64_t i = 0; i < declared && in.ok(); ++i) {
    StoredBoundaryCache::Family f;
    f.begin = in.position();
    f.key = scan_key(in);
    f.bits = in.position();
    bool inside = true;
    for (int set = 0; set < 5; ++set) inside &= scan_bitset_within(in, c.tokens.size());
    f.end = in.position();
    if (!in.ok()) break;
    auto [it, fresh] = slot.try_emplace(f.key, families.size());
    if (fresh) {
      families.push_back(std::move(f));
      fits.push_back(inside);
    } else {
      families[it->second] = std::move(f);
      fits[it->second] = inside;
    }
  }
  const uint64_t sessions = in.take(COUNT_LEN).count();
  for (uint64_t i = 0; i < sessions && in.ok(); ++i) {
    SessionKey key = scan_key(in);
    FamilyKey family = scan_key(in);
    if (in.ok()) c.sessions.insert_or_assign(std::move(key), std::move(family));
  }
  return in.ok() && std::find(fits.begin(), fits.end(), false) == fits.end();
}

// A family's five bit sets, from the bytes after its key.
FamilyBits decode_bits(std::string_view bytes) {
  ByteReader r(bytes);
  FamilyBits bits;
  bits.present = read_bitset(r);
  bits.aligned = read_bitset(r);
  for (BitSet& q : bits.quality) q = read_bitset(r);
  return bits;
}

// Where the encoding goes: small fields are appended to `buf()`, bit set
// words and carried records are handed over with `bulk`.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  std::string& buf() { return out_; }
  void bulk(std::string_view bytes) { out_.append(bytes); }
  void flush_if_full() {}

 private:
  std::string& out_;
};

// Streams into a file through a bounded staging buffer, so that a large
// cache is never held twice in memory.
class FileSink {
 public:
  explicit FileSink(AtomicFileWriter& writer) : writer_(writer) { buf_.reserve(CHUNK + CHUNK / 4); }
  std::string& buf() { return buf_; }
  void bulk(std::string_view bytes) {
    if (bytes.size() < CHUNK / 16) {
      buf_.append(bytes);
      flush_if_full();
      return;
    }
    flush();
    if (status_) status_ = writer_.write(bytes);
  }
  void copy(int fd, uint64_t offset, uint64_t length) {
    flush();
    if (status_) status_ = writer_.copy_from(fd, offset, length);
  }
  void flush_if_full() {
    if (buf_.size() >= CHUNK) flush();
  }
  Status finish() {
    flush();
    return std::move(status_);
  }

 private:
  static constexpr size_t CHUNK = size_t{1} << 20;
  void flush() {
    if (status_ && !buf_.empty()) status_ = writer_.write(buf_);
    buf_.clear();
  }
  AtomicFileWriter& writer_;
  std::string buf_;
  Status status_;
};

// `carry()` puts the `carried` records that come before the cache's own families.
template <class Sink, class Carry>
void encode_into(Sink& sink, const BoundaryCache& c, size_t carried, Carry&& carry) {
  std::string& b = sink.buf();
  put_u32(b, c.version);
  put_text(b, c.schema);
  put_text(b, c.generation);
  put_count(b, c.tokens.size());
  for (const std::string& t : c.tokens) {
    put_text(b, t);
    sink.flush_if_full();
  }
  put_count(b, c.counts.size());
  for (const TokenCounts& t : c.counts) {
    for (uint32_t x : t.v) put_u32(b, x);
    sink.flush_if_full();
  }
  put_count(b, carried + c.families.size());
  carry();
  const auto bitset = [&](const BitSet& set) {
    put_count(b, set.words().size());
    sink.bulk(words_bytes(set));
  };
  for (const auto& [key, bits] : c.families) {
    put_text(b, key.agent);
    put_text(b, key.session);
    bitset(bits.present);
    bitset(bits.aligned);
    for (const BitSet& q : bits.quality) bitset(q);
  }
  put_count(b, c.sessions.size());
  for (const auto& [key, family] : c.sessions) {
    put_text(b, key.agent);
    put_text(b, key.session);
    put_text(b, family.agent);
    put_text(b, family.session);
    sink.flush_if_full();
  }
}

Status write_boundary_cache_file(const std::filesystem::path& path, const BoundaryCache& cache,
                                 const CarriedFamilies& carried) {
  auto writer = AtomicFileWriter::create(path, 0);
  if (!writer) return fail(std::move(writer).error());
  FileSink sink(*writer);
  encode_into(sink, cache, carried.families, [&] {
    for (const auto& [offset, length] : carried.runs) sink.copy(carried.file, offset, length);
  });
  if (auto st = sink.finish(); !st) return st;  // dropping the writer removes its file
  return writer->commit();
}

}  // namespace

size_t BitSet::extent() const {
  for (size_t w = words_.size(); w-- > 0;) {
    if (words_[w] != 0) return w * 64 + 64 - static_cast<size_t>(std::countl_zero(words_[w]));
  }
  return 0;
}

std::optional<BoundaryCache> decode_boundary_cache(std::string_view bytes) {
  ScanInput in(bytes);
  BoundaryCache c;
  std::vector<StoredBoundaryCache::Family> families;
  if (!scan_cache(in, c, families)) return std::nullopt;
  for (StoredBoundaryCache::Family& f : families) {
    c.families.emplace(std::move(f.key), decode_bits(bytes.substr(f.bits, f.end - f.bits)));
  }
  return c;
}

std::optional<BoundaryCache> read_boundary_cache(const std::filesystem::path& path) {
  auto bytes = read_file_guarded(path, CACHE_READ_LIMIT);
  if (!bytes || !*bytes) return std::nullopt;
  return decode_boundary_cache(**bytes);
}

std::optional<StoredBoundaryCache> read_stored_boundary_cache(const std::filesystem::path& path) {
  auto seen = lstat_metadata(path);
  if (!seen || seen->size > CACHE_READ_LIMIT) return std::nullopt;
  auto file = open_regular_checked(path, *seen);
  if (!file) return std::nullopt;
  StoredBoundaryCache out;
  ScanInput in(file->handle.get(), seen->size);
  if (!scan_cache(in, out.cache, out.families)) return std::nullopt;
  if (!recheck_regular_identity(path, file->handle.get(), *seen)) return std::nullopt;
  out.file = std::move(file->handle);
  return out;
}

std::optional<FamilyBits> decode_family_bits(const StoredBoundaryCache& stored,
                                             const StoredBoundaryCache::Family& family) {
  std::string bytes(static_cast<size_t>(family.end - family.bits), '\0');
  if (!read_exact_at(stored.file.get(), family.bits, bytes)) return std::nullopt;
  return decode_bits(bytes);
}

std::string encode_boundary_cache(const BoundaryCache& c) {
  // Sized exactly first, so the buffer is allocated once.
  size_t len = U32_LEN + encoded_text_len(c.schema) + encoded_text_len(c.generation) + COUNT_LEN;
  for (const std::string& t : c.tokens) len += encoded_text_len(t);
  len += COUNT_LEN + 20 * c.counts.size();
  len += COUNT_LEN;
  for (const auto& [key, bits] : c.families) {
    len += encoded_text_len(key.agent) + encoded_text_len(key.session) + bitset_len(bits.present) +
           bitset_len(bits.aligned);
    for (const BitSet& q : bits.quality) len += bitset_len(q);
  }
  len += COUNT_LEN;
  for (const auto& [key, family] : c.sessions) {
    len += encoded_text_len(key.agent) + encoded_text_len(key.session) + encoded_text_len(family.agent) +
           encoded_text_len(family.session);
  }
  std::string out;
  out.reserve(len);
  StringSink sink(out);
  encode_into(sink, c, 0, [] {});
  return out;
}

std::string render_boundary_stats_json(const BoundaryStatsSummary& s) {
  std::string out;
  out.reserve(64 + 24 * s.tokens.size());
  json::Writer w(out);
  w.begin_object();
  w.key("schema").u64(s.schema);
  w.key("generation").string(s.generation);
  w.key("families").u64(s.families);
  w.key("tokens").begin_object();
  for (const TokenRow& row : s.tokens) w.key(row.token).begin_array().u64(row.n).u64(row.s).u64(row.q).end_array();
  w.end_object();
  w.end_object();
  return out;
}

Status write_boundary_stats_json(const std::filesystem::path& json_path, const BoundaryStatsSummary& summary) {
  return write_file_atomically(json_path, render_boundary_stats_json(summary));
}

Status write_boundary_stats(const std::filesystem::path& json_path, const std::filesystem::path& bin_path,
                            const BoundaryStatsSummary& summary, const BoundaryCache& cache) {
  return write_boundary_stats(json_path, bin_path, summary, cache, CarriedFamilies{});
}

Status write_boundary_stats(const std::filesystem::path& json_path, const std::filesystem::path& bin_path,
                            const BoundaryStatsSummary& summary, const BoundaryCache& cache,
                            const CarriedFamilies& carried) {
  Status json_status;
  tbb::task_group json_task;
  json_task.run([&] { json_status = write_boundary_stats_json(json_path, summary); });
  Status bin_status = write_boundary_cache_file(bin_path, cache, carried);
  json_task.wait();
  if (!bin_status) return bin_status;
  return json_status;
}

}  // namespace quorl::boundary_stats
