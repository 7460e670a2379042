#include "ingest_cache/stamped_pass.h"

#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include "emit.h"
#include "first_touch.h"
#include "fs/dir_listing.h"
#include "fs/file_identity.h"
#include "fs/moving_sources.h"
#include "fs/path_components.h"
#include "ingest/discovery.h"
#include "ingest/store_links.h"
#include "ingest_cache/source_stat.h"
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

// No file is this long: an entry of this size matches no stat.
constexpr uint64_t UNMATCHED_SIZE = UINT64_MAX;

// A cached entry under the pass's root. A key reads back as the path its text
// spells; only a key observed in this pass may stand for another path (one
// whose ill-formed UTF-8 the key replaced), and such a key is discovered, so
// no step that looks at undiscovered entries ever asks for it.
struct RootEntry {
  const CacheKey* key;
  const Entry* entry;
  const CachedEntry* cached;  // the map's element holding both
};

struct Unstatable {
  std::string_view path;
  std::optional<std::string> key;
};

template <class F>
void for_each_session(const Entry& e, F&& f) {
  for (const CMsg& m : e.msgs) f(m.session.view());
  for (const CEventKey& k : e.event_keys) f(std::string_view(k.session));
}

// Membership among cached entries by address. The cache's nodes are mostly
// allocated in key order, so the set and the entries asked about in map order
// usually both ascend: a cursor then answers without searching.
template <class T>
class AddressSet {
 public:
  explicit AddressSet(std::vector<const T*> items) : items_(std::move(items)) {
    if (!std::is_sorted(items_.begin(), items_.end(), std::less<const T*>()))
      tbb::parallel_sort(items_.begin(), items_.end(), std::less<const T*>());
    next_ = items_.begin();
  }
  bool contains(const T* item) {
    if (next_ == items_.end() || *next_ != item)
      next_ = std::lower_bound(items_.begin(), items_.end(), item, std::less<const T*>());
    if (next_ == items_.end() || *next_ != item) return false;
    ++next_;
    return true;
  }

 private:
  std::vector<const T*> items_;
  typename std::vector<const T*>::const_iterator next_;
};

std::string root_label(const std::filesystem::path& root) {
  auto name = final_name(root);
  return name ? lossy_utf8(*name) : std::string();
}

// The working state of one call, shared by the steps below.
class StampedPass {
 public:
  StampedPass(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
              const SourceParse& parse)
      : cache_(cache),
        agent_(agent),
        root_(root),
        parse_(parse),
        root_text_(normalized_path_text(root.native()).value_or(root.native())) {}

  Pass run(std::span<const std::string_view> files);

 private:
  // Whether a path lies within the root, component by component.
  bool within_root(std::string_view path) const;
  void find_root_entries();
  void reconcile(std::span<const std::string_view> files);
  bool root_guard_fires(bool expected_missing_root) const;
  void name_guarded_root();
  Pass serve_root_from_cache();
  void fold(std::vector<Observation>&& observations);
  void partition();
  void collect_affected(std::span<const ParsedFile> parsed);
  void select_siblings();
  void touch_old_event_ownership();
  void serve_unstatable();
  // `room_after`: how many rows the changed files and siblings may add.
  void serve_hits(size_t room_after);
  void apply_miss(StatRow& row, ParsedFile& f);
  void apply_sibling(StatRow& row, ParsedFile& f);
  // Serves the entry's last good rows for a source whose read was refused.
  // They stay cached under a size no file has: the failed read left its
  // intake record, and only a read writes it anew, so the next run reads the
  // source again, also when it is put back as it was.
  void serve_last_good(const StatRow& row, std::vector<Message>&& rows);
  void sweep();
  bool repair_expected(const std::filesystem::path& path) const;

