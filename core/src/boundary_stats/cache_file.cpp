/*
 * Turns the boundary statistics into their binary cache and back, and renders the JSON summary. A
 * cache is a head, holding version, schema, generation, tokens, counts and the number of families,
 * followed directly by one length-prefixed record per family. Reading goes through a cursor into
 * views of the input; a family's sets stay encoded until decode_family_bits is called on its
 * record. The stored form keeps those views together with their bytes, while the full form copies
 * everything into maps. Since a parsed record keeps its exact bytes, an unchanged family can pass
 * from one file to the next without being encoded again.
 */
#include "boundary_stats/cache_file.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <memory>

#include "bytes.h"
#include "fs/atomic_writer.h"
#include "fs/state_files.h"
#include "json/writer.h"
#include "printable.h"
#include "text.h"

namespace quorl::boundary_stats {
namespace {

// No size a cache of any history could reach is refused on reading.
constexpr uint64_t CACHE_READ_LIMIT = uint64_t{1} << 40;
constexpr size_t WRITE_BUFFER = size_t{1} << 20;

// Seven bits to a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02. The cast keeps the low eight bits, so the higher bits of v need no masking.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_vtext(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

// A cursor over untrusted bytes whose first fault sticks: later reads yield
// zero values, and the caller checks `ok()` at the end of a record.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  // The bytes from `begin` up to here.
  std::string_view since(size_t begin) const { return in_.substr(begin, pos_ - begin); }

