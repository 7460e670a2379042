/*
 * Builds the cache a run starts from and keeps its books while passes change it. The factories
 * decode the stored base and turn the outcome into flags: whether its rows are last good ones,
 * whether sources must be parsed again, and whether writing is blocked. Passes then go through
 * put_entry and remove_entry, which keep the dirty and deleted sets apart and drop the answers
 * memoized from the entries. The setters take in what the source snapshot and the publication say,
 * which adapter_required and the coverage checks later consult.
 */
#include "ingest_cache/ingest_cache.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <iterator>

#include "event_fname.h"
#include "first_touch.h"
#include "ingest_cache/load.h"
#include "ingest_cache/source_keys.h"
#include "ingest_cache/stamped_pass_stages.h"

namespace quorl {

using ingest_cache::CacheGeneration;
using ingest_cache::decode_cache_for;

// Sets only entries and backing; the callers add the flags that say how far the entries may be
// relied on.
IngestCache IngestCache::base(EntryMap entries, CacheBacking backing) {
  IngestCache c;
  c.entries_ = std::move(entries);
  c.backing_ = std::move(backing);
  return c;
}

// Starts empty like cold(), but write-blocked, so that the base belonging to another build is not
// replaced.
IngestCache IngestCache::foreign_owned() {
  IngestCache c = base({}, CacheBacking{CacheBacking::Rewrite{}});
  c.write_blocked_ = true;
  return c;
}

IngestCache IngestCache::cold() { return base({}, CacheBacking{CacheBacking::Rewrite{}}); }

IngestCache IngestCache::cold_for(const std::filesystem::path& base_path, const NameSet& agents,
                                  std::span<const std::filesystem::path> roots) {
  return cold_for_writer(base_path, WriterBuildId::current(), agents, roots);
}

// Carries over the entries of a decodable base that lie outside the named agents and roots. The
// backing is Rewrite, not the decoded one, since the erased entries make the old base differ from
// this cache. last_good_base_ is not set here, so last_good_served does not treat these rows as
// the publication's.
IngestCache IngestCache::cold_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer,
                                         const NameSet& agents, std::span<const std::filesystem::path> roots) {
  auto decoded = decode_cache_for(base_path, writer);
  if (!decoded) return cold();
  std::erase_if(decoded->entries, [&](const auto& item) {
    const std::string_view key = item.first.view();
    // A key that names an agent is decided by the agent alone and is not tested against the roots;
    // other keys are taken as paths.
    if (auto agent = ingest_cache::agent_from_key(key)) return agents.contains(*agent);
    return std::ranges::any_of(roots, [&](const std::filesystem::path& root) {
      return ingest_cache::source_path_within(std::filesystem::path(key), root);
    });
  });
  IngestCache c = base(std::move(decoded->entries), CacheBacking{CacheBacking::Rewrite{}});
  c.others_carried_ = true;
  return c;
}

IngestCache IngestCache::load(const std::filesystem::path& base_path) {
  return load_for_writer(base_path, WriterBuildId::current());
}

IngestCache IngestCache::load_for_writer(const std::filesystem::path& base_path, const WriterBuildId& writer) {
  auto decoded = decode_cache_for(base_path, writer);
  // Only a foreign owner blocks writing. Other refusals, a missing file among them, give an
  // ordinary cold cache.
  if (!decoded) return decoded.error() == CacheDecodeRefusal::ForeignOwner ? foreign_owned() : cold();
  const bool current = decoded->generation == CacheGeneration::Current;
  IngestCache c = base(std::move(decoded->entries), std::move(decoded->backing));
  // A base of an older generation is still last good, so its rows can stand in for an unreadable
  // source, but it is not warm and its sources are parsed again.
  c.warm_ = current;
  c.force_reparse_ = !current;
  c.last_good_base_ = true;
  return c;
}

IngestCache::Recovered IngestCache::repair(const std::filesystem::path& base_path) {
  return repair_for_writer(base_path, WriterBuildId::current());
}

// Starts from the Rewrite backing of cold() and forces a reparse whether or not the base decoded.
// Decoded entries are kept as last good rows; on a refusal the reason is returned beside the
// cache.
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
    // Replaces the whole object, so it must come before the flags are set; one set earlier would
    // be lost.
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

// Unlike a repair, this keeps the decoded backing and stays warm when the generation is current,
// so a reparse is forced only for an older or refused base.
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
  // Permission alone is not enough when the base was refused: stable_deletions_provable then also
  // asks for discarded_base_confirmed_.
  c.allow_stable_deletions_ = true;
  return {std::move(c), refusal};
}

}  // namespace quorl

// ---------------------------------------------------------------------------
// Entry operations, bookkeeping, queries and setters.

