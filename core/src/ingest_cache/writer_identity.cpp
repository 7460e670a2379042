/*
 * Works out a 20-character id for the running program and compares it with the id stored in a
 * cache base's header. The id is taken from the environment, from the environment combined with an
 * MD5 of the executable, or from a fallback, and each form passes through parse or from_digest.
 * Choosing an id and objecting to one are separate: current() passes over bad settings and still
 * returns an id, while current_cache_writer_identity_refusal() reports them. The executable digest
 * and the fallback are held in function statics, so they stay fixed for the life of the process.
 */
#include "ingest_cache/writer_identity.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "bytes.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/guarded_io.h"
#include "text.h"

namespace quorl::ingest_cache {

namespace {

std::optional<Md5Digest> hash_running_executable() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  auto opened = open_regular_read(exe);
  if (!opened) return std::nullopt;
  // The path may name a newer file than the image this process runs (an
  // upgrade in place); only the running image identifies this build.
  struct stat running;
  if (::stat("/proc/self/exe", &running) != 0 || static_cast<uint64_t>(running.st_dev) != opened->meta.device ||
      static_cast<uint64_t>(running.st_ino) != opened->meta.inode)
    return std::nullopt;
  Md5 h;
  std::string chunk;
  chunk.reserve(CACHE_DIGEST_CHUNK);
  for (;;) {
    chunk.clear();
    // Each pass reads at most one chunk, so memory stays bounded whatever the executable's size;
    // an empty chunk marks the end.
    if (!read_to_end(opened->file, chunk, CACHE_DIGEST_CHUNK)) return std::nullopt;
    if (chunk.empty()) break;
    h.update(chunk);
  }
  // The handle check catches a write into the open file, the path check a replacement by another
  // file; either would leave a digest that matches no single image.
  auto open_now = handle_metadata(opened->file.get());
  auto path_now = regular_metadata(exe);
  if (!open_now || !path_now || !same_snapshot(*open_now, opened->meta) || !same_snapshot(*path_now, opened->meta))
    return std::nullopt;
  return h.finish();
}

std::optional<WriterBuildId> explicit_writer_build_id(const char* value) {
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return WriterBuildId::parse(value);
}

WriterBuildId fallback_writer_build_id() {
  static const WriterBuildId id = [] {
    auto digest = direct_executable_digest();
    // The embedded source text is hashed only when there is no executable digest.
    return WriterBuildId::from_digest(digest ? *digest : fallback_seed_digest(cache_module_source_text()));
  }();
  return id;
}

}  // namespace

std::optional<WriterBuildId> WriterBuildId::parse(std::string_view bytes) {
  if (bytes.size() != WRITER_BUILD_ID_LEN) return std::nullopt;
  WriterBuildId id;
  for (size_t i = 0; i < WRITER_BUILD_ID_LEN; ++i) {
    char c = bytes[i];
    // Folding case here lets operator== compare plain characters, so "AB..." and "ab..." are the
    // same id.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    id.chars_[i] = c;
  }
  return id;
}

WriterBuildId WriterBuildId::from_digest(const Md5Digest& digest) {
  WriterBuildId id;
  // Two hex characters per byte: 20 / 2 = 10 bytes fill chars_ exactly, and the digest's other 6
  // bytes are dropped.
  const std::string hex = to_hex(digest.data(), WRITER_BUILD_ID_LEN / 2);
  std::copy(hex.begin(), hex.end(), id.chars_.begin());
  return id;
}

WriterBuildId WriterBuildId::current() {
  // A malformed value is not reported here; it falls through to the next source, as a failed
  // composite does below.
  if (auto id = explicit_writer_build_id(std::getenv(RUNTIME_BUILD_ID_ENV))) return *id;
  if (auto composite = python_composite_writer_build_id(); composite && *composite) return **composite;
  return fallback_writer_build_id();
}

std::optional<Md5Digest> direct_executable_digest() {
  // A failure is kept too: once hashing has failed, later calls return nothing without trying
  // again.
  static const std::optional<Md5Digest> digest = hash_running_executable();
  return digest;
}

WriterBuildId composite_writer_build_id(const WriterBuildId& runtime, const Md5Digest& executable) {
  std::string seed;
  seed.reserve(WRITER_COMPOSITE_DOMAIN.size() + WRITER_BUILD_ID_LEN + 1 + executable.size());
  put_bytes(seed, WRITER_COMPOSITE_DOMAIN);
  put_bytes(seed, runtime.as_str());
  put_u8(seed, 0);
  put_bytes(seed, executable);
  return WriterBuildId::from_digest(md5(seed));
}