  std::string_view bytes(uint64_t n) {
    // Comparing n with what remains, and not pos_ + n with the size, keeps a huge length from
    // wrapping around. A refused read leaves the position where it was.
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return {};
    }
    const std::string_view out = in_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  uint8_t u8() {
    const std::string_view b = bytes(1);
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
  }
  uint32_t u32() {
    const std::string_view b = bytes(4);
    uint32_t v = 0;
    // Little-endian, so the loop starts at the last byte. After a fault b is empty and the result
    // stays 0.
    for (size_t i = b.size(); i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[i]);
    return v;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (unsigned shift = 0; ok_ && pos_ < in_.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      // The tenth byte may only hold the top bit of 64.
      if (shift == 63 && b > 1) break;
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
      if (shift == 63) break;
    }
    ok_ = false;
    return 0;
  }
  uint32_t varint32() {
    const uint64_t v = varint();
    if (v > UINT32_MAX) ok_ = false;
    return ok_ ? static_cast<uint32_t>(v) : 0;
  }
  // A count of items of at least one byte each: one the rest cannot hold fails.
  uint64_t count() {
    // The limit also bounds the loops that run up to this number: with 10 bytes left, a count of
    // 11 fails at once.
    const uint64_t n = varint();
    if (n > remaining()) ok_ = false;
    return ok_ ? n : 0;
  }
  // Text that is not valid UTF-8 is still returned; only ok() tells that it was refused.
  std::string_view text() {
    const std::string_view t = bytes(varint());
    if (ok_ && !is_valid_utf8(t)) ok_ = false;
    return t;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes the size, then each index as its distance from the smallest one still possible: {3, 4, 9}
// becomes 3, then 3, 0, 4. The set must be sorted and free of duplicates, or the subtraction wraps
// to a huge gap.
void put_set(std::string& out, const TokenSet& set) {
  put_varint(out, set.size());
  uint64_t next = 0;  // the smallest index the set may hold here
  for (uint32_t i : set) {
    put_varint(out, i - next);
    // Widened before the addition, so that an index of UINT32_MAX does not wrap to 0.
    next = uint64_t{i} + 1;
  }
}

// Increasing indices below `extent`.
bool read_set(Cursor& c, uint32_t extent, TokenSet& out) {
  const uint64_t n = c.count();
  out.clear();
  reserve_for(out, n);
  uint64_t next = 0;
  for (uint64_t k = 0; k < n && c.ok(); ++k) {
    const uint64_t i = next + c.varint();
    // A gap large enough to wrap 64 bits shows as i < next. With an extent of 10 the gaps 3, 0, 4
    // give 3, 4, 9; one more gap of 0 gives 10 and is refused.
    if (i < next || i >= extent) return false;
    out.push_back(static_cast<uint32_t>(i));
    next = i + 1;
  }
  return c.ok();
}

// A record, from its length on; `tokens` bounds its extent.
bool parse_record(Cursor& in, uint64_t tokens, FamilyRecord& r) {
  const size_t begin = in.position();
  const std::string_view body = in.bytes(in.varint());
  if (!in.ok()) return false;
  // The view includes the length prefix, so these bytes can be written into a new file as they
  // are.
  r.bytes = in.since(begin);
  // A second cursor confined to the body keeps a wrong length inside it from reading into the next
  // record.
  Cursor c(body);
  r.agent = c.text();
  r.root = c.text();
  const uint8_t flag = c.u8();
  r.root_is_session = flag == 1;
  r.other_sessions = c.count();
  const size_t others = c.position();
  // The texts are only walked here, to check them and find where they end; the record keeps their
  // bytes as one view.
  for (uint64_t i = 0; i < r.other_sessions && c.ok(); ++i) c.text();
  r.other_session_bytes = body.substr(others, c.position() - others);
  r.extent = c.varint32();
  // Whatever follows the extent is taken as the sets without a look inside, so a fault there shows
  // only in decode_family_bits.
  r.sets = body.substr(c.position());
  return c.ok() && flag <= 1 && r.extent <= tokens;
}

struct ParsedCache {
  uint32_t version = 0;
  std::string_view schema;
  std::string_view generation;
  std::vector<std::string_view> tokens;
  std::vector<TokenCounts> counts;
  std::vector<FamilyRecord> families;
};

// Fills p with views into bytes, which must outlive it. On failure p may be partly filled. The
// schema is passed on unchecked; prepare_boundary_stats compares it before reusing anything.
bool parse_cache(std::string_view bytes, ParsedCache& p) {
  Cursor in(bytes);
  p.version = in.u32();
  if (!in.ok() || p.version != BOUNDARY_STATS_VERSION) return false;
  p.schema = in.text();
  p.generation = in.text();
  const uint64_t tokens = in.count();
  reserve_for(p.tokens, tokens);
  for (uint64_t i = 0; i < tokens && in.ok(); ++i) p.tokens.push_back(in.text());
  // Tokens and counts share their indices, so the two tables must have the same length.
  if (in.count() != tokens || !in.ok()) return false;
  reserve_for(p.counts, tokens);
  for (uint64_t i = 0; i < tokens && in.ok(); ++i) {
    TokenCounts& t = p.counts.emplace_back();
    for (uint32_t& x : t.v) x = in.varint32();
  }
  const uint64_t families = in.count();
  reserve_for(p.families, families);
  for (uint64_t i = 0; i < families && in.ok(); ++i) {
    if (!parse_record(in, tokens, p.families.emplace_back())) return false;
  }
  // Bytes left over after the last family refuse the whole cache.
  return in.ok() && in.remaining() == 0;
}

// The order must match parse_cache field by field. The number of families comes last because the
// caller appends the records right behind it.
void put_head(std::string& out, const CacheFileParts& parts) {
  put_u32(out, parts.version);
  put_vtext(out, parts.schema);
  put_vtext(out, parts.generation);
  put_varint(out, parts.tokens.size());
  for (std::string_view t : parts.tokens) put_vtext(out, t);
  put_varint(out, parts.counts.size());
  for (const TokenCounts& t : parts.counts) {
    for (uint32_t x : t.v) put_varint(out, x);
  }
  put_varint(out, parts.families.size());
}

// A full cache's families as records, each with its sessions.
std::vector<std::string> cache_records(const BoundaryCache& c) {
  std::map<FamilyKey, std::vector<std::string_view>> sessions;
  for (const auto& [key, family] : c.sessions) {
    // A session is left out when its family belongs to another agent or is not in the cache.
    if (key.agent == family.agent && c.families.contains(family)) sessions[family].push_back(key.session);
  }
  std::vector<std::string> out;
  out.reserve(c.families.size());
  for (const auto& [key, bits] : c.families) {
    auto it = sessions.find(key);
    encode_family_record(out.emplace_back(), key.agent, key.session,
                         it == sessions.end() ? std::span<const std::string_view>() : it->second, bits);
  }
  return out;
}

// The record views point into `records`, and `tokens` views the text of the cache passed in. That
// cache must outlive this object, and `records` must not change once the views are made.
struct EncodedCache {
  std::vector<std::string_view> tokens;
  std::vector<std::string> records;
  std::vector<std::string_view> record_views;
  CacheFileParts parts;

  explicit EncodedCache(const BoundaryCache& c) : tokens(c.tokens.begin(), c.tokens.end()), records(cache_records(c)) {
    record_views.assign(records.begin(), records.end());
    parts = CacheFileParts{c.generation, tokens, c.counts, record_views, c.version, c.schema};
  }
};

Status write_cache_file(const std::filesystem::path& path, const CacheFileParts& parts) {
  auto writer = AtomicFileWriter::create(path, WRITE_BUFFER);
  if (!writer) return fail(std::move(writer).error());
  std::string head;
  put_head(head, parts);
  Status st = writer->write(head);
  // Stops at the first failed write, so the commit is reached only when the head and every record
  // went through.
  for (size_t i = 0; i < parts.families.size() && st; ++i) st = writer->write(parts.families[i]);
  if (!st) return st;  // dropping the writer removes its file
  return writer->commit();
}

}  // namespace

namespace detail {
// Decodes a length and its text without bounds checks, so pos must stand at the start of a
// complete text. The session bytes of an accepted record meet this, because parse_record has
// walked each of them.
std::string_view next_text(std::string_view bytes, size_t& pos) {
  uint64_t len = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(bytes[pos++]);
    len |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  const std::string_view out = bytes.substr(pos, static_cast<size_t>(len));
  pos += out.size();
  return out;
}
}  // namespace detail

// One past the largest index in any set, 0 when all are empty: {3, 9} and {4} give 10. It looks
// only at the last element, so the sets must be sorted.
uint32_t FamilyBits::extent() const {
  uint32_t out = 0;
  for (const TokenSet& s : sets) {
    if (!s.empty()) out = std::max(out, s.back() + 1);
  }
  return out;
}

// Appends to out. The body is built apart because its length goes in front; the buffer is per
// thread, since families are encoded on several threads at once.
void encode_family_record(std::string& out, std::string_view agent, std::string_view root,
                          std::span<const std::string_view> sessions, const FamilyBits& bits) {
  thread_local std::string body;
  body.clear();
  put_vtext(body, agent);
  put_vtext(body, root);
  const bool root_is_session = std::find(sessions.begin(), sessions.end(), root) != sessions.end();
  body.push_back(root_is_session ? 1 : 0);
  // The root was written above, so a flag stands for it here: root A with sessions A, B, C gives
  // flag 1, count 2, then B and C. Each session must be given once; a root listed twice would make
  // the count larger than the number of texts that follow.
  put_varint(body, sessions.size() - (root_is_session ? 1 : 0));
  for (std::string_view s : sessions) {
    if (s != root) put_vtext(body, s);
  }
  // Stored ahead of the sets so that parse_record can check a record against the token table
  // without decoding them.
  put_varint(body, bits.extent());
  for (const TokenSet& s : bits.sets) put_set(body, s);
  put_varint(out, body.size());
  out.append(body);
}

std::optional<FamilyRecord> parse_family_record(std::string_view bytes, uint64_t tokens) {
  Cursor in(bytes);
  FamilyRecord r;
  // The bytes must hold exactly one record, with nothing behind it.
  if (!parse_record(in, tokens, r) || in.remaining() != 0) return std::nullopt;
  return r;
}

std::optional<FamilyBits> decode_family_bits(const FamilyRecord& record) {
  Cursor c(record.sets);
  FamilyBits bits;
  // The sets carry no labels: their order here must be the one encode_family_record writes.
  for (TokenSet& s : bits.sets) {
    if (!read_set(c, record.extent, s)) return std::nullopt;
  }
  // The extent is exact, so that it bounds a record the same way whoever wrote it.
  if (c.remaining() != 0 || bits.extent() != record.extent) return std::nullopt;
  return bits;
}

std::optional<StoredBoundaryCache> parse_stored_boundary_cache(std::string bytes) {
  // The views point into the heap buffer, which moving the result keeps.
  auto owned = std::make_unique<std::string>(std::move(bytes));
  ParsedCache p;
  if (!parse_cache(*owned, p)) return std::nullopt;
  StoredBoundaryCache out;
  out.version = p.version;
  out.schema = p.schema;
  out.generation = p.generation;
  out.tokens = std::move(p.tokens);
  out.counts = std::move(p.counts);
  out.families = std::move(p.families);
  out.bytes = std::move(owned);
  return out;
}

std::optional<StoredBoundaryCache> read_stored_boundary_cache(const std::filesystem::path& path) {
  auto bytes = read_file_guarded(path, CACHE_READ_LIMIT);
  // A failed read and a read without content both give nothing, and prepare_boundary_stats then
  // counts everything afresh.
  if (!bytes || !*bytes) return std::nullopt;
  return parse_stored_boundary_cache(std::move(**bytes));
}

std::optional<BoundaryCache> decode_boundary_cache(std::string_view bytes) {
  ParsedCache p;
  if (!parse_cache(bytes, p)) return std::nullopt;
  BoundaryCache c;
  c.version = p.version;
  c.schema = std::string(p.schema);
  c.generation = std::string(p.generation);
  c.tokens.assign(p.tokens.begin(), p.tokens.end());
  c.counts = std::move(p.counts);
  for (const FamilyRecord& r : p.families) {
    std::optional<FamilyBits> bits = decode_family_bits(r);
    FamilyKey key{std::string(r.agent), std::string(r.root)};
    // A family that appears twice refuses the cache. The key is copied into the map, not moved,
    // because the sessions below still need it.
    if (!bits || !c.families.emplace(key, std::move(*bits)).second) return std::nullopt;
    bool fine = true;
    const auto add = [&](std::string_view session) {
      // Within an agent a session belongs to one family, so a session met a second time clears
      // `fine`, and later successes cannot set it again.
      fine &= c.sessions.emplace(SessionKey{key.agent, std::string(session)}, key).second;
    };
    if (r.root_is_session) add(r.root);
    r.for_each_other_session(add);
    if (!fine) return std::nullopt;
  }
  return c;
}

std::optional<BoundaryCache> read_boundary_cache(const std::filesystem::path& path) {
  auto bytes = read_file_guarded(path, CACHE_READ_LIMIT);
  if (!bytes || !*bytes) return std::nullopt;
  return decode_boundary_cache(**bytes);
}

// Gives in memory the same layout that write_cache_file puts on disk: the head, then the records
// back to back.
std::string encode_boundary_cache(const BoundaryCache& c) {
  const EncodedCache e(c);
  std::string out;
  put_head(out, e.parts);
  for (const std::string& r : e.records) out += r;
  return out;
}

std::string render_boundary_stats_json(const BoundaryStatsSummary& s) {
  std::string out;
  // Only an estimate to save reallocations; the string still grows when the tokens are longer.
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
                            const BoundaryStatsSummary& summary, const CacheFileParts& parts) {
  Status json_status;
  tbb::task_group json_task;
  // The JSON is written on the pool while this thread writes the cache. The task refers to
  // json_status, so that may be read only after the wait.
  json_task.run([&] { json_status = write_boundary_stats_json(json_path, summary); });
  Status bin_status = write_cache_file(bin_path, parts);
  json_task.wait();
  // Both files are attempted even when one fails; if both fail, the error of the cache is the one
  // returned.
  if (!bin_status) return bin_status;
  return json_status;
}

Status write_boundary_stats(const std::filesystem::path& json_path, const std::filesystem::path& bin_path,
                            const BoundaryStatsSummary& summary, const BoundaryCache& cache) {
  // Must stay alive until the write returns, since the parts refer to its records.
  const EncodedCache e(cache);
  return write_boundary_stats(json_path, bin_path, summary, e.parts);
}

}  // namespace quorl::boundary_stats
