#pragma once
// The per-run handle of the parse cache: the entries decoded at load, what this
// run changed, the flags that say how far the run may trust the cache and its
// sources, and the expectations the index run hands in before ingest.
//
// One index run makes exactly one, through `load`, `cold`, `repair` or
// `guarded_retry`, then calls, in this order and before any adapter runs:
// `set_repair_expectations`; `set_published_material` and
// `set_published_blind_scopes`; `set_current_source_snapshot`;
// `allow_repeated_missing_roots`; `allow_validated_repair_deletions`;
// `confirm_discarded_base_observation` (each where the run's conditions hold).
// The passes then change entries through the entry operations, which keep
// `dirty` and `deleted` consistent for staging; after ingest the run reads
// `source_snapshot_safe`, the issues and their coverage, and the prunable event
// files, stages with `stage_save` and commits the staged result.
//
// Only the thread that holds the cache writes it; there is no lock inside.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "fs/path_components.h"
#include "ingest/adapter.h"
#include "ingest_cache/agent_paths.h"
#include "ingest_cache/backing.h"
#include "ingest_cache/decode_refusal.h"
#include "ingest_cache/records.h"
#include "ingest_cache/snapshot_view.h"
#include "ingest_cache/staging.h"
#include "ingest_cache/writer_identity.h"
#include "model.h"
#include "text_hash.h"

namespace quorl {

namespace ingest_cache {

// The event streams a list of events belongs to: one (agent, session) key per
// non-empty session, sorted and without duplicates.
std::vector<CEventKey> cached_event_keys(std::span<const Event> events);

// The live messages of cached ones, in order.
std::vector<Message> to_messages(const EntryMsgs& msgs);

// Replaces the cache of a dead writer of another build with one of this
// build: the foreign base is decoded (only committed journal frames count) and
// saved as a new base under this build's identity, and its journal removed.
// Returns the number of adopted entries; fails when the base is refused, is
// not of the current generation, or cannot be saved.
Result<size_t> adopt_foreign_cache(const std::filesystem::path& base_path);

}  // namespace ingest_cache

class IngestCache {
 public:
  using Entry = ingest_cache::Entry;
  using EntryMap = ingest_cache::EntryMap;
  using KeySet = ingest_cache::KeySet;
  using CEventKey = ingest_cache::CEventKey;
  using CacheBacking = ingest_cache::CacheBacking;
  using CacheDecodeRefusal = ingest_cache::CacheDecodeRefusal;
  using WriterBuildId = ingest_cache::WriterBuildId;
  using SourceStatStamp = ingest_cache::SourceStatStamp;
  using SourceSnapshotView = ingest_cache::SourceSnapshotView;
  using StagedCache = ingest_cache::StagedCache;
  using NameSet = std::set<std::string, std::less<>>;
  // Source paths as bytes, component by component (fs/path_components.h).
  using PathSet = std::set<std::string, PathTextLess>;
  using StampViews = ingest_cache::StampViews;
  // (agent name, path) scopes the published inventory could not enumerate.
  using ScopeSet = std::set<std::pair<std::string, std::filesystem::path>>;
  using TokenCoverage = std::map<std::string, std::vector<ingest_cache::ConversationToken>, std::less<>>;
  // A recovery constructor's cache and the refusal that emptied it, if any.
  using Recovered = std::pair<IngestCache, std::optional<CacheDecodeRefusal>>;

  // What the never-empty guard lets an Always adapter publish.
  struct GuardedRows {
    std::vector<Message> messages;
    // The rows are last good rows, or a result that could not be confirmed.
    bool guarded = false;
  };

