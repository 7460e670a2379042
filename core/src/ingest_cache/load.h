#pragma once
// Reading the parse cache: the base file, which build wrote it, its envelope,
// its payload (migrating the older versions still accepted) and the committed
// frames of its journal. Nothing here fails the run: every reason not to use
// the file is a `CacheDecodeRefusal`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "ingest_cache/backing.h"
#include "ingest_cache/codec.h"
#include "ingest_cache/decode_refusal.h"
#include "ingest_cache/records.h"
#include "ingest_cache/writer_identity.h"

namespace quorl::ingest_cache {

enum class CacheGeneration : uint8_t {
  // The current version, and no entry carries `legacy_needs_reparse`.
  Current,
  // Older rows kept as fallback but due for a complete re-parse, or a current
  // payload whose migration an earlier partial run did not finish.
  LegacyReparse,
};

struct DecodedPayload {
  EntryMap entries;
  CacheGeneration generation = CacheGeneration::Current;
  uint32_t version = 0;
  // Laid out as the current CacheFile; only then is the journal trusted.
  bool current_wire = false;
  // An entry of a current-wire payload was marked for reparse (see CacheFile).
  bool any_needs_reparse = false;
};

struct DecodedCache {
  EntryMap entries;
  CacheGeneration generation = CacheGeneration::Current;
  // `Delta` only for a current generation of the current wire shape.
  CacheBacking backing;
};

using DecodeResult = std::expected<DecodedCache, CacheDecodeRefusal>;

// Reads, checks and decodes the base at `base_path` and replays its journal.
// A base owned by another build is refused as ForeignOwner unless
// `adopt_foreign` is set.
DecodeResult decode_cache_owned(const std::filesystem::path& base_path, const WriterBuildId& writer, bool adopt_foreign);
DecodeResult decode_cache_for(const std::filesystem::path& base_path, const WriterBuildId& writer);

// Decodes a payload and applies the version policy. `cache_path` locates the
// intake_stats.json that a version 8 migration consults. Without
// `judge_current` a current file's generation is left to the caller, which
// judges it once its journal is replayed.
std::expected<DecodedPayload, CacheDecodeRefusal> decode_cache_payload(std::string_view payload,
                                                                       const std::filesystem::path& cache_path,
                                                                       Texts texts = Texts::copied,
                                                                       bool judge_current = true);

// Replays the committed frames of the journal at `journal_path` that belong to
// the base `instance` into `entries`, up to the first frame that is not good.
// `marked`, when given, is set when a replayed entry is marked for reparse.
JournalCursor replay_journal(const std::filesystem::path& journal_path, const CacheInstance& instance,
                             EntryMap& entries, bool* marked = nullptr);

// The source keys that produced events according to the intake_stats.json
// beside the cache; empty when it is missing or malformed.
KeySet legacy_eventful_keys(const std::filesystem::path& cache_path);

}  // namespace quorl::ingest_cache
