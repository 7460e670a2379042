#include "ingest_cache/base_journal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <tbb/parallel_for.h>

#include "bytes.h"
#include "console.h"
#include "ingest_cache/codec.h"
#include "text.h"

namespace quorl::ingest_cache {

namespace {

bool is_accepted_semantic_version(uint32_t v) { return v == CACHE_VERSION || v == CACHE_VERSION - 1 || v == 18 || v == 19; }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

template <size_t N>
std::array<uint8_t, N> array_at(std::string_view bytes, size_t offset) {
  std::array<uint8_t, N> a{};
  std::memcpy(a.data(), bytes.data() + offset, N);
  return a;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::filesystem::path cache_journal_path(const std::filesystem::path& base_path) {
  std::string name = base_path.has_filename() ? lossy_utf8(base_path.filename().native()) : "ingest-cache";
  return base_path.parent_path() / (name + ".journal");
}

std::string encode_cache_base(const EntryMap& entries) {
  return encode_cache_base_for(entries, WriterBuildId::current());
}

std::string encode_cache_base_for(const EntryMap& entries, const WriterBuildId& writer) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  std::string payload = encode_cache_file(CacheFileRef{CACHE_VERSION, entries});
  const double serialize_ms = ms_since(t0);

  t0 = Clock::now();
  const Md5Digest digest = cache_digest(payload);
  const double digest_ms = ms_since(t0);

  t0 = Clock::now();
  auto [codec, stored] = stored_cache_payload(payload);
  const double store_ms = ms_since(t0);

  t0 = Clock::now();
  std::string out;
  out.reserve(BASE_HEADER_LEN + stored.size());
  put_u32(out, CACHE_VERSION);
  put_u64(out, 0);
  put_bytes(out, CACHE_BASE_MAGIC);
  put_u32(out, CACHE_BASE_STORAGE_VERSION);
  put_bytes(out, writer.as_str());
  put_bytes(out, new_cache_instance());
  put_u64(out, payload.size());
  put_bytes(out, digest);
  put_u32(out, codec);
  put_u32(out, 0);
  put_u64(out, stored.size());
  put_bytes(out, stored);
  const double assemble_ms = ms_since(t0);

  if (std::getenv("QUORL_DEBUG")) {
    constexpr double MIB = 1024.0 * 1024.0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "* [quorl cache] base serialize %.1fms \xc2\xb7 digest %.1fms \xc2\xb7 store %.1fms \xc2\xb7 "
                  "assemble %.1fms \xc2\xb7 %.1f/%.1fMiB\n",
                  serialize_ms, digest_ms, store_ms, assemble_ms, static_cast<double>(out.size()) / MIB,
                  static_cast<double>(payload.size()) / MIB);
    write_stderr(line);
  }
  return out;
}

std::pair<uint32_t, std::string_view> stored_cache_payload(std::string_view payload) {
  return {CACHE_CODEC_NONE, payload};
}

std::string encode_journal_header(const CacheInstance& base_instance) {
  std::string out;
  out.reserve(JOURNAL_HEADER_LEN);
  put_bytes(out, CACHE_JOURNAL_MAGIC);
  put_u32(out, CACHE_STORAGE_VERSION);
  put_bytes(out, base_instance);
  return out;
}

bool frame_payload_fits(uint64_t payload_len) { return payload_len <= MAX_FRAME_BYTES; }

Result<std::string> journal_frame_from_payload(uint64_t from, uint64_t to, std::string_view payload) {
  if (!frame_payload_fits(payload.size())) return fail("ingest cache delta is too large");
  const Md5Digest digest = cache_digest(payload);
  std::string out;
  out.reserve(FRAME_HEADER_LEN + payload.size() + FRAME_FOOTER_LEN);
  put_bytes(out, CACHE_FRAME_MAGIC);
  put_u64(out, from);
  put_u64(out, to);
  put_u64(out, payload.size());
  put_bytes(out, digest);
  put_bytes(out, payload);
  put_bytes(out, CACHE_COMMIT_MAGIC);
  put_u64(out, to);
  put_u64(out, payload.size());
  put_bytes(out, digest);
  return out;
}

Result<std::string> encode_journal_frame(uint64_t from, uint64_t to, const JournalDelta& delta) {
  return journal_frame_from_payload(from, to, encode_journal_delta(delta));
}

std::expected<std::optional<WriterBuildId>, CacheDecodeRefusal> base_writer_build_id(std::string_view bytes) {
  using R = std::expected<std::optional<WriterBuildId>, CacheDecodeRefusal>;
  if (bytes.size() < 24 || read_u64(bytes, 4) != 0 || bytes.substr(12, 8) != CACHE_BASE_MAGIC)
    return R(std::unexpect, CacheDecodeRefusal::BaseHeader);
  const uint32_t storage = *read_u32(bytes, 20);
  if (storage < CACHE_BASE_STORAGE_VERSION) return std::optional<WriterBuildId>();
  if (bytes.size() < 24 + WRITER_BUILD_ID_LEN) return R(std::unexpect, CacheDecodeRefusal::BaseHeader);
  auto id = WriterBuildId::parse(bytes.substr(24, WRITER_BUILD_ID_LEN));
  if (!id) return R(std::unexpect, CacheDecodeRefusal::BaseHeader);
  return std::optional<WriterBuildId>(*id);
}

std::expected<BaseHeader, CacheDecodeRefusal> parse_base_header(std::string_view bytes) {
  using R = std::expected<BaseHeader, CacheDecodeRefusal>;
  auto refuse = [](CacheDecodeRefusal r) { return R(std::unexpect, r); };
  if (bytes.size() < 4) return refuse(CacheDecodeRefusal::BaseHeader);
  auto owner = base_writer_build_id(bytes);
  if (!owner) return refuse(owner.error());
  if (!is_accepted_semantic_version(*read_u32(bytes, 0))) return refuse(CacheDecodeRefusal::StorageVersion);

  BaseHeader h;
  h.storage_version = *read_u32(bytes, 20);
  switch (h.storage_version) {
    case CACHE_BASE_STORAGE_VERSION_V2:
      if (bytes.size() < BASE_HEADER_V2_LEN) return refuse(CacheDecodeRefusal::BaseHeader);
      h.instance = array_at<16>(bytes, 24);
      h.raw_len = *read_u64(bytes, 40);
      h.payload_digest = array_at<16>(bytes, 48);
      h.header_len = BASE_HEADER_V2_LEN;
      h.codec = CACHE_CODEC_NONE;
      h.stored_len = h.raw_len;
      break;
    case CACHE_BASE_STORAGE_VERSION_V3:
      if (bytes.size() < BASE_HEADER_V3_LEN || read_u32(bytes, 68) != 0) return refuse(CacheDecodeRefusal::BaseHeader);
      h.instance = array_at<16>(bytes, 24);
      h.raw_len = *read_u64(bytes, 40);
      h.payload_digest = array_at<16>(bytes, 48);
      h.codec = *read_u32(bytes, 64);
      h.stored_len = *read_u64(bytes, 72);
      h.header_len = BASE_HEADER_V3_LEN;
      break;
    case CACHE_BASE_STORAGE_VERSION:
      if (bytes.size() < BASE_HEADER_LEN || read_u32(bytes, 88) != 0) return refuse(CacheDecodeRefusal::BaseHeader);
      h.writer_build_id = *owner;
      h.instance = array_at<16>(bytes, 44);
      h.raw_len = *read_u64(bytes, 60);
      h.payload_digest = array_at<16>(bytes, 68);
      h.codec = *read_u32(bytes, 84);
      h.stored_len = *read_u64(bytes, 92);
      h.header_len = BASE_HEADER_LEN;
      break;
    default:
      return refuse(CacheDecodeRefusal::StorageVersion);
  }

  if (h.raw_len == 0) return refuse(CacheDecodeRefusal::BaseHeader);
  if (h.codec == CACHE_CODEC_NONE) {
    if (h.stored_len != h.raw_len) return refuse(CacheDecodeRefusal::BaseHeader);
  } else if (h.codec == CACHE_CODEC_XPRESS) {
    const uint64_t expansion_limit =
        saturating_add(saturating_mul(h.stored_len, MAX_COMPRESSED_CACHE_EXPANSION), MAX_COMPRESSED_CACHE_SLACK);
    if (h.stored_len == 0 || h.stored_len >= h.raw_len || h.raw_len > MAX_COMPRESSED_CACHE_RAW_BYTES ||
        h.raw_len > expansion_limit)
      return refuse(CacheDecodeRefusal::BaseHeader);
  } else {
    return refuse(CacheDecodeRefusal::BaseHeader);
  }
  return h;
}

Md5Digest cache_digest(std::string_view bytes) {
  const size_t leaves = bytes.size() <= CACHE_DIGEST_CHUNK ? 1 : (bytes.size() + CACHE_DIGEST_CHUNK - 1) / CACHE_DIGEST_CHUNK;
  std::vector<Md5Digest> leaf(leaves);
  auto chunk = [&](size_t i) { return bytes.substr(i * CACHE_DIGEST_CHUNK, CACHE_DIGEST_CHUNK); };
  if (leaves == 1) {
    leaf[0] = md5(bytes);
  } else {
    tbb::parallel_for(size_t{0}, leaves, [&](size_t i) { leaf[i] = md5(chunk(i)); });
  }
  std::string head;
  put_bytes(head, CACHE_DIGEST_DOMAIN);
  put_u64(head, bytes.size());
  put_u64(head, leaves);
  Md5 root;
  root.update(head);
  for (const Md5Digest& d : leaf) root.update(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  return root.finish();
}

CacheInstance new_cache_instance() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t serial = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string seed;
  seed.reserve(28);
  put_u64(seed, nanos > 0 ? static_cast<uint64_t>(nanos) : 0);  // low half of the u128
  put_u64(seed, 0);                                               // high half
  put_u32(seed, static_cast<uint32_t>(::getpid()));
  put_u64(seed, serial);
  return md5(seed);
}

std::optional<uint32_t> read_u32(std::string_view bytes, size_t offset) { return read_u32_at(bytes, offset); }
std::optional<uint64_t> read_u64(std::string_view bytes, size_t offset) { return read_u64_at(bytes, offset); }

std::optional<Md5Digest> read_digest(std::string_view bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 16) return std::nullopt;
  return array_at<16>(bytes, offset);
}

}  // namespace quorl::ingest_cache