Result<std::optional<WriterBuildId>> python_composite_writer_build_id() {
  const char* value = std::getenv(PYTHON_RUNTIME_BUILD_ID_ENV);
  // Unset is a success with no id. A variable set to an empty string goes on to parse, which wants
  // 20 bytes, and so fails.
  if (!value) return std::optional<WriterBuildId>();
  if (!is_valid_utf8(value)) return fail("Python runtime writing-build identity is not Unicode");
  auto runtime = WriterBuildId::parse(value);
  if (!runtime) return fail("Python runtime writing-build identity is not exact 20-hex");
  auto executable = direct_executable_digest();
  if (!executable) return fail("the running ingest executable cannot be identified exactly");
  return std::optional<WriterBuildId>(composite_writer_build_id(*runtime, *executable));
}

Md5Digest fallback_seed_digest(std::string_view cache_source_text) {
  Md5 h;
  std::string head;
  put_bytes(head, WRITER_FALLBACK_DOMAIN);
  put_bytes(head, ENGINE_RELEASE_VERSION);
  put_u32(head, CACHE_VERSION);
  put_u32(head, CACHE_BASE_STORAGE_VERSION);
  h.update(head);
  h.update(cache_source_text);
  return h.finish();
}

std::string current_cache_writer_build_id() { return std::string(WriterBuildId::current().as_str()); }

std::optional<std::string> current_cache_writer_identity_refusal() {
  if (const char* value = std::getenv(RUNTIME_BUILD_ID_ENV)) {
    auto explicit_id = explicit_writer_build_id(value);
    if (!explicit_id) return "explicit writing-build identity is not exact 20-hex";
    auto composite = python_composite_writer_build_id();
    if (!composite) return composite.error().message();
    // An empty composite means the Python variable is unset; the explicit id then stands with
    // nothing to be checked against.
    if (*composite && **composite != *explicit_id)
      return "explicit writing-build identity does not match the Python runtime and running ingest executable";
    return std::nullopt;
  }
  auto composite = python_composite_writer_build_id();
  if (!composite) return composite.error().message();
  return std::nullopt;
}

CacheOwnerProbe probe_cache_owner(const std::filesystem::path& base_path) {
  return probe_cache_owner_for(base_path, WriterBuildId::current());
}

CacheOwnerProbe probe_cache_owner_for(const std::filesystem::path& base_path, const WriterBuildId& current) {
  using Kind = CacheOwnerProbe::Kind;
  // The outer failure means the read went wrong, the inner empty value that there is no file.
  auto read = read_regular_prefix(base_path, BASE_HEADER_LEN);
  if (!read) return {Kind::Unreadable, {}};
  if (!*read) return {Kind::Missing, {}};
  std::string_view bytes = **read;
  // The size test must come first, since substr throws when its start lies past the end. An
  // existing but empty file therefore counts as LegacyUnowned, not Missing.
  if (bytes.size() < 20 || bytes.substr(12, 8) != CACHE_BASE_MAGIC) return {Kind::LegacyUnowned, {}};
  if (bytes.size() < 24) return {Kind::Malformed, {}};
  // Header layout as read here: magic at bytes 12 to 19, storage version at 20 to 23, owner at 24
  // to 43. The size check above guarantees the four version bytes.
  const uint32_t storage = *read_u32(bytes, 20);
  if (storage == CACHE_BASE_STORAGE_VERSION_V2 || storage == CACHE_BASE_STORAGE_VERSION_V3)
    return {Kind::LegacyUnowned, {}};
  if (storage < CACHE_BASE_STORAGE_VERSION_V2) return {Kind::Malformed, {}};
  // Any version above V2 other than V3 must carry an owner, so 24 + 20 = 44 bytes are needed; a
  // 30-byte file with such a version is Malformed.
  auto owner = bytes.size() >= 24 + WRITER_BUILD_ID_LEN ? WriterBuildId::parse(bytes.substr(24, WRITER_BUILD_ID_LEN))
                                                        : std::nullopt;
  if (!owner) return {Kind::Malformed, {}};
  return {*owner == current ? Kind::Current : Kind::Foreign, std::string(owner->as_str())};
}

}  // namespace quorl::ingest_cache