  // What a read that refused replacement published, kept without an
  // identity: the source is parsed again on every run.
  static Entry unconfirmed_entry(const StatRow& row, std::vector<CMsg> msgs, std::vector<CEventKey> keys) {
    return Entry{.mtime = row.mtime,
                 .size = row.size,
                 .identity = std::nullopt,
                 .msgs = std::move(msgs),
                 .event_keys = std::move(keys),
                 .legacy_had_events = false,
                 .legacy_needs_reparse = false};
  }
  void issue(const std::filesystem::path& path, std::string_view kind, std::string reason) {
    cache_.record_source_read_issue(agent_, path, kind, std::move(reason));
  }
  // A read that refused replacement: the parser's cause where it gave one,
  // which its warning line named, else the fixed text for `outcome`.
  void refused(const std::filesystem::path& path, ParsedRead& read, std::optional<ReadOutcome> outcome) {
    if (read.cause) return issue(path, read.cause->kind, std::move(read.cause->reason));
    issue(path, ISSUE_SOURCE_READ_FAILED, std::string(read_issue_reason(outcome)));
  }
  // A source that gave rows and now reads empty keeps them: said on one line
  // and recorded.
  void empty_after_read(const std::filesystem::path& path) {
    warn_source_skip(agent_, path, REASON_SOURCE_EMPTY_AFTER_READ);
    issue(path, ISSUE_SOURCE_EMPTY_AFTER_READ, std::string(REASON_SOURCE_EMPTY_AFTER_READ));
  }
  // A SQLite database whose path now holds a directory (or anything but a
  // file) reads as an empty store: where it gave rows, that is a store read
  // empty after giving them, not a vanished file.
  bool database_replaced_by_no_file(const std::filesystem::path& path, const CacheKey* cached_key) const {
    if (!cached_key || !sqlite_database(path)) return false;
    auto entry = cache_.entries().find(*cached_key);
    if (entry == cache_.entries().end() || !has_material(entry->second)) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
  }
  void append(std::vector<Message>&& rows) {
    messages_.insert(messages_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  void append_events(std::vector<Event>&& events) {
    events_.insert(events_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }

  IngestCache& cache_;
  std::string_view agent_;
  const std::filesystem::path& root_;
  const SourceParse& parse_;

  // Cached entries under the root, in cache order; after the stat stage, those
  // of them that nothing observed (deleted sources, unless guarded).
  std::vector<RootEntry> root_entries_;
  std::vector<RootEntry> undiscovered_;
  // The paths to observe: the caller's, the cache's coverage set's, and those
  // of cached entries in `extra_paths_`; `listed_` and the rows refer to them.
  std::vector<std::string_view> reconciled_;
  std::deque<std::string> extra_paths_;
  // Observed keys that are not their path's text, which `stats_` refers to.
  std::deque<std::string> keys_;
  // The cached entry of each path in `reconciled_`, or null.
  std::vector<const CachedEntry*> cached_;
  // The root in normalized form, for the byte test of cached keys.
  std::string root_text_;
  ListedPaths listed_;
  std::vector<StatRow> stats_;
  std::vector<Unstatable> unstatable_;
  std::vector<StatRow*> hits_;
  std::vector<StatRow*> misses_;
  TextHashSet affected_;
  std::vector<StatRow*> siblings_;
  ViewSet sib_keys_;
  TextHashSet blocked_;
  std::vector<Message> messages_;
  std::vector<Event> events_;
};

bool StampedPass::within_root(std::string_view path) const { return within_normalized_root(path, root_text_); }

void StampedPass::find_root_entries() {
  root_entries_.clear();
  reserve_touched(root_entries_, cache_.entries().size());
  for (const CachedEntry& c : cache_.entries())
    if (names_path(c.first) && within_root(c.first)) root_entries_.push_back({&c.first, &c.second, &c});
}

void StampedPass::reconcile(std::span<const std::string_view> files) {
  const auto& coverage = cache_.preflight_paths();
  reconciled_.reserve(files.size() + coverage.size() + root_entries_.size());
  // Mostly the listing itself is what is kept.
  touch_pages(reconciled_.data(), files.size() * sizeof(std::string_view));
  if (ListedPaths::strictly_ascending(files)) {
    // A listing from the preflight: distinct by components already, and
    // searched where it lies instead of hashing every path.
    listed_.assign_ascending(files);
    reconciled_.assign(files.begin(), files.end());
  } else {
    listed_.reserve(files.size());
    for (std::string_view f : files)
      if (listed_.insert(f)) reconciled_.push_back(f);
  }
  // Adapters that list their files from the preflight give the coverage
  // paths under the root in the same order: those are listed already.
  size_t same = 0;
  for (std::string_view p : coverage) {
    if (!within_root(p)) continue;
    if (same < files.size() && files[same] == p) {
      ++same;
      continue;
    }
    if (!listed_.insert(p)) continue;
    extra_paths_.emplace_back(p);
    reconciled_.push_back(extra_paths_.back());
  }
  // A cached entry that some listed path found is listed; only the others,
  // few unless many sources went away, are looked up by their path.
  cached_ = cached_stage(cache_.entries(), reconciled_);
  std::vector<const CachedEntry*> listed_entries;
  listed_entries.reserve(cached_.size());
  for (const CachedEntry* c : cached_)
    if (c) listed_entries.push_back(c);
  AddressSet<CachedEntry> found(std::move(listed_entries));
  for (const RootEntry& e : root_entries_) {
    if (found.contains(e.cached) || listed_.contains(*e.key)) continue;
    std::filesystem::path p(e.key->view());
    // Only "not found" confirms a deletion, and only without a link on the
    // way, which a lookup follows: any other error keeps the source listed,
    // so that its stat fails and guards the entry.
    auto m = lstat_metadata(p);
    if (!m && m.error().kind() == ErrorKind::not_found && !first_link_below(root_, p)) continue;
    extra_paths_.push_back(std::move(p).native());
    listed_.insert(extra_paths_.back());
    reconciled_.push_back(extra_paths_.back());
    // Its own key spells it exactly.
    cached_.push_back(e.cached);
  }
}

bool StampedPass::root_guard_fires(bool expected_missing_root) const {
  struct stat st;
  const bool root_missing = ::stat(root_.c_str(), &st) != 0;
  const bool unprovable = !cache_.stable_deletions_provable() && (cache_.warm() || expected_missing_root);
  return (root_missing || unprovable) && !cache_.repeated_absent_agents().contains(agent_) &&
         !cache_.root_gone(agent_, root_);
}

// What the root guard keeps back. A root that is gone or cannot be listed
// is named itself. One that lists is there: what is missing are sources that
// went from it (those the run expected, and those that gave rows), each named
// as the stat stage names a source it cannot observe; a source still there
// went nowhere and is not named.
void StampedPass::name_guarded_root() {
  if (!list_directory_names(root_)) {
    issue(root_, ISSUE_SOURCE_ROOT_UNAVAILABLE, std::string(REASON_SOURCE_ROOT_UNAVAILABLE));
    return;
  }
  auto name_if_gone = [this](const std::filesystem::path& path) {
    auto seen = source_metadata(root_, path);
    if (seen && *seen) return;
    if (!seen && is_link_refusal(seen.error())) {
      for (const std::filesystem::path& link : links_refused(root_, path))
        issue(link, ingest::UNSUPPORTED_LINK, std::string(ingest::SYMLINK_SOURCES_NOT_FOLLOWED));
    } else if (!seen) {
      issue(path, ISSUE_SOURCE_STAT_FAILED, seen.error().to_string());
    } else {
      issue(path, ISSUE_SOURCE_VANISHED, std::string(REASON_SOURCE_VANISHED));
    }
  };
  for (std::string_view p : cache_.repair_expected_paths())
    if (within_root(p)) name_if_gone(std::filesystem::path(p));
  for (const RootEntry& e : root_entries_)
    if (has_material(*e.entry)) name_if_gone(std::filesystem::path(e.key->view()));
}

Pass StampedPass::serve_root_from_cache() {
  cache_.note_last_good_served(agent_, root_);
  Pass pass;
  for (const RootEntry& e : root_entries_)
    for (const CMsg& m : e.entry->msgs) pass.messages.push_back(m.to_msg());
  emit::rows_only(pass.messages);
  return pass;
}

void StampedPass::fold(std::vector<Observation>&& observations) {
  // The paths are distinct by components, so keys that spell their paths are
  // distinct as well: only when some key differs from its path text (ill-formed
  // UTF-8 replaced, an entry found under another spelling) can a key repeat.
  bool keys_spell_paths = true;
  for (size_t i = 0; i < observations.size() && keys_spell_paths; ++i) {
    const Observation& o = observations[i];
    if (o.stat && *o.stat)
      keys_spell_paths = !(**o.stat).key;
    else if (o.cached_key)
      keys_spell_paths = *o.cached_key == reconciled_[i];
  }
  // Keys of `stats_` and `unstatable_`, which are reserved up front and never
  // move, or of `keys_`.
  ViewSet seen_keys;
  if (!keys_spell_paths) seen_keys.reserve(observations.size());
  bool renamed = false;
  reserve_touched(stats_, observations.size());
  unstatable_.reserve(observations.size());
  for (size_t i = 0; i < observations.size(); ++i) {
    Observation& o = observations[i];
    const std::string_view path = reconciled_[i];
    if (o.stat && *o.stat) {
      SourceSeen& seen = **o.stat;
      std::string_view key = path;
      if (seen.key) key = keys_.emplace_back(std::move(*seen.key));
      if (o.cached_key && *o.cached_key != key && !cache_.entries().contains(key)) {
        // The same file under a new key (a key written by an older rule):
        // keep its entry instead of re-parsing it and deleting the old one.
        renamed = cache_.rename_entry(std::string(*o.cached_key), std::string(key)) || renamed;
      }
      // A key observed a second time adds no row.
      stats_.push_back(StatRow{path, key, seen.mtime, seen.size, std::move(seen.identity), o.entry});
      if (!keys_spell_paths && !seen_keys.insert(stats_.back().key)) stats_.pop_back();
      continue;
    }
    const std::filesystem::path shown(path);
    // A link met on the way is the link's issue, said once as discovery
    // says it: the source behind it keeps what it gave, like a linked root.
    std::vector<std::filesystem::path> links;
    if (!o.stat && is_link_refusal(o.stat.error())) links = links_refused(root_, shown);
    if (links.empty()) {
      std::string reason = o.stat ? std::string(REASON_SOURCE_VANISHED) : o.stat.error().to_string();
      std::string kind(o.stat ? ISSUE_SOURCE_VANISHED : ISSUE_SOURCE_STAT_FAILED);
      if (o.stat && database_replaced_by_no_file(shown, o.cached_key)) {
        reason = REASON_SOURCE_EMPTY_AFTER_READ;
        kind = ISSUE_SOURCE_EMPTY_AFTER_READ;
      } else if (!o.stat && displacement_of(o.stat.error())) {
        // Held for moving: named as any look of the run names it.
        SourceIssue named = io_error_code(agent_, shown, o.stat.error());
        reason = std::move(named.reason);
        kind = std::move(named.kind);
      }
      warn_source_skip(agent_, shown, reason);
      issue(shown, kind, std::move(reason));
    }
    for (const std::filesystem::path& link : links) {
      ingest::warn_link_not_followed(agent_, link);
      issue(link, ingest::UNSUPPORTED_LINK, std::string(ingest::SYMLINK_SOURCES_NOT_FOLLOWED));
    }
    unstatable_.push_back(Unstatable{path, std::nullopt});
    if (o.cached_key) {
      unstatable_.back().key = o.cached_key->str();
      if (!keys_spell_paths) seen_keys.insert(*unstatable_.back().key);
    }
  }
  // A rename moved an entry to a new node: look the entries up again.
  if (renamed) {
    for (StatRow& row : stats_) {
      auto it = cache_.entries().find(row.key);
      row.entry = it == cache_.entries().end() ? nullptr : &it->second;
    }
    find_root_entries();
  }
  // A row's entry is the one under its key, so the entries that rows and
  // unstatable sources hold are exactly those of the discovered keys.
  std::vector<const Entry*> discovered_entries;
  discovered_entries.reserve(stats_.size() + unstatable_.size());
  for (const StatRow& row : stats_)
    if (row.entry) discovered_entries.push_back(row.entry);
  for (const Unstatable& u : unstatable_) {
    if (!u.key) continue;
    if (auto it = cache_.entries().find(*u.key); it != cache_.entries().end()) discovered_entries.push_back(&it->second);
  }
  AddressSet<Entry> discovered(std::move(discovered_entries));
  for (const RootEntry& e : root_entries_)
    if (!discovered.contains(e.entry)) undiscovered_.push_back(e);
}

void StampedPass::partition() {
  const bool force = cache_.force_reparse();
  hits_.reserve(stats_.size());
  for (StatRow& row : stats_) {
    const Entry* e = row.entry;
    const bool hit = e && !force && !e->legacy_needs_reparse && e->mtime == row.mtime && e->size == row.size &&
                     e->identity && same_identity(*e->identity, row.identity);
    (hit ? hits_ : misses_).push_back(&row);
  }
}

void StampedPass::collect_affected(std::span<const ParsedFile> parsed) {
  auto add = [this](std::string_view s) {
    if (!affected_.contains(s)) affected_.emplace(s);
  };
  for (const ParsedFile& f : parsed) {
    for (const Message& m : f.read.messages) add(m.session.view());
    for (const Event& e : f.read.events) add(e.session);
  }
  for (const StatRow* row : misses_)
    if (row->entry) for_each_session(*row->entry, add);
  // A deleted source has no fresh parse, yet every session it owned must be
  // rebuilt without it.
  for (const RootEntry& e : undiscovered_) for_each_session(*e.entry, add);
  for (const std::string& s : affected_) cache_.touch_session(s);
}

void StampedPass::select_siblings() {
  if (affected_.empty()) return;
  // Every unchanged file is looked at. Few sessions change in a run, so a
  // short list beats hashing each session; an entry's messages mostly share
  // one session text, which is compared once.
  std::vector<std::string_view> few;
  if (affected_.size() <= 8) few.assign(affected_.begin(), affected_.end());
  auto is_affected = [&](std::string_view s) {
    if (few.empty()) return affected_.contains(s);
    for (std::string_view a : few)
      if (a.size() == s.size() && a == s) return true;
    return false;
  };
  // Reading a file's sessions is a miss in memory each: the files are looked
  // at on the pool, and the siblings taken in order.
  std::vector<uint8_t> shares(hits_.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, hits_.size(), 256), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      const char* last = nullptr;
      bool found = false;
      for_each_session(*hits_[i]->entry, [&](std::string_view s) {
        if (found || (s.data() == last && !s.empty())) return;
        last = s.data();
        found = is_affected(s);
      });
      shares[i] = found;
    }
  });
  for (size_t i = 0; i < hits_.size(); ++i) {
    if (!shares[i]) continue;
    siblings_.push_back(hits_[i]);
    sib_keys_.insert(hits_[i]->key);
  }
}

