#pragma once
// The two files of the parse cache and the digest that guards their payloads.
//
// Base `.ingest_cache.bin`, storage version 4 (the only layout written):
//    0  u32  semantic version (22)
//    4  u64  zero
//   12  8    magic "QORLCB01"
//   20  u32  storage version (4)
//   24  20   owner: writer build identity, 20 characters 0-9 a-f
//   44  16   instance identifier
//   60  u64  raw payload length
//   68  16   cache_digest of the payload
//   84  u32  codec (0: stored as is)
//   88  u32  reserved, 0
//   92  u64  stored length
//  100  ...  stored payload (an encoded CacheFile)
// Still read: storage version 3 (80 bytes: instance 24, raw length 40, digest
// 48, codec 64, reserved 68, stored length 72; no owner), storage version 2 (64
// bytes: instance 24, raw length 40, digest 48; no codec, stored = raw; no
// owner), and a legacy bare payload: any file without the magic at 12, whose
// instance is the MD5 of the whole file. Bytes 0 to 11 of a wrapped base read
// as an empty version 22 payload, so a reader of bare payloads finds no hits.
//
// Journal `.ingest_cache.bin.journal`: "QORLCJ01", u32 storage version 2, the
// 16-byte instance of its base; then frames back to back, each
//    0  "QORLCF01", u64 from, u64 to (= from + 1), u64 payload length,
//       16-byte cache_digest of the payload
//   48  payload (an encoded JournalDelta)
//       commit footer: "QORLCOM1", u64 to, u64 payload length, the digest.
// The footer is written last, so a frame cut short by a crash never commits.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "digest.h"
#include "error.h"
#include "ingest_cache/decode_refusal.h"
#include "ingest_cache/records.h"
#include "ingest_cache/writer_identity.h"

namespace quorl::ingest_cache {

inline constexpr std::string_view CACHE_BASE_MAGIC = "QORLCB01";
inline constexpr std::string_view CACHE_JOURNAL_MAGIC = "QORLCJ01";
inline constexpr std::string_view CACHE_FRAME_MAGIC = "QORLCF01";
inline constexpr std::string_view CACHE_COMMIT_MAGIC = "QORLCOM1";
inline constexpr uint32_t CACHE_BASE_STORAGE_VERSION = 4;
inline constexpr uint32_t CACHE_BASE_STORAGE_VERSION_V3 = 3;
inline constexpr uint32_t CACHE_BASE_STORAGE_VERSION_V2 = 2;
inline constexpr uint32_t CACHE_STORAGE_VERSION = 2;
inline constexpr uint32_t CACHE_CODEC_NONE = 0;
// A compressed form that only another platform's build writes; its header is
// validated, its payload never decoded here.
inline constexpr uint32_t CACHE_CODEC_XPRESS = 1;
inline constexpr uint64_t MAX_COMPRESSED_CACHE_RAW_BYTES = uint64_t{8} << 30;
inline constexpr uint64_t MAX_COMPRESSED_CACHE_EXPANSION = 64;
inline constexpr uint64_t MAX_COMPRESSED_CACHE_SLACK = uint64_t{16} << 20;
inline constexpr size_t CACHE_DIGEST_CHUNK = size_t{1} << 20;
inline constexpr size_t BASE_HEADER_V2_LEN = 64;
inline constexpr size_t BASE_HEADER_V3_LEN = 80;
inline constexpr size_t BASE_HEADER_LEN = 100;
inline constexpr size_t JOURNAL_HEADER_LEN = 28;
inline constexpr size_t FRAME_HEADER_LEN = 48;
inline constexpr size_t FRAME_FOOTER_LEN = 40;
inline constexpr uint64_t MAX_FRAME_BYTES = uint64_t{512} << 20;

// The root of cache_digest begins with this domain (21 characters and a NUL).
inline constexpr std::string_view CACHE_DIGEST_DOMAIN{"quorl-cache-digest-v2\0", 22};

using CacheInstance = std::array<uint8_t, 16>;

// A parsed base header.
struct BaseHeader {
  uint32_t storage_version = 0;
  std::optional<WriterBuildId> writer_build_id;  // storage version 4 only
  CacheInstance instance{};
  uint64_t raw_len = 0;
  uint64_t stored_len = 0;
  uint32_t codec = 0;
  Md5Digest payload_digest{};
  size_t header_len = 0;

  bool operator==(const BaseHeader&) const = default;
};

// The parse cache's base and its journal in the data directory.
inline constexpr std::string_view INGEST_CACHE_FILE = ".ingest_cache.bin";
inline constexpr std::string_view INGEST_CACHE_JOURNAL_FILE = ".ingest_cache.bin.journal";

// The base's file name with ".journal" appended, in the same directory ("ingest-cache" when
// the path has no file name).
std::filesystem::path cache_journal_path(const std::filesystem::path& base_path);

// The complete bytes of a version 4 base of `entries` owned by the current
// writer identity / by `writer`. Each call gets a fresh instance.
std::string encode_cache_base(const EntryMap& entries);
std::string encode_cache_base_for(const EntryMap& entries, const WriterBuildId& writer);

// The codec and the stored bytes of a payload: always stored as is here.
std::pair<uint32_t, std::string_view> stored_cache_payload(std::string_view payload);

// The 28 journal header bytes.
std::string encode_journal_header(const CacheInstance& base_instance);

// One frame; fails with "ingest cache delta is too large" when the payload
// exceeds MAX_FRAME_BYTES.
Result<std::string> encode_journal_frame(uint64_t from, uint64_t to, const JournalDelta& delta);
// The frame around an already encoded payload, same limit.
Result<std::string> journal_frame_from_payload(uint64_t from, uint64_t to, std::string_view payload);
bool frame_payload_fits(uint64_t payload_len);

std::expected<BaseHeader, CacheDecodeRefusal> parse_base_header(std::string_view bytes);

// The owner named by a base's header: absent for storage versions 0 to 3.
std::expected<std::optional<WriterBuildId>, CacheDecodeRefusal> base_writer_build_id(std::string_view bytes);

// MD5 leaves over 1 MiB chunks (hashed on the worker pool when there are
// several), bound by a root over the domain, the total length, the leaf count
// and the leaves. Differs from the plain MD5 even for one leaf.
Md5Digest cache_digest(std::string_view bytes);

// MD5 of the wall clock (ns, u128), the process id (u32) and a process-wide
// counter (u64): unique for every base this process writes.
CacheInstance new_cache_instance();

std::optional<uint32_t> read_u32(std::string_view bytes, size_t offset);
std::optional<uint64_t> read_u64(std::string_view bytes, size_t offset);
std::optional<Md5Digest> read_digest(std::string_view bytes, size_t offset);

}  // namespace quorl::ingest_cache
