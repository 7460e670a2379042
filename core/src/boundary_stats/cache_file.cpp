#include "boundary_stats/cache_file.h"

#include <tbb/task_group.h>

#include <bit>
#include <cstring>

#include "bytes.h"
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

void put_bitset(std::string& out, const BitSet& b) {
  put_count(out, b.words().size());
  out.append(reinterpret_cast<const char*>(b.words().data()), 8 * b.words().size());
}

BitSet read_bitset(ByteReader& r) {
  BitSet b;
  const uint64_t n = r.count();
  // A count beyond the remaining bytes fails before anything is reserved.
  if (!r.ok() || n > r.remaining() / 8) {
    r.fail(DecodeFault::unexpected_end);
    return b;
  }
  if (n == 0) return b;
  const std::string_view raw = r.bytes(static_cast<size_t>(n) * 8);
  b.words().resize(static_cast<size_t>(n));
  std::memcpy(b.words().data(), raw.data(), raw.size());
  return b;
}

SessionKey read_key(ByteReader& r) {
  SessionKey k;
  k.agent = cache_wire_read_string(r);
  k.session = cache_wire_read_string(r);
  return k;
}

bool fits(const FamilyBits& f, size_t tokens) {
  if (f.present.extent() > tokens || f.aligned.extent() > tokens) return false;
  for (const BitSet& q : f.quality) {
    if (q.extent() > tokens) return false;
  }
  return true;
}

}  // namespace

size_t BitSet::extent() const {
  for (size_t w = words_.size(); w-- > 0;) {
    if (words_[w] != 0) return w * 64 + 64 - static_cast<size_t>(std::countl_zero(words_[w]));
  }
  return 0;
}

std::optional<BoundaryCache> decode_boundary_cache(std::string_view bytes) {
  ByteReader r(bytes);
  BoundaryCache c;
  c.version = r.u32();
  c.schema = cache_wire_read_string(r);
  c.generation = cache_wire_read_string(r);
  c.tokens = cache_wire_read_string_vec(r);
  c.counts = read_list<TokenCounts>(r, [](ByteReader& in) {
    TokenCounts t;
    for (uint32_t& x : t.v) x = in.u32();
    return t;
  });
  const uint64_t families = r.count();
  for (uint64_t i = 0; i < families && r.ok(); ++i) {
    FamilyKey key = read_key(r);
    FamilyBits bits;
    bits.present = read_bitset(r);
    bits.aligned = read_bitset(r);
    for (BitSet& q : bits.quality) q = read_bitset(r);
    if (r.ok()) c.families.insert_or_assign(std::move(key), std::move(bits));
  }
  const uint64_t sessions = r.count();
  for (uint64_t i = 0; i < sessions && r.ok(); ++i) {
    SessionKey key = read_key(r);
    FamilyKey family = read_key(r);
    if (r.ok()) c.sessions.insert_or_assign(std::move(key), std::move(family));
  }
  if (!r.ok()) return std::nullopt;
  // A cache must agree with itself before its counts are touched.
  if (c.counts.size() != c.tokens.size()) return std::nullopt;
  for (const auto& [key, bits] : c.families) {
    if (!fits(bits, c.tokens.size())) return std::nullopt;
  }
  return c;
}

std::optional<BoundaryCache> read_boundary_cache(const std::filesystem::path& path) {
  auto bytes = read_file_guarded(path, CACHE_READ_LIMIT);
  if (!bytes || !*bytes) return std::nullopt;
  return decode_boundary_cache(**bytes);
}

std::string encode_boundary_cache(const BoundaryCache& c) {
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
  put_u32(out, c.version);
  put_text(out, c.schema);
  put_text(out, c.generation);
  put_text_list(out, c.tokens);
  put_count(out, c.counts.size());
  for (const TokenCounts& t : c.counts) {
    for (uint32_t x : t.v) put_u32(out, x);
  }
  put_count(out, c.families.size());
  for (const auto& [key, bits] : c.families) {
    put_text(out, key.agent);
    put_text(out, key.session);
    put_bitset(out, bits.present);
    put_bitset(out, bits.aligned);
    for (const BitSet& q : bits.quality) put_bitset(out, q);
  }
  put_count(out, c.sessions.size());
  for (const auto& [key, family] : c.sessions) {
    put_text(out, key.agent);
    put_text(out, key.session);
    put_text(out, family.agent);
    put_text(out, family.session);
  }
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
  Status json_status;
  tbb::task_group json_task;
  json_task.run([&] { json_status = write_boundary_stats_json(json_path, summary); });
  Status bin_status = write_file_atomically(bin_path, encode_boundary_cache(cache));
  json_task.wait();
  if (!bin_status) return fail(std::move(bin_status.error()).context("cannot write " + printable(bin_path)));
  return json_status;
}

}  // namespace quorl::boundary_stats