void StampedPass::touch_old_event_ownership() {
  std::vector<CEventKey> old;
  auto add = [&old](const Entry& e) { old.insert(old.end(), e.event_keys.begin(), e.event_keys.end()); };
  for (const StatRow* row : misses_)
    if (row->entry) add(*row->entry);
  for (const StatRow* row : siblings_) add(*row->entry);
  for (const RootEntry& e : undiscovered_) add(*e.entry);
  if (!old.empty()) cache_.touch_event_keys(old);
}

void StampedPass::serve_unstatable() {
  for (const Unstatable& u : unstatable_) {
    if (!u.key) continue;
    auto it = cache_.entries().find(*u.key);
    if (it == cache_.entries().end()) continue;
    cache_.note_last_good_served(agent_, std::filesystem::path(u.path));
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

void StampedPass::serve_hits(size_t room_after) {
  const std::vector<size_t> starts = materialize_stage(hits_, sib_keys_, messages_, room_after);
  const std::span<const Message> rows(messages_);
  for (size_t c = 0; c + 1 < starts.size(); ++c) emit::rows_only(rows.subspan(starts[c], starts[c + 1] - starts[c]));
}

void StampedPass::serve_last_good(const StatRow& row, std::vector<Message>&& rows) {
  for_each_session(*row.entry, [this](std::string_view s) {
    if (!blocked_.contains(s)) blocked_.emplace(s);
  });
  if (row.entry->size != UNMATCHED_SIZE) cache_.update_entry(row.key, [](Entry& e) { e.size = UNMATCHED_SIZE; });
  // Already streamed by the parse stage, as the rows served for this file.
  append(std::move(rows));
}

bool StampedPass::repair_expected(const std::filesystem::path& path) const {
  for (std::string_view p : cache_.repair_expected_paths())
    if (compare_paths(p, std::string_view(path.native())) == 0) return true;
  return false;
}

void StampedPass::apply_miss(StatRow& row, ParsedFile& f) {
  const std::filesystem::path path(row.path);
  const std::optional<ReadOutcome> outcome = f.read.outcome;
  const bool fresh_empty = f.read.messages.empty() && f.read.events.empty();
  // A partial read over what an earlier partial read left goes out as it is,
  // as it would with nothing cached; only emptiness keeps the earlier rows.
  const bool over_unconfirmed = row.entry && is_unconfirmed(*row.entry) && outcome == ReadOutcome::Partial &&
                            !(fresh_empty && has_material(*row.entry));
  if (outcome && !licenses_replacement(*outcome)) {
    cache_.mark_guarded_stale();
    refused(path, f.read, outcome);
    if (row.entry && !over_unconfirmed) {
      cache_.note_last_good_served(agent_, path);
      serve_last_good(row, std::move(*f.last_good));
      return;
    }
    // What an earlier partial read published stands in the same way: read
    // again, as it would be with nothing cached.
    if (over_unconfirmed) cache_.note_last_good_served(agent_, path);
    if (*outcome == ReadOutcome::Invalid) {
      // An entry without rows keeps for the next runs that nothing of the
      // source was published. It has no identity, so the source is read
      // again on every run.
      cache_.put_entry(std::string(row.key), unconfirmed_entry(row, {}, {}));
      return;
    }
    if (*outcome != ReadOutcome::Partial) return;
  }
  if (fresh_empty) {
    if (row.entry && has_material(*row.entry)) {
      cache_.mark_guarded_stale();
      empty_after_read(path);
      cache_.note_last_good_served(agent_, path);
      serve_last_good(row, std::move(*f.last_good));
      return;
    }
    if (cache_.repair_mode() && repair_expected(path)) {
      // An explicitly complete empty read has nothing to lose and nothing to
      // retry; anything less cannot prove the source empty.
      if (outcome != ReadOutcome::Complete) {
        cache_.mark_guarded_stale();
        refused(path, f.read, std::nullopt);
      }
      return;
    }
  }
  if (outcome == ReadOutcome::Partial) {
    // Published for this run and parsed again by the next; the cache keeps
    // what went out, without an identity, as the source's last good rows.
    std::vector<CEventKey> keys = cached_event_keys(f.read.events);
    cache_.touch_event_keys(keys);
    std::vector<Message> rows = std::move(f.read.messages);
    if (over_unconfirmed && f.last_good) {
      // The earlier rows this read did not give again stay, with the event
      // files of their sessions, which this read cannot rebuild.
      std::set<std::string, std::less<>> renewed;
      for (const Message& m : rows) renewed.emplace(m.session.view());
      rows = std::move(*f.last_good);
      std::set<std::string, std::less<>> kept;
      for (const Message& m : rows)
        if (!renewed.contains(m.session.view())) kept.emplace(m.session.view());
      for (const std::string& session : kept)
        if (!blocked_.contains(session)) blocked_.emplace(session);
      for (const CEventKey& k : row.entry->event_keys)
        if (kept.contains(k.session)) keys.push_back(k);
      std::ranges::sort(keys);
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    cache_.put_entry(std::string(row.key), unconfirmed_entry(row, stored_messages(rows), std::move(keys)));
    append(std::move(rows));
    append_events(std::move(f.read.events));
    return;
  }
  Entry entry{.mtime = row.mtime,
              .size = row.size,
              .identity = cache_identity(std::move(row.identity)),
              .msgs = stored_messages(f.read.messages),
              .event_keys = cached_event_keys(f.read.events),
              .legacy_had_events = false,
              .legacy_needs_reparse = false};
  cache_.put_entry(std::string(row.key), std::move(entry));
  append(std::move(f.read.messages));
  append_events(std::move(f.read.events));
}

void StampedPass::apply_sibling(StatRow& row, ParsedFile& f) {
  const std::filesystem::path path(row.path);
  const std::optional<ReadOutcome> outcome = f.read.outcome;
  if (outcome && !licenses_replacement(*outcome)) {
    cache_.mark_guarded_stale();
    refused(path, f.read, outcome);
    cache_.note_last_good_served(agent_, path);
    serve_last_good(row, std::move(*f.last_good));
    return;
  }
  if (f.read.messages.empty() && f.read.events.empty() && has_material(*row.entry)) {
    cache_.mark_guarded_stale();
    empty_after_read(path);
    cache_.note_last_good_served(agent_, path);
    serve_last_good(row, std::move(*f.last_good));
    return;
  }
  std::vector<CMsg> msgs = stored_messages(f.read.messages);
  std::vector<CEventKey> keys = cached_event_keys(f.read.events);
  cache_.update_entry(row.key, [&](Entry& e) {
    e.msgs = std::move(msgs);
    e.event_keys = std::move(keys);
    e.legacy_had_events = false;
    e.legacy_needs_reparse = false;
  });
  append(std::move(f.read.messages));
  append_events(std::move(f.read.events));
}

void StampedPass::sweep() {
  bool missing_material_source = false;
  for (const RootEntry& e : undiscovered_) missing_material_source = missing_material_source || has_material(*e.entry);
  bool missing_expected_source = false;
  if (cache_.repair_mode()) {
    for (const auto& p : cache_.repair_expected_paths())
      if (within_root(p) && !listed_.contains(p)) missing_expected_source = true;
  }
  if (cache_.repair_mode() && (missing_material_source || missing_expected_source) &&
      !cache_.stable_deletions_provable()) {
    cache_.mark_guarded_stale();
    // An expected source the listing lacks is named: whether its absence
    // may be published is the coverage's question.
    for (const auto& p : cache_.repair_expected_paths())
      if (within_root(p) && !listed_.contains(p))
        issue(std::filesystem::path(p), ISSUE_SOURCE_VANISHED, std::string(REASON_SOURCE_VANISHED));
    return;
  }
  if (undiscovered_.empty()) return;
  // Missing from the adapter's list, from the complete preflight and from the
  // disk: a proven deletion of that one path.
  ViewSet gone;
  for (const RootEntry& e : undiscovered_) gone.insert(*e.key);
  cache_.remove_entries_where([&](std::string_view key, const Entry&) { return gone.contains(key); });
}

Pass StampedPass::run(std::span<const std::string_view> files) {
  find_root_entries();
  bool expected_missing_root = false;
  for (const auto& p : cache_.repair_expected_paths())
    if (within_root(p)) expected_missing_root = true;
  bool cached_material_root = false;
  for (const RootEntry& e : root_entries_) cached_material_root = cached_material_root || has_material(*e.entry);

  // A root reached through a link is read no further than the link, neither
  // its listing nor its cached files: what was cached under it stays, as for
  // a root that cannot be enumerated, for as long as the link is there.
  if (auto link = ingest::linked_store_root(agent_, root_)) {
    issue(*link, ingest::UNSUPPORTED_LINK, std::string(ingest::SYMLINK_SOURCES_NOT_FOLLOWED));
    if (!cached_material_root && !expected_missing_root) return Pass{};
    cache_.mark_guarded_stale();
    return serve_root_from_cache();
  }
  reconcile(files);

  // An empty listing can be an unmounted store: only an absence that two
  // complete preflights agreed on may delete a whole root.
  if (reconciled_.empty() && (cached_material_root || expected_missing_root) &&
      root_guard_fires(expected_missing_root)) {
    cache_.mark_guarded_stale();
    name_guarded_root();
    return serve_root_from_cache();
  }

  const size_t file_count = reconciled_.size();
  const Clock::time_point stat_start = Clock::now();
  fold(stat_stage(cache_, root_, reconciled_, cached_));
  const uint64_t stat_ms = whole_ms(Clock::now() - stat_start);
  const Clock::time_point parse_start = Clock::now();
  if (!unstatable_.empty()) cache_.mark_guarded_stale();

  partition();
  emit::total(misses_.size());
  // Newest first only while rows stream; otherwise discovery order keeps the
  // published files independent of timing.
  if (emit::on())
    std::stable_sort(misses_.begin(), misses_.end(),
                     [](const StatRow* a, const StatRow* b) { return a->mtime > b->mtime; });
  std::vector<ParsedFile> miss_parsed = parse_stage(misses_, parse_);
  collect_affected(miss_parsed);
  select_siblings();
  emit::total(siblings_.size());
  std::vector<ParsedFile> sib_parsed = parse_stage(siblings_, parse_);
  touch_old_event_ownership();

  serve_unstatable();
  size_t room = 0;
  for (const auto* parsed : {&miss_parsed, &sib_parsed})
    for (const ParsedFile& f : *parsed) room += f.read.messages.size() + (f.last_good ? f.last_good->size() : 0);
  serve_hits(room);
  for (size_t i = 0; i < misses_.size(); ++i) apply_miss(*misses_[i], miss_parsed[i]);
  for (size_t i = 0; i < siblings_.size(); ++i) apply_sibling(*siblings_[i], sib_parsed[i]);
  if (!blocked_.empty())
    std::erase_if(events_, [this](const Event& e) { return blocked_.contains(e.session); });

  sweep();

  emit::human_line("  [" + root_label(root_) + "] " + std::to_string(file_count) + " files: stat " +
                   std::to_string(stat_ms) + "ms \u00b7 parse+materialize " +
                   std::to_string(whole_ms(Clock::now() - parse_start)) + "ms (" + std::to_string(misses_.size()) +
                   " changed, " + std::to_string(siblings_.size()) + " siblings, " +
                   std::to_string(unstatable_.size()) + " stat failures)");

  return Pass{std::move(messages_), std::move(events_), misses_.size() + siblings_.size()};
}

}  // namespace

Pass run_stamped_pass(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
                      std::span<const std::string_view> files, const SourceParse& parse) {
  return StampedPass(cache, agent, root, parse).run(files);
}

Pass run_stamped_pass(IngestCache& cache, std::string_view agent, const std::filesystem::path& root,
                      std::span<const std::filesystem::path> files, const SourceParse& parse) {
  std::vector<std::string_view> texts;
  texts.reserve(files.size());
  for (const auto& f : files) texts.push_back(f.native());
  return run_stamped_pass(cache, agent, root, texts, parse);
}

}  // namespace quorl::ingest_cache
