#include "ingest_cache/stamped_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "emit.h"
#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "ingest_cache/stamped_pass_stages.h"
#include "printable.h"
#include "text.h"

namespace quorl::ingest_cache {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t whole_ms(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool names_path(std::string_view key) { return key.empty() || key.front() != '\0'; }

// Cache key to the path it names. A key reads back as its own text except
// where this pass observed it from a path that differs (one whose ill-formed
// UTF-8 the key replaced).
class CachedPaths {
 public:
  std::string_view text(std::string_view key) const {
    auto it = moved_.find(key);
    return it == moved_.end() ? key : std::string_view(it->second.native());
  }
  bool within(std::string_view key, const std::filesystem::path& root) const {
    return names_path(key) && path_starts_with(text(key), root.native());
  }
  void map(const std::string& key, const std::filesystem::path& path) {
    if (key == path.native())
      moved_.erase(key);
    else
      moved_.insert_or_assign(key, path);
  }
  void drop(std::string_view key) {
    if (auto it = moved_.find(key); it != moved_.end()) moved_.erase(it);
  }

 private:
  std::map<std::string, std::filesystem::path, std::less<>> moved_;
};

struct Unstatable {
  std::filesystem::path path;
  std::optional<std::string> key;
};

template <class F>
void for_each_session(const Entry& e, F&& f) {
  for (const CMsg& m : e.msgs) f(m.session.view());
  for (const CEventKey& k : e.event_keys) f(std::string_view(k.session));
}

std::vector<CEventKey> event_keys_of(std::span<const Event> events) {
  std::vector<CEventKey> keys;
  for (const Event& e : events)
    if (!e.session.empty()) keys.push_back(CEventKey{std::string(e.agent), e.session});
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<CMsg> stored_messages(std::span<const Message> messages) {
  std::vector<CMsg> out;
  out.reserve(messages.size());
  for (const Message& m : messages) out.push_back(CMsg::from(m));
  return out;
}

std::string root_label(const std::filesystem::path& root) {
  auto name = final_name(root);
  return name ? lossy_utf8(*name) : std::string();
}

// The working state of one call, shared by the steps below.
class StampedPass {
 public:
  StampedPass(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
              const SourceParse& parse)
      : cache_(cache), agent_(agent), root_(root), parse_(parse) {}

  Pass run(std::span<const std::filesystem::path> files);

 private:
  void reconcile(std::span<const std::filesystem::path> files);
  bool root_guard_fires(bool expected_missing_root) const;
  Pass serve_root_from_cache();
  void fold(std::vector<Observation>&& observations);
  void partition();
  void collect_affected(std::span<const ParsedFile> parsed);
  void select_siblings();
  void touch_old_event_ownership();
  void serve_unstatable();
  void serve_hits();
  void apply_miss(StatRow& row, ParsedFile& f);
  void apply_sibling(StatRow& row, ParsedFile& f);
  // Serves the entry's last good rows for a source whose read was refused.
  void serve_last_good(const Entry& entry, std::vector<Message>&& rows);
  void sweep(bool cached_material_root);
  bool repair_expected(const std::filesystem::path& path) const;

  void issue(const std::filesystem::path& path, std::string_view kind, std::string reason) {
    cache_.record_source_read_issue(agent_, path, kind, std::move(reason));
  }
  void append(std::vector<Message>&& rows) {
    if (messages_.empty()) {
      messages_ = std::move(rows);
      return;
    }
    messages_.insert(messages_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  void append_events(std::vector<Event>&& events) {
    events_.insert(events_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }

  IngestCache& cache_;
  std::string_view agent_;
  const std::filesystem::path& root_;
  const SourceParse& parse_;

  CachedPaths cached_paths_;
  std::vector<std::filesystem::path> reconciled_;
  PathSet listed_;
  TextSet discovered_;
  std::vector<StatRow> stats_;
  std::vector<Unstatable> unstatable_;
  std::vector<StatRow> hits_;
  std::vector<StatRow> misses_;
  TextSet affected_;
  std::vector<StatRow> siblings_;
  TextSet sib_keys_;
  TextSet blocked_;
  std::vector<Message> messages_;
  std::vector<Event> events_;
};

void StampedPass::reconcile(std::span<const std::filesystem::path> files) {
  const auto& coverage = cache_.coverage_expected_paths();
  // Views of these paths stay in `listed_`: no reallocation below.
  reconciled_.reserve(files.size() + coverage.size() + cache_.entries().size());
  for (const auto& f : files)
    if (listed_.insert(f)) reconciled_.push_back(f);
  for (const auto& p : coverage) {
    if (!source_path_within(p, root_) || listed_.contains(p)) continue;
    reconciled_.push_back(p);
    listed_.insert(reconciled_.back());
  }
  for (const auto& [key, entry] : cache_.entries()) {
    if (!cached_paths_.within(key, root_)) continue;
    std::filesystem::path p(std::string(cached_paths_.text(key)));
    if (listed_.contains(p)) continue;
    // Only "not found" confirms a deletion; any other error keeps the source
    // listed, so that its stat fails and guards the entry.
    auto m = lstat_metadata(p);
    if (!m && m.error().kind() == ErrorKind::not_found) continue;
    reconciled_.push_back(std::move(p));
    listed_.insert(reconciled_.back());
  }
}

bool StampedPass::root_guard_fires(bool expected_missing_root) const {
  struct stat st;
  const bool root_missing = ::stat(root_.c_str(), &st) != 0;
  const bool unprovable = !cache_.stable_deletions_provable() && (cache_.warm() || expected_missing_root);
  return (root_missing || unprovable) && !cache_.repeated_absent_agents().contains(agent_);
}

Pass StampedPass::serve_root_from_cache() {
  Pass pass;
  for (const auto& [key, entry] : cache_.entries()) {
    if (!cached_paths_.within(key, root_)) continue;
    for (const CMsg& m : entry.msgs) pass.messages.push_back(m.to_msg());
  }
  emit::rows_only(pass.messages);
  return pass;
}

void StampedPass::fold(std::vector<Observation>&& observations) {
  bool renamed = false;
  stats_.reserve(observations.size());
  for (Observation& o : observations) {
    if (o.stat && *o.stat) {
      SourceObservation& seen = **o.stat;
      if (o.cached_key && *o.cached_key != seen.key && !cache_.entries().contains(seen.key)) {
        // The same file under a new key (a key written by an older rule):
        // keep its entry instead of re-parsing it and deleting the old one.
        std::string old_key = *o.cached_key;
        if (cache_.rename_entry(old_key, seen.key)) {
          cached_paths_.drop(old_key);
          renamed = true;
        }
      }
      cached_paths_.map(seen.key, o.path);
      if (!discovered_.insert(seen.key).second) continue;
      stats_.push_back(StatRow{std::move(o.path), std::move(seen.key), seen.mtime, seen.size,
                               std::move(seen.identity), o.entry});
      continue;
    }
    std::string reason = o.stat ? std::string(REASON_SOURCE_VANISHED) : o.stat.error().to_string();
    warn_source_skip(agent_, o.path, reason);
    issue(o.path, o.stat ? ISSUE_SOURCE_VANISHED : ISSUE_SOURCE_STAT_FAILED, std::move(reason));
    std::optional<std::string> key;
    if (o.cached_key) {
      key = *o.cached_key;
      discovered_.insert(*key);
    }
    unstatable_.push_back(Unstatable{std::move(o.path), std::move(key)});
  }
  // A rename moved an entry to a new node: look every row's entry up again.
  if (renamed) {
    for (StatRow& row : stats_) {
      auto it = cache_.entries().find(row.key);
      row.entry = it == cache_.entries().end() ? nullptr : &it->second;
    }
  }
}

void StampedPass::partition() {
  const bool force = cache_.force_reparse();
  for (StatRow& row : stats_) {
    const Entry* e = row.entry;
    const bool hit = e && !force && !e->legacy_needs_reparse && e->mtime == row.mtime && e->size == row.size &&
                     e->identity && *e->identity == row.identity;
    (hit ? hits_ : misses_).push_back(std::move(row));
  }
  stats_.clear();
}

void StampedPass::collect_affected(std::span<const ParsedFile> parsed) {
  auto add = [this](std::string_view s) {
    if (!affected_.contains(s)) affected_.emplace(s);
  };
  for (const ParsedFile& f : parsed) {
    for (const Message& m : f.read.messages) add(m.session.view());
    for (const Event& e : f.read.events) add(e.session);
  }
  for (const StatRow& row : misses_)
    if (row.entry) for_each_session(*row.entry, add);
  // A deleted source has no fresh parse, yet every session it owned must be
  // rebuilt without it.
  for (const auto& [key, entry] : cache_.entries())
    if (cached_paths_.within(key, root_) && !discovered_.contains(key)) for_each_session(entry, add);
  for (const std::string& s : affected_) cache_.touch_session(s);
}

void StampedPass::select_siblings() {
  if (affected_.empty()) return;
  for (const StatRow& row : hits_) {
    bool shares = false;
    for_each_session(*row.entry, [&](std::string_view s) { shares = shares || affected_.contains(s); });
    if (!shares) continue;
    siblings_.push_back(row);
    sib_keys_.insert(row.key);
  }
}

void StampedPass::touch_old_event_ownership() {
  std::vector<CEventKey> old;
  auto add = [&old](const Entry& e) { old.insert(old.end(), e.event_keys.begin(), e.event_keys.end()); };
  for (const StatRow& row : misses_)
    if (row.entry) add(*row.entry);
  for (const StatRow& row : siblings_) add(*row.entry);
  for (const auto& [key, entry] : cache_.entries())
    if (cached_paths_.within(key, root_) && !discovered_.contains(key)) add(entry);
  cache_.touch_event_keys(old);
}

void StampedPass::serve_unstatable() {
  for (const Unstatable& u : unstatable_) {
    if (!u.key) continue;
    auto it = cache_.entries().find(*u.key);
    if (it == cache_.entries().end()) continue;
    std::vector<Message> rows = cached_messages(it->second);
    emit::rows_only(rows);
    // Another changed source shares these sessions: their event files must not
    // be rewritten from an incomplete set.
    for_each_session(it->second, [this](std::string_view s) {
      if (affected_.contains(s) && !blocked_.contains(s)) blocked_.emplace(s);
    });
    append(std::move(rows));
  }
}

void StampedPass::serve_hits() {
  for (std::vector<Message>& chunk : materialize_stage(hits_, sib_keys_)) {
    emit::rows_only(chunk);
    append(std::move(chunk));
  }
}

void StampedPass::serve_last_good(const Entry& entry, std::vector<Message>&& rows) {
  for_each_session(entry, [this](std::string_view s) {
    if (!blocked_.contains(s)) blocked_.emplace(s);
  });
  // Already streamed by the parse stage, as the rows served for this file.
  append(std::move(rows));
}

bool StampedPass::repair_expected(const std::filesystem::path& path) const {
  for (const auto& p : cache_.repair_expected_paths())
    if (source_path_eq(p, path)) return true;
  return false;
}

void StampedPass::apply_miss(StatRow& row, ParsedFile& f) {
  const std::optional<ReadOutcome> outcome = f.read.outcome;
  if (outcome && !licenses_replacement(*outcome)) {
    cache_.mark_guarded_stale();
    issue(row.path, ISSUE_SOURCE_READ_FAILED, std::string(read_issue_reason(outcome)));
    if (row.entry) {
      serve_last_good(*row.entry, std::move(*f.last_good));
      return;
    }
    if (*outcome == ReadOutcome::Invalid) cache_.mark_output_incomplete();
    if (*outcome != ReadOutcome::Partial) return;
  }
  if (f.read.messages.empty() && f.read.events.empty()) {
    if (row.entry && has_material(*row.entry)) {
      cache_.mark_guarded_stale();
      issue(row.path, ISSUE_SOURCE_EMPTY_AFTER_READ, std::string(REASON_SOURCE_EMPTY_AFTER_READ));
      serve_last_good(*row.entry, std::move(*f.last_good));
      return;
    }
    if (cache_.repair_mode() && repair_expected(row.path)) {
      // An explicitly complete empty read has nothing to lose and nothing to
      // retry; anything less cannot prove the source empty.
      if (outcome != ReadOutcome::Complete) {
        cache_.mark_guarded_stale();
        cache_.mark_output_incomplete();
        issue(row.path, ISSUE_SOURCE_READ_FAILED, std::string(read_issue_reason(std::nullopt)));
      }
      return;
    }
  }
  if (outcome == ReadOutcome::Partial) {
    // Published for this run, cached never: the next run parses it again.
    append(std::move(f.read.messages));
    append_events(std::move(f.read.events));
    return;
  }
  Entry entry{.mtime = row.mtime,
              .size = row.size,
              .identity = std::move(row.identity),
              .msgs = stored_messages(f.read.messages),
              .event_keys = event_keys_of(f.read.events),
              .legacy_had_events = false,
              .legacy_needs_reparse = false};
  cache_.put_entry(row.key, std::move(entry));
  append(std::move(f.read.messages));
  append_events(std::move(f.read.events));
}

void StampedPass::apply_sibling(StatRow& row, ParsedFile& f) {
  const std::optional<ReadOutcome> outcome = f.read.outcome;
  if (outcome && !licenses_replacement(*outcome)) {
    cache_.mark_guarded_stale();
    issue(row.path, ISSUE_SOURCE_READ_FAILED, std::string(read_issue_reason(outcome)));
    serve_last_good(*row.entry, std::move(*f.last_good));
    return;
  }
  if (f.read.messages.empty() && f.read.events.empty() && has_material(*row.entry)) {
    cache_.mark_guarded_stale();
    issue(row.path, ISSUE_SOURCE_EMPTY_AFTER_READ, std::string(REASON_SOURCE_EMPTY_AFTER_READ));
    serve_last_good(*row.entry, std::move(*f.last_good));
    return;
  }
  std::vector<CMsg> msgs = stored_messages(f.read.messages);
  std::vector<CEventKey> keys = event_keys_of(f.read.events);
  cache_.update_entry(row.key, [&](Entry& e) {
    e.msgs = std::move(msgs);
    e.event_keys = std::move(keys);
    e.legacy_had_events = false;
    e.legacy_needs_reparse = false;
  });
  append(std::move(f.read.messages));
  append_events(std::move(f.read.events));
}

void StampedPass::sweep(bool cached_material_root) {
  auto undiscovered = [this](std::string_view key) {
    return cached_paths_.within(key, root_) && !discovered_.contains(key);
  };
  bool missing_material_source = false;
  for (const auto& [key, entry] : cache_.entries())
    if (undiscovered(key) && has_material(entry)) missing_material_source = true;
  bool missing_expected_source = false;
  if (cache_.repair_mode()) {
    for (const auto& p : cache_.repair_expected_paths())
      if (source_path_within(p, root_) && !listed_.contains(p)) missing_expected_source = true;
  }
  if (cache_.repair_mode() && (missing_material_source || missing_expected_source) &&
      !cache_.stable_deletions_provable()) {
    cache_.mark_guarded_stale();
    if (missing_expected_source && !cached_material_root) cache_.mark_output_incomplete();
    return;
  }
  // Missing from the adapter's list, from the complete preflight and from the
  // disk: a proven deletion of that one path.
  cache_.remove_entries_where([&](const std::string& key, const Entry&) { return undiscovered(key); });
}

Pass StampedPass::run(std::span<const std::filesystem::path> files) {
  reconcile(files);

  bool expected_missing_root = false;
  for (const auto& p : cache_.repair_expected_paths())
    if (source_path_within(p, root_)) expected_missing_root = true;
  bool cached_material_root = false;
  for (const auto& [key, entry] : cache_.entries())
    if (cached_paths_.within(key, root_) && has_material(entry)) cached_material_root = true;

  // An empty listing can be an unmounted store: only an absence that two
  // complete preflights agreed on may delete a whole root.
  if (reconciled_.empty() && (cached_material_root || expected_missing_root) &&
      root_guard_fires(expected_missing_root)) {
    cache_.mark_guarded_stale();
    issue(root_, ISSUE_SOURCE_ROOT_UNAVAILABLE, std::string(REASON_SOURCE_ROOT_UNAVAILABLE));
    if (!cached_material_root) cache_.mark_output_incomplete();
    return serve_root_from_cache();
  }

  const size_t file_count = reconciled_.size();
  const Clock::time_point stat_start = Clock::now();
  fold(stat_stage(cache_, root_, std::move(reconciled_)));
  const uint64_t stat_ms = whole_ms(Clock::now() - stat_start);
  const Clock::time_point parse_start = Clock::now();
  if (!unstatable_.empty()) cache_.mark_guarded_stale();

  partition();
  emit::total(misses_.size());
  // Newest first only while rows stream; otherwise discovery order keeps the
  // published files independent of timing.
  if (emit::on())
    std::stable_sort(misses_.begin(), misses_.end(),
                     [](const StatRow& a, const StatRow& b) { return a.mtime > b.mtime; });
  std::vector<ParsedFile> miss_parsed = parse_stage(misses_, parse_);
  collect_affected(miss_parsed);
  select_siblings();
  emit::total(siblings_.size());
  std::vector<ParsedFile> sib_parsed = parse_stage(siblings_, parse_);
  touch_old_event_ownership();

  serve_unstatable();
  serve_hits();
  for (size_t i = 0; i < misses_.size(); ++i) apply_miss(misses_[i], miss_parsed[i]);
  for (size_t i = 0; i < siblings_.size(); ++i) apply_sibling(siblings_[i], sib_parsed[i]);
  if (!blocked_.empty())
    std::erase_if(events_, [this](const Event& e) { return blocked_.contains(e.session); });

  sweep(cached_material_root);

  emit::human_line("  [" + root_label(root_) + "] " + std::to_string(file_count) + " files: stat " +
                   std::to_string(stat_ms) + "ms \u00b7 parse+materialize " +
                   std::to_string(whole_ms(Clock::now() - parse_start)) + "ms (" + std::to_string(misses_.size()) +
                   " changed, " + std::to_string(siblings_.size()) + " siblings, " +
                   std::to_string(unstatable_.size()) + " stat failures)");

  return Pass{std::move(messages_), std::move(events_), misses_.size() + siblings_.size()};
}

}  // namespace

Pass run_stamped_pass(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
                      std::span<const std::filesystem::path> files, const SourceParse& parse) {
  return StampedPass(cache, agent, root, parse).run(files);
}

}  // namespace quorl::ingest_cache
