#include "boundary_stats/cache_file.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "bytes.h"
#include "fs/atomic_writer.h"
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

// One past the highest set bit of encoded words (0 when none is set).
size_t encoded_extent(std::string_view words) {
  for (size_t w = words.size() / 8; w-- > 0;) {
    uint64_t x;
    std::memcpy(&x, words.data() + 8 * w, 8);
    if (x != 0) return w * 64 + 64 - static_cast<size_t>(std::countl_zero(x));
  }
  return 0;
}

SessionKey read_key(ByteReader& r) {
  SessionKey k;
  k.agent = cache_wire_read_string(r);
  k.session = cache_wire_read_string(r);
  return k;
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

template <class Sink>
void encode_into(Sink& sink, const BoundaryCache& c, const CarriedFamilies& carried) {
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
  put_count(b, carried.families + c.families.size());
  for (std::string_view run : carried.runs) sink.bulk(run);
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
  encode_into(sink, cache, carried);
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

std::optional<StoredBoundaryCache> scan_boundary_cache(std::string bytes) {
  StoredBoundaryCache out;
  out.bytes = std::move(bytes);
  ByteReader r(out.bytes);
  BoundaryCache& c = out.cache;
  c.version = r.u32();
  c.schema = cache_wire_read_string(r);
  c.generation = cache_wire_read_string(r);
  c.tokens = cache_wire_read_string_vec(r);
  c.counts = read_list<TokenCounts>(r, [](ByteReader& in) {
    TokenCounts t;
    for (uint32_t& x : t.v) x = in.u32();
    return t;
  });
  const size_t tokens = c.tokens.size();
  const uint64_t families = r.count();
  std::map<FamilyKey, size_t> slot;  // a repeated key replaces the earlier record
  std::vector<bool> fits;
  for (uint64_t i = 0; i < families && r.ok(); ++i) {
    StoredBoundaryCache::Family f;
    f.begin = r.position();
    f.key = read_key(r);
    f.bits = r.position();
    bool inside = true;
    for (int set = 0; set < 5; ++set) inside &= encoded_extent(read_bitset_words(r)) <= tokens;
    f.end = r.position();
    if (!r.ok()) break;
    auto [it, fresh] = slot.try_emplace(f.key, out.families.size());
    if (fresh) {
      out.families.push_back(std::move(f));
      fits.push_back(inside);
    } else {
      out.families[it->second] = std::move(f);
      fits[it->second] = inside;
    }
  }
  const uint64_t sessions = r.count();
  for (uint64_t i = 0; i < sessions && r.ok(); ++i) {
    SessionKey key = read_key(r);
    FamilyKey family = read_key(r);
    if (r.ok()) c.sessions.insert_or_assign(std::move(key), std::move(family));
  }
  if (!r.ok()) return std::nullopt;
  // A cache must agree with itself before its counts are touched.
  if (c.counts.size() != tokens) return std::nullopt;
  if (std::find(fits.begin(), fits.end(), false) != fits.end()) return std::nullopt;
  return out;
}

FamilyBits decode_family_bits(const StoredBoundaryCache& stored, const StoredBoundaryCache::Family& family) {
  ByteReader r(std::string_view(stored.bytes).substr(family.bits, family.end - family.bits));
  FamilyBits bits;
  bits.present = read_bitset(r);
  bits.aligned = read_bitset(r);
  for (BitSet& q : bits.quality) q = read_bitset(r);
  return bits;
}

namespace {

BoundaryCache decoded(StoredBoundaryCache&& stored) {
  BoundaryCache c = std::move(stored.cache);
  for (StoredBoundaryCache::Family& f : stored.families) {
    FamilyBits bits = decode_family_bits(stored, f);
    c.families.emplace(std::move(f.key), std::move(bits));
  }
  return c;
}

}  // namespace

std::optional<BoundaryCache> decode_boundary_cache(std::string_view bytes) {
  auto stored = scan_boundary_cache(std::string(bytes));
  if (!stored) return std::nullopt;
  return decoded(std::move(*stored));
}

std::optional<StoredBoundaryCache> read_stored_boundary_cache(const std::filesystem::path& path) {
  auto bytes = read_file_guarded(path, CACHE_READ_LIMIT);
  if (!bytes || !*bytes) return std::nullopt;
  return scan_boundary_cache(std::move(**bytes));
}

std::optional<BoundaryCache> read_boundary_cache(const std::filesystem::path& path) {
  auto stored = read_stored_boundary_cache(path);
  if (!stored) return std::nullopt;
  return decoded(std::move(*stored));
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
  encode_into(sink, c, CarriedFamilies{});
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
  auto st = write_file_atomically(json_path, render_boundary_stats_json(summary));
  if (!st) return fail(std::move(st.error()).context("cannot write " + printable(json_path)));
  return {};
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
  if (!bin_status) return fail(std::move(bin_status.error()).context("cannot write " + printable(bin_path)));
  return json_status;
}

}  // namespace quorl::boundary_stats
