#pragma once
// The per-run handle of the parse cache: the entries decoded at load, the
// backing that staging writes against, and the flags that say how far the run
// may trust them. One index run makes exactly one, through `load`, `cold`,
// `repair` or `guarded_retry`, before any adapter runs.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest_cache/backing.h"
#include "ingest_cache/decode_refusal.h"
#include "ingest/adapter.h"
#include "ingest_cache/records.h"
#include "ingest_cache/snapshot_view.h"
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

  // Entry operations. The last one on a key decides whether it stands in
  // `dirty` or in `deleted`.
  void put_entry(std::string key, Entry entry);
  std::optional<Entry> remove_entry(std::string_view key);
  bool rename_entry(std::string_view old_key, std::string new_key);
  template <class Change>
  bool update_entry(std::string_view key, Change&& change) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    change(it->second);
    deleted_.erase(it->first);
    dirty_.insert(it->first);
    return true;
  }
  template <class Pred>
  void remove_entries_where(Pred&& pred) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : entries_)
      if (pred(key, entry)) keys.push_back(key);
    for (const std::string& key : keys) remove_entry(key);
  }
  const ingest_cache::KeySet& dirty() const { return dirty_; }
  const ingest_cache::KeySet& deleted() const { return deleted_; }

  void touch_event_keys(std::span<const ingest_cache::CEventKey> keys);
  void touch_session(std::string_view session) { touched_.emplace(session); }
  const std::set<std::string, std::less<>>& touched() const { return touched_; }
  const std::set<std::string, std::less<>>& event_touched() const { return event_touched_; }

  void mark_guarded_stale();
  bool guarded_stale() const { return guarded_stale_; }
  uint64_t guard_epoch() const { return guard_epoch_; }
  void mark_output_incomplete() { output_incomplete_ = true; }
  bool source_snapshot_safe() const { return !guarded_stale_; }
  bool output_complete() const { return !output_incomplete_; }
  bool stable_deletions_provable() const;

  void record_source_read_issue(std::string_view agent, const std::filesystem::path& path, std::string_view kind,
                                std::string reason);
  const std::vector<SourceReadIssue>& source_read_issues() const { return source_read_issues_; }

  void set_repair_expectations(std::set<std::string, std::less<>> agents, std::set<std::filesystem::path> paths);
  void set_current_source_snapshot(const ingest_cache::SourceSnapshotView& view);
  void allow_repeated_missing_roots(std::set<std::string, std::less<>> agents);
  void allow_validated_repair_deletions() { allow_stable_deletions_ = true; }
  void confirm_discarded_base_observation() { discarded_base_confirmed_ = true; }

  const std::set<std::filesystem::path>& repair_expected_paths() const { return repair_expected_paths_; }
  const std::set<std::filesystem::path>& coverage_expected_paths() const { return coverage_expected_paths_; }
  const std::map<std::filesystem::path, ingest_cache::SourceStatStamp>& source_stamps() const {
    return source_stamps_;
  }
  const std::set<std::string, std::less<>>& repeated_absent_agents() const { return repeated_absent_agents_; }
  // The complete preflight's source paths within `root`, in path order;
  // nothing without a complete preflight.
  std::optional<std::vector<std::filesystem::path>> preflight_source_paths(const std::filesystem::path& root) const;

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

  ingest_cache::KeySet dirty_;
  ingest_cache::KeySet deleted_;
  std::set<std::string, std::less<>> touched_;
  std::set<std::string, std::less<>> event_touched_;
  bool guarded_stale_ = false;
  uint64_t guard_epoch_ = 0;
  bool output_incomplete_ = false;
  bool discarded_base_confirmed_ = false;
  bool current_snapshot_complete_ = false;
  std::set<std::string, std::less<>> repair_expected_agents_;
  std::set<std::filesystem::path> repair_expected_paths_;
  std::set<std::string, std::less<>> repeated_absent_agents_;
  std::set<std::filesystem::path> coverage_expected_paths_;
  std::map<std::filesystem::path, ingest_cache::SourceStatStamp> source_stamps_;
  std::vector<SourceReadIssue> source_read_issues_;
};

}  // namespace quorl
