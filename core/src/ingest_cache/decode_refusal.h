#pragma once
// Why an on-disk parse cache was not used. None of these is an error of the
// run: loading turns each into an empty (or write-blocked) cache.

#include <cstdint>
#include <string_view>

namespace quorl::ingest_cache {

enum class CacheDecodeRefusal : uint8_t {
  MissingFile,
  UnreadableFile,
  ForeignOwner,
  BaseHeader,
  BaseLengthMismatch,
  PayloadDigestMismatch,
  StorageVersion,
  PayloadShape,
};

constexpr std::string_view label(CacheDecodeRefusal r) {
  switch (r) {
    case CacheDecodeRefusal::MissingFile: return "missing cache file";
    case CacheDecodeRefusal::UnreadableFile: return "unreadable cache file";
    case CacheDecodeRefusal::ForeignOwner: return "cache owned by another build";
    case CacheDecodeRefusal::BaseHeader: return "malformed cache header";
    case CacheDecodeRefusal::BaseLengthMismatch: return "cache length mismatch";
    case CacheDecodeRefusal::PayloadDigestMismatch: return "cache digest mismatch";
    case CacheDecodeRefusal::StorageVersion: return "cache version mismatch";
    case CacheDecodeRefusal::PayloadShape: return "undecodable cache payload";
  }
  return "";
}

// The bytes were read and this build can never decode them: no retry changes
// the verdict, so recovery discards the base and re-parses.
constexpr bool is_undecodable(CacheDecodeRefusal r) {
  return r == CacheDecodeRefusal::BaseHeader || r == CacheDecodeRefusal::BaseLengthMismatch ||
         r == CacheDecodeRefusal::PayloadDigestMismatch || r == CacheDecodeRefusal::StorageVersion ||
         r == CacheDecodeRefusal::PayloadShape;
}

}  // namespace quorl::ingest_cache
