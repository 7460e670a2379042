#pragma once
// Which build may write the parse cache. Every base this engine writes names
// its writer build identity; a build decodes and extends only caches that it
// wrote itself. The identity comes, in this order, from QUORL_RUNTIME_BUILD_ID,
// from the front end's runtime identity combined with the digest of the running
// executable, or from a fallback derived from the executable (or, when that
// cannot be read, from the cache code embedded in it).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "digest.h"
#include "error.h"

namespace quorl::ingest_cache {

inline constexpr size_t WRITER_BUILD_ID_LEN = 20;

inline constexpr const char* RUNTIME_BUILD_ID_ENV = "QUORL_RUNTIME_BUILD_ID";
inline constexpr const char* PYTHON_RUNTIME_BUILD_ID_ENV = "QUORL_PYTHON_RUNTIME_BUILD_ID";

// Seed prefixes of the derived identities; each ends in one NUL byte. The
// composite one is shared with the front end, which derives the explicit
// identity it passes the same way: never change either.
inline constexpr std::string_view WRITER_COMPOSITE_DOMAIN{"quorl-runtime-writer-v1\0", 24};
inline constexpr std::string_view WRITER_FALLBACK_DOMAIN{"quorl-cache-writer-fallback-id-v1\0", 34};

// The release whose cache code the fallback identity covers.
inline constexpr std::string_view ENGINE_RELEASE_VERSION = QUORL_ENGINE_VERSION;

// Exactly 20 characters 0-9 and a-f.
class WriterBuildId {
 public:
  // Exactly 20 bytes of 0-9, a-f or A-F (kept in lowercase); otherwise nothing.
  static std::optional<WriterBuildId> parse(std::string_view bytes);
  // Lowercase hexadecimal of the digest's first 10 bytes.
  static WriterBuildId from_digest(const Md5Digest& digest);
  // The identity this engine writes under; never fails. Reads the
  // environment on every call; only the fallback is computed once.
  static WriterBuildId current();

  std::string_view as_str() const { return {chars_.data(), chars_.size()}; }
  bool operator==(const WriterBuildId&) const = default;

 private:
  std::array<char, WRITER_BUILD_ID_LEN> chars_{};
};

// MD5 of the running executable, computed once per process; nothing when the
// executable cannot be read exactly (it is not a regular file, or it is not
// the file this process runs, or it changed while being read).
std::optional<Md5Digest> direct_executable_digest();

// The identity derived from the front end's runtime identity and the
// executable digest: from_digest(MD5(composite domain, runtime id, NUL, digest)).
WriterBuildId composite_writer_build_id(const WriterBuildId& runtime, const Md5Digest& executable);

// Nothing when QUORL_PYTHON_RUNTIME_BUILD_ID is unset; else the composite
// identity, or a failure when the variable is malformed or the executable
// cannot be identified.
Result<std::optional<WriterBuildId>> python_composite_writer_build_id();

// The fallback seed's digest when the executable cannot be read: MD5 of the
// fallback domain, the release version, the cache and base storage versions
// (u32 each) and the cache code's text.
Md5Digest fallback_seed_digest(std::string_view cache_source_text);

// The text of the parse cache's own sources, embedded at build time.
std::string_view cache_module_source_text();

// The 20-character text of WriterBuildId::current().
std::string current_cache_writer_build_id();

// Nothing when the writer identity is sound; otherwise why this engine must
// not write (the explicit identity is malformed or belongs to another
// executable, or the composite one cannot be formed).
std::optional<std::string> current_cache_writer_identity_refusal();

// The owner of a base as its first 100 bytes show it.
struct CacheOwnerProbe {
  enum class Kind { Missing, LegacyUnowned, Current, Foreign, Unreadable, Malformed };
  Kind kind = Kind::Missing;
  std::string build_id;  // the owner's lowercase text for Current and Foreign

  bool operator==(const CacheOwnerProbe&) const = default;
};

// Reads at most the header; never decodes the payload or changes the file.
CacheOwnerProbe probe_cache_owner(const std::filesystem::path& base_path);
// The same against a given identity.
CacheOwnerProbe probe_cache_owner_for(const std::filesystem::path& base_path, const WriterBuildId& current);

}  // namespace quorl::ingest_cache