  // The given entries and backing, every other field at its default.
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
  // A `--full` run of some agents only: cold for them (their token and
  // snapshot keys, and every source key under one of `roots`, are dropped),
  // while every other agent's entries stay as loaded. The cache is saved
  // whole, and the agents not run keep the entries by which their next runs
  // notice what changed or went away since.
  static IngestCache cold_for(const std::filesystem::path& base_path, const NameSet& agents,
                              std::span<const std::filesystem::path> roots);
  static IngestCache cold_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer,
                                     const NameSet& agents, std::span<const std::filesystem::path> roots);
  // An automatic repair: every cacheable source goes through its parser, the
  // decoded rows stay as fallback, and the next save writes a whole base.
  static Recovered repair(const std::filesystem::path& base_path);
  static Recovered repair_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer);
  // The retry of a run whose sources moved during publication: cache hits stay,
  // the repair guards are armed and stable deletions are allowed.
  static Recovered guarded_retry(const std::filesystem::path& base_path);
  static Recovered guarded_retry_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer);

  // --- Entry operations: each keeps a key in at most one of dirty and deleted,
  // the last operation on it deciding.

  // Inserts or replaces; the key joins `dirty`.
  void put_entry(std::string key, Entry entry);
  // The removed entry, the key joining `deleted`; none (and nothing changes)
  // when the key has no entry.
  std::optional<Entry> remove_entry(std::string_view key);
  // Moves the entry of `old_key` to `new_key`; false when there was none.
  bool rename_entry(std::string_view old_key, std::string new_key);
  // Changes the entry in place; false when the key has none.
  template <class Change>
  bool update_entry(std::string_view key, Change&& change) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    note_loaded(key);
    change(it->second);
    mark_dirty(it->first);
    return true;
  }
  // Removes every entry for which pred(key, entry) holds.
  template <class Pred>
  void remove_entries_where(Pred&& pred) {
    std::vector<std::string> doomed;
    for (const auto& [key, entry] : entries_)
      if (pred(std::string_view(key), static_cast<const Entry&>(entry))) doomed.push_back(key.str());
    for (const std::string& key : doomed) remove_entry(key);
  }

  // --- Event and session bookkeeping.

  // Each key's session joins `touched`, its event file name `event_touched`.
  void touch_event_keys(std::span<const CEventKey> keys);
  // A session whose rows may have changed this run.
  void touch_session(std::string session);
  // The event files that the cached sources own after the run.
  std::set<std::string> live_event_files() const;
  // The event files that changed or vanished sources owned and no live source
  // owns any more: `event_touched` minus `live`.
  std::set<std::string> event_prune_files(const std::set<std::string>& live) const;

  // --- Source read issues, per run, in recording order, without duplicates
  // (agent, kind and reason as text, the path component by component), each
  // with the scope it held back where that is not its path.
  void record_source_read_issue(std::string_view agent, const std::filesystem::path& path, std::string_view kind,
                                std::string reason, const std::filesystem::path& scope = {});
  void extend_source_read_issues(std::span<const SourceReadIssue> issues);
  const std::vector<SourceReadIssue>& source_read_issues() const { return source_read_issues_; }

  // --- Queries.

  // Only with no guard fired may the run publish its preflight source snapshot.
  bool source_snapshot_safe() const { return !guarded_stale_; }
  // False only when the adapter has no sources now, no repair expects it and
  // nothing of it is cached, so running it can change nothing.
  bool adapter_required(std::string_view agent) const;
  // The preflight's source files under `root`, in path order; none without a
  // complete preflight snapshot. The texts live as long as the current
  // snapshot is not replaced.
  std::optional<std::vector<std::string_view>> preflight_source_paths(const std::filesystem::path& root) const;

  // --- Setters the index run calls before ingest (each replaces the value).

  void set_repair_expectations(NameSet agents, PathSet paths);
  // The same over paths in component order, each once, whose texts `texts`
  // keeps alive.
  void set_repair_expectations(NameSet agents, ingest_cache::PathViews paths, std::shared_ptr<const void> texts);
  // An empty set claims that the last publication held nothing; never calling
  // this leaves the inventory unknown. Paths given without their agent count
  // for every agent.
  void set_published_material(PathSet paths);
  void set_published_material(ingest_cache::PathViews paths, std::shared_ptr<const void> texts);
  // The same, each agent's paths apart: another agent's store in a scope
  // proves nothing about this one's (an editor's globalStorage holds the
  // stores of several agents).
  void set_published_material(ingest_cache::AgentPathViews paths, std::shared_ptr<const void> texts);
  void set_published_blind_scopes(ScopeSet scopes);
  // Takes over this run's preflight: the cleanly absent agents and those
  // whose observation met a problem always, the rest only from a complete
  // snapshot.
  // The cache keeps the view's texts: its coverage paths and stamps view them.
  void set_current_source_snapshot(std::shared_ptr<const SourceSnapshotView> view);
  // The same for a view the caller gives up: its file records become the
  // stamps rather than being copied.
  void set_current_source_snapshot(SourceSnapshotView view);
  // Whole-store deletion for agents two complete preflights saw absent; for a
  // repair-mode or cold cache only (not checked).
  void allow_repeated_missing_roots(NameSet agents);
  // For a cache made by `repair` only (not checked).
  void allow_validated_repair_deletions() { allow_stable_deletions_ = true; }
  void confirm_discarded_base_observation() { discarded_base_confirmed_ = true; }

  // --- Source coverage and the never-empty guard.
  //
  // A source that could not be stat-ed, listed, opened or parsed never
  // removes a published row. The passes serve its last good rows where the
  // cache holds them and say so; whether a run may then publish past the
  // source is decided here alone, for every pass and for the publication.

  // Last good rows for an Always adapter: decides from the read's outcome and
  // the agent's snapshot entry what may be published, and updates the
  // snapshot entry to what is published where the read does not refuse it.
  GuardedRows guard_never_empty(std::string_view agent, const std::filesystem::path& root, std::vector<Message> fresh,
                                std::span<const Event> fresh_events, ReadOutcome outcome);
  // The sessions the last good rows attribute to sources under any of
  // `scopes`.
  std::set<std::string> sessions_under(std::span<const std::string> scopes) const;
  // The sessions that an Always adapter's last good rows hold: messages or
  // event streams.
  std::set<std::string, std::less<>> last_good_sessions(std::string_view agent) const;
  // A pass kept in its output what the cache holds of the source at `path`
  // (of every source below it, for a directory or a store root), which it
  // could not read; or, for the agent alone, of every source of the agent.
  // That may be nothing at all.
  void note_last_good_served(std::string_view agent, const std::filesystem::path& path);
  void note_last_good_served(std::string_view agent);
  // Whether this run's output keeps every row the last publication held of
  // the source at `path`: a pass served the cache in its place, and the cache
  // is the last publication's, which holds every row it took from a source.
  bool last_good_served(std::string_view agent, const std::filesystem::path& path) const;
  // The same for some source at or below `scope`: the publication holds the
  // last good rows of what lies there, or of some of it.
  bool served_within(std::string_view agent, const std::filesystem::path& scope) const;
  // The published files prove that nothing of the agent under `scope` was
  // ever published: the last published source inventory lists no source
  // there and was not blind to it, or the last publication's parse cache
  // holds no row from there.
  bool nothing_published(std::string_view agent, const std::filesystem::path& scope) const;
  // May this run publish past an unreadable source at `path` (a file, a
  // directory or a store root)? Only when its last good rows were served or
  // nothing of it was ever published; a scope counts as served when every
  // source under it that was published was served.
  bool covered(std::string_view agent, const std::filesystem::path& path) const;
  // This run's passes read rows of a file at or below `scope` into the cache,
  // which go out with the publication: a source that read in part.
  bool rows_read_within(const std::filesystem::path& scope) const;
  // The store at `path` holds the conversations whose keys begin with
  // `key_prefix`: what the cache holds under such keys lies within it.
  void note_key_source(std::string_view agent, std::string key_prefix, const std::filesystem::path& path);
  // A cache that is not the last publication's (a cold or scoped full run)
  // asks the parse cache on disk, which is, for what was published: its
  // decoded entries, when it decodes. False when it does not.
  bool read_published_cache(const std::filesystem::path& base_path);
  bool read_published_cache_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer);
  // The one test by which a pass may prove a stable deletion.
  bool stable_deletions_provable() const;
  uint64_t guard_epoch() const { return guard_epoch_; }
  // A guard served last good rows: the run must not publish its source snapshot.
  void mark_guarded_stale();
  // Store roots that two complete observations found gone: a deleted root,
  // whose rows go as a deleted file's do. `whole` names the agents every
  // source of whose last publication lay under such a root: a store read
  // whole that now holds nothing lost it all with them.
  void set_gone_roots(ScopeSet roots, NameSet whole);
  bool root_gone(std::string_view agent, const std::filesystem::path& root) const;
  bool gone_whole(std::string_view agent) const { return gone_whole_.contains(agent); }

  // A scoped run whose cache carries no other agent's entries over (none
  // could be decoded) saves nothing: a cache of its own agents alone would
  // claim, for every other agent, that nothing of theirs was published.
  void withhold_save() { withhold_save_ = true; }
  // A `cold_for` cache that decoded the base and kept the other agents'
  // entries.
  bool others_carried() const { return others_carried_; }

  // --- Persisting (the cache itself is never changed by either).

  // Decides and writes beside its target what a commit will publish: nothing,
  // a whole new base, or one journal frame.
  Result<StagedCache> stage_save(const std::filesystem::path& base_path) const;
  // stage_save, then commit.
  Status save(const std::filesystem::path& base_path) const;

  // --- Fields, read-only.

  const EntryMap& entries() const { return entries_; }
  const KeySet& dirty() const { return dirty_; }
  const KeySet& deleted() const { return deleted_; }
  const CacheBacking& backing() const { return backing_; }
  bool write_blocked() const { return write_blocked_; }
  bool warm() const { return warm_; }
  const std::set<std::string>& touched() const { return touched_; }
  const std::set<std::string>& event_touched() const { return event_touched_; }
  bool guarded_stale() const { return guarded_stale_; }
  bool force_reparse() const { return force_reparse_; }
  bool repair_mode() const { return repair_mode_; }
  bool allow_stable_deletions() const { return allow_stable_deletions_; }
  const NameSet& repeated_absent_agents() const { return repeated_absent_agents_; }
  bool discarded_base() const { return discarded_base_; }
  bool discarded_base_confirmed() const { return discarded_base_confirmed_; }
  const std::optional<ingest_cache::PathViews>& published_material() const { return published_material_; }
  const ScopeSet& published_blind_scopes() const { return published_blind_scopes_; }
  bool last_good_base() const { return last_good_base_; }
  const NameSet& repair_expected_agents() const { return repair_expected_agents_; }
  const ingest_cache::PathViews& repair_expected_paths() const { return repair_expected_paths_; }
  bool current_snapshot_complete() const { return current_snapshot_complete_; }
  const NameSet& current_source_agents() const { return current_source_agents_; }
  const NameSet& current_cleanly_absent_agents() const { return current_cleanly_absent_agents_; }
  // Agents of which the preflight said a problem.
  const NameSet& current_troubled_agents() const { return current_troubled_agents_; }
  const ingest_cache::PathViews& preflight_paths() const { return preflight_paths_; }
  const TokenCoverage& preflight_tokens() const { return preflight_tokens_; }
  const StampViews& source_stamps() const { return source_stamps_; }

 private:
  IngestCache() = default;

  void mark_dirty(std::string_view key);
  // Before the run first changes an entry: whether the last publication's
  // entry held material, which the coverage asks of it.
  void note_loaded(std::string_view key);
  // What set_current_source_snapshot takes of a view but its stamps; false
  // when the view is not complete and the stamps are not taken either.
  bool take_current_source_facts(const SourceSnapshotView& view);
  const Entry* snapshot_entry(std::string_view agent) const;

  // What the coverage questions look up, built when first asked.
  struct PathIndex;
  struct CoverageIndex;
  static PathIndex index_paths(std::vector<std::string> paths);
  const CoverageIndex& coverage_index() const;
  bool within_served(std::string_view agent, const std::filesystem::path& path) const;
  // The published inventory says nothing of the agent there (a scoped run's).
  bool published_inventory_blind_to(std::string_view agent, const std::filesystem::path& scope) const;
  // Nothing under the scope in the published inventory, or in the cache,
  // but (where `except_served`) under sources whose last good rows were
  // served.
  bool inventory_proves_nothing_published(std::string_view agent, const std::filesystem::path& scope,
                                          bool except_served) const;
  bool cache_proves_nothing_published(std::string_view agent, const std::filesystem::path& scope,
                                      bool except_served) const;
  bool proves_nothing_published(std::string_view agent, const std::filesystem::path& scope, bool except_served) const;

  EntryMap entries_;
  // The agents whose names the entries carry, and whether any entry is a
  // legacy one; computed when first asked, dropped by every entry change.
  struct EntryAgents {
    bool legacy = false;
    std::vector<std::string> names;
  };
  mutable std::optional<EntryAgents> entry_agents_;
  KeySet dirty_;    // keys written this run; staging upserts them
  KeySet deleted_;  // keys removed this run; staging deletes them
  CacheBacking backing_{CacheBacking::Rewrite{}};
  // The base on disk belongs to another build: staging must refuse to write
  // over it, even after a later decode refusal.
  bool write_blocked_ = false;
  bool withhold_save_ = false;
  bool others_carried_ = false;
  // A valid current generation was loaded: only changed sources are re-parsed.
  bool warm_ = false;
  std::set<std::string> touched_;        // sessions whose rows may have changed
  std::set<std::string> event_touched_;  // event files of changed or vanished sources
  bool guarded_stale_ = false;
  uint64_t guard_epoch_ = 0;  // guard firings this run, saturating
  // Every stat- and token-keyed source is parsed even on a cache hit.
  bool force_reparse_ = false;
  // An automatic repair or a guarded retry: arms the repair guards.
  bool repair_mode_ = false;
  // A source absent from both the preflight and the adapter may be deleted.
  bool allow_stable_deletions_ = false;
  NameSet repeated_absent_agents_;
  // Recovery started without last good rows because the base was refused.
  bool discarded_base_ = false;
  bool discarded_base_confirmed_ = false;
  // Absent: no inventory was supplied, which proves nothing either way.
  // Paths of any agent, then each agent's own.
  std::optional<ingest_cache::PathViews> published_material_;
  ingest_cache::AgentPathViews published_material_of_;
  // The texts the path views of the published material and of the repair
  // expectations borrow.
  std::vector<std::shared_ptr<const void>> path_texts_;
  ScopeSet published_blind_scopes_;
  // A last good generation was decoded: a missing entry is a positive fact.
  bool last_good_base_ = false;
  NameSet repair_expected_agents_;
  ingest_cache::PathViews repair_expected_paths_;
  bool current_snapshot_complete_ = false;
  NameSet current_source_agents_;
  NameSet current_cleanly_absent_agents_;
  NameSet current_troubled_agents_;
  // The texts of the complete preflight snapshot that the two lists below
  // view; the view itself is not kept.
  std::vector<std::shared_ptr<const std::string>> current_texts_;
  ingest_cache::PathViews preflight_paths_;  // SQLite sidecars excluded
  TokenCoverage preflight_tokens_;
  StampViews source_stamps_;
  std::vector<SourceReadIssue> source_read_issues_;
  // The issues recorded, each as one text that equal issues share: a run over
  // many broken sources records as many issues, each looked up once.
  TextHashSet source_read_issue_keys_;
  // What passes served in place of sources they could not read: (agent,
  // source path), and agents served whole.
  ingest_cache::AgentPathSet last_good_served_;
  NameSet last_good_served_agents_;
  ScopeSet gone_roots_;
  NameSet gone_whole_;
  struct KeySource {
    std::string agent;
    std::string key_prefix;
    std::filesystem::path path;
  };
  std::vector<KeySource> key_sources_;
  // The last publication's entries, for a cache that does not hold them.
  std::shared_ptr<const EntryMap> published_cache_;
  // The keys this run changed whose loaded entries held material.
  KeySet loaded_material_;
  // Dropped by every entry change and inventory change.
  mutable std::shared_ptr<const CoverageIndex> coverage_index_;
};

}  // namespace quorl
