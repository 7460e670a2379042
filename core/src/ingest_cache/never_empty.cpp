// The never-empty guard of the Always adapters: a transient failure to read an
// agent's store must never be published as an empty result, which would
// rewrite its sessions, drop its rows from the search corpus and unlink its
// event files.

#include <algorithm>

#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/source_keys.h"

namespace quorl {

using ingest_cache::CMsg;
using ingest_cache::source_path_from_key;

namespace {

// Something was published from this entry: rows, event streams, or events an
// older cache recorded without their sessions.
bool holds_material(const ingest_cache::Entry& e) {
  return !e.msgs.empty() || !e.event_keys.empty() || e.legacy_had_events;
}

}  // namespace

const IngestCache::Entry* IngestCache::snapshot_entry(std::string_view agent) const {
  auto it = entries_.find(ingest_cache::snapshot_source_key(agent));
  return it == entries_.end() ? nullptr : &it->second;
}

void IngestCache::mark_guarded_stale() {
  guarded_stale_ = true;
  if (guard_epoch_ != UINT64_MAX) ++guard_epoch_;
}

std::set<std::string> IngestCache::sessions_under(std::span<const std::string> scopes) const {
  std::set<std::string> out;
  if (scopes.empty()) return out;
  // Each cached source looks up the scopes above it: a run may pass over
  // thousands of sources, and the cache hold as many.
  ingest_cache::AgentPathSet under;
  for (const std::string& scope : scopes) under.insert({}, scope);
  for (const auto& [key, entry] : entries_) {
    if (!source_path_from_key(key) || !under.any_at_or_above({}, key.view())) continue;
    for (const ingest_cache::CMsg& m : entry.msgs) out.insert(m.session.str());
  }
  return out;
}

std::set<std::string, std::less<>> IngestCache::last_good_sessions(std::string_view agent) const {
  std::set<std::string, std::less<>> out;
  if (const Entry* snap = snapshot_entry(agent)) {
    for (const CMsg& m : snap->msgs) out.insert(m.session.str());
    for (const CEventKey& k : snap->event_keys) out.insert(k.session);
  }
  return out;
}

IngestCache::GuardedRows IngestCache::guard_never_empty(std::string_view agent, const std::filesystem::path&,
                                                        std::vector<Message> fresh,
                                                        std::span<const Event> fresh_events, ReadOutcome outcome) {
  const std::string key = ingest_cache::snapshot_source_key(agent);
  std::vector<CEventKey> fresh_keys = ingest_cache::cached_event_keys(fresh_events);
  const bool nothing_fresh = fresh.empty() && fresh_keys.empty();
  auto snap_it = entries_.find(key);
  const Entry* snap = snap_it == entries_.end() ? nullptr : &snap_it->second;

  auto cached = [&](std::vector<Message>&& or_else) {
    return snap ? ingest_cache::to_messages(snap->msgs) : std::move(or_else);
  };
  auto snapshot_of = [](const std::vector<Message>& msgs, std::vector<CEventKey> keys) {
    Entry e;
    e.msgs.reserve(msgs.size());
    for (const Message& m : msgs) e.msgs.push_back(CMsg::from(m));
    e.event_keys = std::move(keys);
    return e;
  };

  switch (outcome) {
    case ReadOutcome::Invalid:
    case ReadOutcome::Partial: {
      mark_guarded_stale();
      if (snap) {
        note_last_good_served(agent);
        return {cached({}), true};
      }
      // No last good rows: what was read goes out with its events, and
      // becomes the snapshot, so that a later failed read serves it rather
      // than dropping it. Whether the run may publish past what could not be
      // read is the coverage's question.
      for (const Message& m : fresh) touched_.insert(m.session.str());
      touch_event_keys(fresh_keys);
      put_entry(key, snapshot_of(fresh, std::move(fresh_keys)));
      return {std::move(fresh), false};
    }

    case ReadOutcome::Skipped: {
      mark_guarded_stale();
      std::set<std::string, std::less<>> fresh_sessions;
      for (const Message& m : fresh) fresh_sessions.emplace(m.session.view());
      for (const Event& e : fresh_events) fresh_sessions.emplace(e.session);
      if (!snap) {
        // Nothing kept to serve for what was skipped: the read goes out as
        // the snapshot, even an empty one.
        for (const std::string& s : fresh_sessions) touched_.insert(s);
        touch_event_keys(fresh_keys);
        put_entry(key, snapshot_of(fresh, std::move(fresh_keys)));
        return {std::move(fresh), nothing_fresh};
      }
      // The sessions the read skipped keep their last good rows.
      note_last_good_served(agent);
      if (fresh_sessions.empty()) return {cached({}), true};
      // Merge per session: what the read saw replaces the snapshot's rows of
      // those sessions; the sessions it skipped keep their last good rows.
      std::vector<Message> merged;
      merged.reserve(snap->msgs.size() + fresh.size());
      for (const CMsg& m : snap->msgs)
        if (!fresh_sessions.contains(m.session.view())) merged.push_back(m.to_msg());
      merged.insert(merged.end(), fresh.begin(), fresh.end());
      std::vector<CEventKey> replaced;
      std::vector<CEventKey> merged_keys;
      for (const CEventKey& k : snap->event_keys)
        (fresh_sessions.contains(k.session) ? replaced : merged_keys).push_back(k);
      merged_keys.insert(merged_keys.end(), fresh_keys.begin(), fresh_keys.end());
      std::sort(merged_keys.begin(), merged_keys.end());
      merged_keys.erase(std::unique(merged_keys.begin(), merged_keys.end()), merged_keys.end());
      for (const std::string& s : fresh_sessions) touched_.insert(s);
      touch_event_keys(replaced);
      touch_event_keys(fresh_keys);
      put_entry(key, snapshot_of(merged, std::move(merged_keys)));
      return {std::move(merged), false};
    }

    case ReadOutcome::Complete:
      break;
  }

  const bool prior_material = snap && (holds_material(*snap) || snap->legacy_needs_reparse);
  const bool cleanly_absent = current_cleanly_absent_agents_.contains(agent) ||
                              (current_snapshot_complete_ && !current_source_agents_.contains(agent));
  // One clean absence must not complete a whole-store deletion that a
  // discarded base cannot witness.
  const bool expected_by_repair =
      repair_mode_ && !snap && repair_expected_agents_.contains(agent) && (!cleanly_absent || discarded_base_);
  // A root that two complete observations found gone explains what the read
  // no longer holds: its rows go, as a deleted file's do.
  if (nothing_fresh && (prior_material || expected_by_repair) && (cleanly_absent || !gone_whole(agent))) {
    if (repair_mode_ && repeated_absent_agents_.contains(agent) && !current_source_agents_.contains(agent)) {
      // Two complete preflights saw the store gone: the deletion is confirmed.
      if (auto removed = remove_entry(key)) {
        for (const CMsg& m : removed->msgs) touched_.insert(m.session.str());
        touch_event_keys(removed->event_keys);
      }
      return {std::move(fresh), false};
    }
    // A vanished store looks like a transient root or read failure: keep the
    // snapshot and let the next run retry.
    mark_guarded_stale();
    note_last_good_served(agent);
    return {cached({}), true};
  }

  if (snap) {
    for (const CMsg& m : snap->msgs) touched_.insert(m.session.str());
    touch_event_keys(snap->event_keys);
  }
  for (const Message& m : fresh) touched_.insert(m.session.str());
  touch_event_keys(fresh_keys);
  // An unchanged store is not written again: the whole snapshot would
  // otherwise go into a journal frame on every run.
  Entry refreshed = snapshot_of(fresh, std::move(fresh_keys));
  if (!snap || *snap != refreshed) put_entry(key, std::move(refreshed));
  return {std::move(fresh), false};
}

}  // namespace quorl
