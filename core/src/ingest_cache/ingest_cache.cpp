#include "ingest_cache/ingest_cache.h"

#include <algorithm>
#include <limits>

#include "event_fname.h"
#include "fs/path_components.h"
#include "ingest_cache/load.h"
#include "ingest_cache/source_keys.h"
#include "text.h"

namespace quorl {

using ingest_cache::CacheGeneration;
using ingest_cache::decode_cache_for;

IngestCache IngestCache::base(EntryMap entries, CacheBacking backing) {
  IngestCache c;
  c.entries_ = std::move(entries);
  c.backing_ = std::move(backing);
  return c;
}

IngestCache IngestCache::foreign_owned() {
  IngestCache c = base({}, CacheBacking{CacheBacking::Rewrite{}});
  c.write_blocked_ = true;
  return c;
}

IngestCache IngestCache::cold() { return base({}, CacheBacking{CacheBacking::Rewrite{}}); }

IngestCache IngestCache::load(const std::filesystem::path& base_path) {
  return load_for_writer(base_path, WriterBuildId::current());
}

IngestCache IngestCache::load_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer) {
  auto decoded = decode_cache_for(base_path, writer);
  if (!decoded) return decoded.error() == CacheDecodeRefusal::ForeignOwner ? foreign_owned() : cold();
  const bool current = decoded->generation == CacheGeneration::Current;
  IngestCache c = base(std::move(decoded->entries), std::move(decoded->backing));
  c.warm_ = current;
  c.force_reparse_ = !current;
  c.last_good_base_ = true;
  return c;
}

IngestCache::Recovered IngestCache::repair(const std::filesystem::path& base_path) {
  return repair_for_writer(base_path, WriterBuildId::current());
}

IngestCache::Recovered IngestCache::repair_for_writer(const std::filesystem::path& base_path,
                                                      const WriterBuildId& writer) {
  auto decoded = decode_cache_for(base_path, writer);
  IngestCache c = cold();
  std::optional<CacheDecodeRefusal> refusal;
  if (decoded) {
    // The decoded journal cursor is dropped: a repair always writes a new base.
    c.entries_ = std::move(decoded->entries);
    c.last_good_base_ = true;
  } else {
    refusal = decoded.error();
    if (*refusal == CacheDecodeRefusal::ForeignOwner) c = foreign_owned();
    c.discarded_base_ = true;
  }
  c.force_reparse_ = true;
  c.repair_mode_ = true;
  return {std::move(c), refusal};
}

IngestCache::Recovered IngestCache::guarded_retry(const std::filesystem::path& base_path) {
  return guarded_retry_for_writer(base_path, WriterBuildId::current());
}

IngestCache::Recovered IngestCache::guarded_retry_for_writer(const std::filesystem::path& base_path,
                                                             const WriterBuildId& writer) {
  auto decoded = decode_cache_for(base_path, writer);
  IngestCache c = cold();
  std::optional<CacheDecodeRefusal> refusal;
  if (decoded) {
    const bool current = decoded->generation == CacheGeneration::Current;
    c = base(std::move(decoded->entries), std::move(decoded->backing));
    c.warm_ = current;
    c.force_reparse_ = !current;
    c.last_good_base_ = true;
  } else {
    refusal = decoded.error();
    if (*refusal == CacheDecodeRefusal::ForeignOwner) c = foreign_owned();
    c.force_reparse_ = true;
    c.discarded_base_ = true;
  }
  c.repair_mode_ = true;
  c.allow_stable_deletions_ = true;
  return {std::move(c), refusal};
}

void IngestCache::put_entry(std::string key, Entry entry) {
  deleted_.erase(key);
  dirty_.insert(key);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<IngestCache::Entry> IngestCache::remove_entry(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  dirty_.erase(it->first);
  deleted_.insert(it->first);
  entries_.erase(it);
  return e;
}

bool IngestCache::rename_entry(std::string_view old_key, std::string new_key) {
  auto e = remove_entry(old_key);
  if (!e) return false;
  put_entry(std::move(new_key), std::move(*e));
  return true;
}

void IngestCache::touch_event_keys(std::span<const ingest_cache::CEventKey> keys) {
  for (const auto& k : keys) {
    touched_.insert(k.session);
    event_touched_.insert(event_fname(k.agent, k.session));
  }
}

void IngestCache::mark_guarded_stale() {
  guarded_stale_ = true;
  if (guard_epoch_ != std::numeric_limits<uint64_t>::max()) ++guard_epoch_;
}

bool IngestCache::stable_deletions_provable() const {
  return allow_stable_deletions_ && (!discarded_base_ || discarded_base_confirmed_);
}

void IngestCache::record_source_read_issue(std::string_view agent, const std::filesystem::path& path,
                                           std::string_view kind, std::string reason) {
  SourceReadIssue issue{std::string(agent), lossy_utf8(path.native()), std::string(kind), std::move(reason)};
  for (const auto& i : source_read_issues_)
    if (i.agent == issue.agent && i.kind == issue.kind && i.reason == issue.reason && paths_equal(i.path, issue.path))
      return;
  source_read_issues_.push_back(std::move(issue));
}

void IngestCache::set_repair_expectations(std::set<std::string, std::less<>> agents,
                                          std::set<std::filesystem::path> paths) {
  repair_expected_agents_ = std::move(agents);
  repair_expected_paths_ = std::move(paths);
}

void IngestCache::set_current_source_snapshot(const ingest_cache::SourceSnapshotView& view) {
  if (!view.complete()) return;
  current_snapshot_complete_ = true;
  coverage_expected_paths_ = ingest_cache::coverage_paths(view);
  source_stamps_ = ingest_cache::stat_stamps(view);
}

void IngestCache::allow_repeated_missing_roots(std::set<std::string, std::less<>> agents) {
  repeated_absent_agents_ = std::move(agents);
}

std::optional<std::vector<std::filesystem::path>> IngestCache::preflight_source_paths(
    const std::filesystem::path& root) const {
  if (!current_snapshot_complete_) return std::nullopt;
  std::vector<std::filesystem::path> out;
  for (const auto& p : coverage_expected_paths_)
    if (ingest_cache::source_path_within(p, root)) out.push_back(p);
  std::sort(out.begin(), out.end(), PathComponentLess{});
  return out;
}

}  // namespace quorl