namespace quorl {

using ingest_cache::CMsg;
using ingest_cache::source_path_within;

// A key is in at most one of deleted_ and dirty_: this takes it out of the first, and remove_entry
// out of the second. Both memoized answers depend on the entries, so they are dropped with each
// change.
void IngestCache::mark_dirty(std::string_view key) {
  entry_agents_.reset();
  coverage_index_.reset();
  if (auto it = deleted_.find(key); it != deleted_.end()) deleted_.erase(it);
  if (!dirty_.contains(key)) dirty_.emplace(key);
}

void IngestCache::put_entry(std::string key, Entry entry) {
  // Must come before mark_dirty and the assignment. note_loaded skips a key already dirty and
  // looks at the entry still in the map, so any later it would miss the loaded material or record
  // the new entry's instead.
  note_loaded(key);
  mark_dirty(key);
  entries_.insert_or_assign(key, std::move(entry));
}

std::optional<IngestCache::Entry> IngestCache::remove_entry(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Runs while the entry is still in the map, so that coverage can tell that the loaded cache held
  // material under this key. An absent key has returned by now and changes no state.
  note_loaded(key);
  entry_agents_.reset();
  coverage_index_.reset();
  auto node = entries_.extract(it);
  if (auto d = dirty_.find(key); d != dirty_.end()) dirty_.erase(d);
  // Recorded even for an entry that was added in this run.
  deleted_.insert(node.key().str());
  return std::move(node.mapped());
}

// Renaming a to b leaves a in deleted_ and b in dirty_, and an entry already under b is
// overwritten. With equal names the key ends up dirty only, because put_entry takes it out of
// deleted_ again.
bool IngestCache::rename_entry(std::string_view old_key, std::string new_key) {
  auto entry = remove_entry(old_key);
  if (!entry) return false;
  put_entry(std::move(new_key), std::move(*entry));
  return true;
}

// Each key is noted twice: the session as touched, and its event file name as a candidate for
// event_prune_files. touch_session does only the first, so it makes no file a candidate.
void IngestCache::touch_event_keys(std::span<const CEventKey> keys) {
  for (const CEventKey& k : keys) {
    touched_.insert(k.session);
    event_touched_.insert(event_fname(k.agent, k.session));
  }
}

void IngestCache::touch_session(std::string session) { touched_.insert(std::move(session)); }

std::set<std::string> IngestCache::live_event_files() const {
  std::set<std::string> live;
  for (const auto& [key, entry] : entries_)
    for (const CEventKey& k : entry.event_keys) live.insert(event_fname(k.agent, k.session));
  return live;
}

// The files this run touched that no entry refers to any more. With a, b and c touched and only b
// live, the result is a and c; an untouched file is not returned even if it is not live.
std::set<std::string> IngestCache::event_prune_files(const std::set<std::string>& live) const {
  std::set<std::string> prune;
  std::set_difference(event_touched_.begin(), event_touched_.end(), live.begin(), live.end(),
                      std::inserter(prune, prune.end()));
  return prune;
}

void IngestCache::record_source_read_issue(std::string_view agent, const std::filesystem::path& path,
                                           std::string_view kind, std::string reason,
                                           const std::filesystem::path& scope) {
  // Agent, kind and path hold no NUL byte: the reason is what follows the
  // third one. The path in its normalized text, equal for equal components.
  const std::string& native = path.native();
  const std::optional<std::string> normalized = ingest_cache::normalized_path_text(native);
  const std::string_view path_text = normalized ? std::string_view(*normalized) : std::string_view(native);
  std::string key;
  key.reserve(agent.size() + kind.size() + path_text.size() + reason.size() + 3);
  key.append(agent).append(1, '\0').append(kind).append(1, '\0').append(path_text).append(1, '\0').append(reason);
  // The scope is not part of the key: a second report that differs only in scope is dropped and
  // the first one's scope stays.
  if (!source_read_issue_keys_.insert(std::move(key)).second) return;
  // The issue keeps the path as it was given; the normalized text serves only the comparison.
  source_read_issues_.push_back(
      SourceReadIssue{std::string(agent), path.native(), std::string(kind), std::move(reason), scope.native()});
}

void IngestCache::extend_source_read_issues(std::span<const SourceReadIssue> issues) {
  for (const SourceReadIssue& i : issues) record_source_read_issue(i.agent, i.path, i.kind, i.reason, i.scope);
}

bool IngestCache::adapter_required(std::string_view agent) const {
  // Without a complete snapshot an agent's absence from it proves nothing, so the adapter counts
  // as required.
  if (!current_snapshot_complete_ || current_source_agents_.contains(agent) || repair_expected_agents_.contains(agent))
    return true;
  // One scan of the entries answers every adapter of the run.
  if (!entry_agents_) {
    EntryAgents found;
    auto note = [&found](std::string_view name) {
      if (std::ranges::find(found.names, name) == found.names.end()) found.names.emplace_back(name);
    };
    for (const auto& [key, entry] : entries_) {
      found.legacy = found.legacy || entry.legacy_had_events || entry.legacy_needs_reparse;
      entry.msgs.for_each_agent(note);
      for (const CEventKey& k : entry.event_keys) note(k.agent);
    }
    // The scan is kept until mark_dirty or remove_entry resets it, so entries have to be changed
    // through those.
    entry_agents_ = std::move(found);
  }
  // One legacy entry makes the answer true for whichever agent is asked about.
  return entry_agents_->legacy || std::ranges::find(entry_agents_->names, agent) != entry_agents_->names.end();
}

std::optional<std::vector<std::string_view>> IngestCache::preflight_source_paths(
    const std::filesystem::path& root) const {
  // No value means that the listing is unknown; an empty vector means a complete snapshot listed
  // nothing under this root. Callers must keep the two apart.
  if (!current_snapshot_complete_) return std::nullopt;
  // The set's order is component by component already: /a/b before /a-b.
  const std::string root_text = ingest_cache::normalized_path_text(root.native()).value_or(root.native());
  std::vector<std::string_view> out;
  reserve_touched(out, preflight_paths_.size());
  for (std::string_view p : preflight_paths_)
    if (ingest_cache::within_normalized_root(p, root_text)) out.push_back(p);
  return out;
}

// The set moves into shared ownership before views of it are taken, and the same pointer goes
// along as their owner. Views into the parameter itself would dangle once this call returns.
void IngestCache::set_repair_expectations(NameSet agents, PathSet paths) {
  auto kept = std::make_shared<const PathSet>(std::move(paths));
  set_repair_expectations(std::move(agents), ingest_cache::PathViews(kept->begin(), kept->end()), kept);
}

void IngestCache::set_repair_expectations(NameSet agents, ingest_cache::PathViews paths,
                                          std::shared_ptr<const void> texts) {
  repair_expected_agents_ = std::move(agents);
  repair_expected_paths_ = std::move(paths);
  // Appended rather than assigned, so the texts behind sets handed over earlier stay alive too.
  path_texts_.push_back(std::move(texts));
}

void IngestCache::set_published_material(PathSet paths) {
  auto kept = std::make_shared<const PathSet>(std::move(paths));
  set_published_material(ingest_cache::PathViews(kept->begin(), kept->end()), kept);
}

void IngestCache::set_published_material(ingest_cache::PathViews paths, std::shared_ptr<const void> texts) {
  published_material_ = std::move(paths);
  // Inventory by agent from an earlier call must not linger beside the new one, and the coverage
  // index was built from both.
  published_material_of_.clear();
  coverage_index_.reset();
  path_texts_.push_back(std::move(texts));
}

void IngestCache::set_published_material(ingest_cache::AgentPathViews paths, std::shared_ptr<const void> texts) {
  // Must come first, since it clears published_material_of_. It also leaves published_material_
  // present but empty, so that inventory_proves_nothing_published consults the agent's own paths
  // instead of giving up for want of an inventory.
  set_published_material(ingest_cache::PathViews{}, std::move(texts));
  published_material_of_ = std::move(paths);
}

// The coverage index needs no reset here: these scopes are not part of it and are read afresh at
// each question.
void IngestCache::set_published_blind_scopes(ScopeSet scopes) { published_blind_scopes_ = std::move(scopes); }

// Absent and troubled agents are taken even from an incomplete view. The rest is replaced only by
// a complete one; otherwise the earlier facts stay and false tells the caller to leave
// source_stamps_ alone.
bool IngestCache::take_current_source_facts(const SourceSnapshotView& view) {
  current_cleanly_absent_agents_ = ingest_cache::cleanly_absent_agents(view);
  current_troubled_agents_ = ingest_cache::troubled_agents(view);
  if (!view.complete()) return false;
  current_snapshot_complete_ = true;
  current_source_agents_ = ingest_cache::expected_agents(view);
  preflight_paths_ = ingest_cache::listed_paths(view);
  // Keeps the snapshot's texts alive along with the paths taken from it.
  current_texts_ = view.texts;
  preflight_tokens_ = ingest_cache::listed_tokens(view);
  return true;
}

void IngestCache::set_current_source_snapshot(std::shared_ptr<const SourceSnapshotView> kept) {
  if (take_current_source_facts(*kept)) source_stamps_ = ingest_cache::stat_stamps(*kept);
}

void IngestCache::set_current_source_snapshot(SourceSnapshotView view) {
  // The facts are read before the view is moved away into stat_stamps; the overload above shares
  // its view and cannot give it up.
  if (take_current_source_facts(view)) source_stamps_ = ingest_cache::stat_stamps(std::move(view));
}

void IngestCache::allow_repeated_missing_roots(NameSet agents) { repeated_absent_agents_ = std::move(agents); }

}  // namespace quorl

namespace quorl::ingest_cache {

// Gives the distinct agent and session pairs in sorted order. Three events of one agent with
// sessions s2, s1 and s2 give two keys, s1 then s2; events without a session add none.
std::vector<CEventKey> cached_event_keys(std::span<const Event> events) {
  std::vector<CEventKey> keys;
  keys.reserve(events.size());
  for (const Event& e : events)
    if (!e.session.empty()) keys.push_back(CEventKey{std::string(e.agent), e.session});
  std::sort(keys.begin(), keys.end());
  // std::unique drops only neighbouring duplicates, so it relies on the sort above.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<Message> to_messages(const EntryMsgs& msgs) {
  std::vector<Message> out;
  out.reserve(msgs.size());
  for (const CMsg& m : msgs) out.push_back(m.to_msg());
  return out;
}

}  // namespace quorl::ingest_cache
