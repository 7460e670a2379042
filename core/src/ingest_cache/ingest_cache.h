#pragma once
// The per-run handle of the parse cache: the entries decoded at load, the
// backing that staging writes against, and the flags that say how far the run
// may trust them. One index run makes exactly one, through `load`, `cold`,
// `repair` or `guarded_retry`, before any adapter runs.

#include <filesystem>
#include <optional>
#include <utility>

#include "ingest_cache/backing.h"
#include "ingest_cache/decode_refusal.h"
#include "ingest_cache/records.h"
#include "ingest_cache/writer_identity.h"

namespace quorl {

class IngestCache {
 public:
  using Entry = ingest_cache::Entry;
  using EntryMap = ingest_cache::EntryMap;
  using CacheBacking = ingest_cache::CacheBacking;
  using CacheDecodeRefusal = ingest_cache::CacheDecodeRefusal;
  using WriterBuildId = ingest_cache::WriterBuildId;
  // A recovery constructor's cache and the refusal that emptied it, if any.
  using Recovered = std::pair<IngestCache, std::optional<CacheDecodeRefusal>>;

  // The given entries and backing, every flag clear.
  static IngestCache base(EntryMap entries, CacheBacking backing);
  // No entries, a whole-base backing, and writes refused: the base on disk
  // belongs to another build.
  static IngestCache foreign_owned();

  // An ordinary incremental run: the decoded cache, warm when it is current.
  // Any refusal leaves a cold cache (a foreign one a write-blocked cache).
  static IngestCache load(const std::filesystem::path& base_path);
  static IngestCache load_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer);
  // A `--full` run: nothing is read.
  static IngestCache cold();
  // An automatic repair: every cacheable source goes through its parser, the
  // decoded rows stay as fallback, and the next save writes a whole base.
  static Recovered repair(const std::filesystem::path& base_path);
  static Recovered repair_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer);
  // The retry of a run whose sources moved during publication: cache hits stay,
  // the repair guards are armed and stable deletions are allowed.
  static Recovered guarded_retry(const std::filesystem::path& base_path);
  static Recovered guarded_retry_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer);

  const EntryMap& entries() const { return entries_; }
  const CacheBacking& backing() const { return backing_; }
  bool write_blocked() const { return write_blocked_; }
  bool warm() const { return warm_; }
  bool force_reparse() const { return force_reparse_; }
  bool repair_mode() const { return repair_mode_; }
  bool allow_stable_deletions() const { return allow_stable_deletions_; }
  bool discarded_base() const { return discarded_base_; }
  bool last_good_base() const { return last_good_base_; }

 private:
  IngestCache() = default;

  EntryMap entries_;
  CacheBacking backing_{CacheBacking::Rewrite{}};
  // The base on disk belongs to another build: staging must refuse to write
  // over it, even after a later decode refusal.
  bool write_blocked_ = false;
  // A valid current generation was loaded: only changed sources are re-parsed.
  bool warm_ = false;
  // Every stat- and token-keyed source is parsed even on a cache hit.
  bool force_reparse_ = false;
  // An automatic repair or a guarded retry: arms the repair guards.
  bool repair_mode_ = false;
  // A source absent from both the preflight and the adapter may be deleted.
  bool allow_stable_deletions_ = false;
  // Recovery started without last good rows because the base was refused.
  bool discarded_base_ = false;
  // A last good generation was decoded: a missing entry is a positive fact.
  bool last_good_base_ = false;
};

}  // namespace quorl
