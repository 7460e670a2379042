#include "ingest_cache/stamped_pass_stages.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <set>
#include <cstring>
#include <utility>

#include "emit.h"
#include "first_touch.h"
#include "fs/moving_sources.h"
#include "fs/path_components.h"
#include "ingest_cache/source_keys.h"
#include "text.h"

namespace quorl::ingest_cache {

bool path_text_is_normalized(std::string_view p) {
  const size_t n = p.size();
  if (n > 1 && p[n - 1] == '/') return false;
  // After any separator: no second separator and no "." component. A leading
  // "." is a component of its own and stays.
  const char* s = p.data();
  const char* end = s + n;
  for (const char* c = s; (c = static_cast<const char*>(std::memchr(c, '/', end - c))) != nullptr;) {
    if (++c == end) break;
    if (*c == '/' || (*c == '.' && (c + 1 == end || c[1] == '/'))) return false;
  }
  return true;
}

std::optional<std::string> normalized_path_text(std::string_view path) {
  if (path_text_is_normalized(path)) return std::nullopt;
  std::string out;
  out.reserve(path.size());
  PathComponents it(path);
  while (auto c = it.next()) {
    if (c->kind != PathComponent::Kind::root && !out.empty() && out.back() != '/') out += '/';
    out += c->text;
  }
  return out;
}

bool within_normalized_root(std::string_view path, std::string_view root) {
  // Most paths are normalized: then a byte prefix decides.
  if (root.empty()) return true;
  if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/' || root.back() == '/'))
    return true;
  return !path_text_is_normalized(path) && path_starts_with(path, root);
}

uint64_t ViewSet::hash_of(std::string_view text) {
  // Never 0, which marks an empty slot.
  return std::hash<std::string_view>{}(text) | (uint64_t{1} << 63);
}

size_t ViewSet::find_slot(std::string_view text, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0 || (s.hash == hash && s.text == text)) return i;
  }
}

void ViewSet::grow(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  const size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void ViewSet::reserve(size_t n) {
  // At most half full.
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

bool ViewSet::insert(std::string_view text) {
  if (2 * (size_ + 1) > slots_.size()) reserve(std::max<size_t>(2 * size_, size_ + 1));
  const uint64_t h = hash_of(text);
  Slot& s = slots_[find_slot(text, h)];
  if (s.hash != 0) return false;
  s = Slot{h, text};
  ++size_;
  return true;
}

bool ViewSet::contains(std::string_view text) const {
  if (size_ == 0) return false;
  return slots_[find_slot(text, hash_of(text))].hash != 0;
}

void PathSet::reserve(size_t n) { texts_.reserve(n); }

// The set holds normalized texts only. Most paths are normalized already and
// then cost one look-up by their own text.
bool PathSet::insert(std::string_view path) {
  auto normal = normalized_path_text(path);
  if (!normal) return texts_.insert(path);
  if (texts_.contains(*normal)) return false;
  normalized_.push_back(std::move(*normal));
  texts_.insert(normalized_.back());
  return true;
}

bool PathSet::contains(std::string_view path) const {
  auto normal = normalized_path_text(path);
  return texts_.contains(normal ? std::string_view(*normal) : path);
}

bool ListedPaths::strictly_ascending(std::span<const std::string_view> paths) {
  for (size_t i = 1; i < paths.size(); ++i)
    if (compare_paths(paths[i - 1], paths[i]) >= 0) return false;
  return true;
}

bool ListedPaths::in_ascending(std::string_view path) const {
  auto it = std::lower_bound(ascending_.begin(), ascending_.end(), path,
                             [](std::string_view a, std::string_view b) { return compare_paths(a, b) < 0; });
  return it != ascending_.end() && compare_paths(*it, path) == 0;
}

bool ListedPaths::insert(std::string_view path) { return !in_ascending(path) && others_.insert(path); }

bool ListedPaths::contains(std::string_view path) const { return in_ascending(path) || others_.contains(path); }

CachedPathIndex::CachedPathIndex(const EntryMap& entries) : entries_(entries) {}

EntryMap::const_iterator CachedPathIndex::find(std::string_view native, EntryMap::const_iterator after) const {
  if (after != entries_.end() && ++after != entries_.end() && after->first == native) return after;
  if (auto it = entries_.find(native); it != entries_.end()) return it;
  // Spelled differently from every key: compare by components.
  std::call_once(irregular_built_, [this] {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->first.empty() && it->first.view().front() == '\0') continue;
      // The first such key in cache order answers for its path.
      if (auto normal = normalized_path_text(it->first)) irregular_.emplace(std::move(*normal), it);
    }
  });
  auto normal = normalized_path_text(native);
  if (normal) {
    if (auto it = entries_.find(*normal); it != entries_.end()) return it;
  }
  auto it = irregular_.find(normal ? std::string_view(*normal) : std::string_view(native));
  return it == irregular_.end() ? entries_.end() : it->second;
}

bool same_identity(const CacheIdentity& cached, const SeenIdentity& seen) {
  if (const auto* full = std::get_if<CacheIdentity>(&seen)) return cached == *full;
  const auto* source = std::get_if<CacheIdentity::Source>(&cached.value);
  return source && source->tokens.size() == 1 && source->tokens.front() == std::get<ChangeToken>(seen);
}

CacheIdentity cache_identity(SeenIdentity&& seen) {
  if (auto* full = std::get_if<CacheIdentity>(&seen)) return std::move(*full);
  return CacheIdentity{CacheIdentity::Source{{std::get<ChangeToken>(seen)}}};
}

std::vector<const CachedEntry*> cached_stage(const EntryMap& entries, std::span<const std::string_view> paths) {
  CachedPathIndex index(entries);
  std::vector<const CachedEntry*> out(paths.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size()), [&](const tbb::blocked_range<size_t>& r) {
    // Listed paths usually come in the order of the cache: try the entry
    // after the last one found before searching the map.
    auto last = entries.end();
    for (size_t i = r.begin(); i != r.end(); ++i) {
      auto it = index.find(paths[i], last);
      if (it == entries.end()) continue;
      out[i] = &*it;
      last = it;
    }
  });
  return out;
}

std::vector<Observation> stat_stage(const IngestCache& cache, const std::filesystem::path& root,
                                    std::span<const std::string_view> paths,
                                    std::span<const CachedEntry* const> cached) {
  const EntryMap& entries = cache.entries();
  const auto& stamps = cache.source_stamps();
  // One per worker thread, so that its open directories serve every range it takes.
  tbb::enumerable_thread_specific<SourceStatter> statters([&root] { return SourceStatter(root); });
  std::vector<Observation> out;
  reserve_touched(out, paths.size());
  out.resize(paths.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size()), [&](const tbb::blocked_range<size_t>& r) {
    // Listed paths usually come in the order of the stamps: try the one after
    // the last one found before searching.
    auto next_stamp = stamps.end();
    SourceStatter& statter = statters.local();
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const std::string_view path = paths[i];
      Observation& o = out[i];
      if (cached[i]) o.cached_key = &cached[i]->first;
      bool stamped = false;
      if (!stamps.empty()) {
        auto stamp = next_stamp != stamps.end() && next_stamp->first == path ? next_stamp : find_stamp(stamps, path);
        if (stamp != stamps.end()) {
          // What `preflight_file_stat` observes, with no key built for a path
          // that is its own key.
          const SourceStatStamp& s = stamp->second;
          if (preflight_stamp_serves(path, s)) {
            std::optional<std::string> key;
            if (!is_valid_utf8(path)) key = source_key(path);
            o.stat = std::optional<SourceSeen>(SourceSeen{std::move(key), s.mtime_ns, s.len, s.change_token});
            stamped = true;
          }
          next_stamp = std::next(stamp);
        }
      }
      if (!stamped) {
        // A source held for the run (fs/moving_sources.h) is not looked at
        // again: its cached rows stand, also where the file came back.
        auto seen = [&]() -> decltype(statter.observe(path)) {
          if (auto held = moving_source(path)) return std::unexpected(std::move(*held));
          return statter.observe(path);
        }();
        if (!seen) {
          o.stat = std::unexpected(std::move(seen).error());
        } else if (*seen) {
          SourceObservation& s = **seen;
          std::optional<std::string> key;
          if (s.key != path) key = std::move(s.key);
          o.stat = std::optional<SourceSeen>(SourceSeen{std::move(key), s.mtime, s.size, std::move(s.identity)});
        }
      }
      if (!o.stat || !*o.stat) continue;
      const std::string_view key = (**o.stat).key ? std::string_view(*(**o.stat).key) : path;
      if (o.cached_key && *o.cached_key == key) {
        o.entry = &cached[i]->second;
      } else if (auto e = entries.find(key); e != entries.end()) {
        o.entry = &e->second;
      }
    }
  });
  return out;
}

bool has_material(const Entry& entry) {
  return !entry.msgs.empty() || !entry.event_keys.empty() || entry.legacy_had_events;
}

std::vector<Message> cached_messages(const Entry& entry) { return to_messages(entry.msgs); }

std::vector<CMsg> stored_messages(std::span<const Message> messages) {
  std::vector<CMsg> out;
  out.reserve(messages.size());
  for (const Message& m : messages) out.push_back(CMsg::from(m));
  return out;
}

bool is_unconfirmed(const Entry& entry) {
  return !entry.identity && !entry.legacy_needs_reparse && !entry.legacy_had_events;
}

std::vector<ParsedFile> parse_stage(std::span<StatRow* const> rows, const SourceParse& parse) {
  std::vector<ParsedFile> out(rows.size());
  tbb::parallel_for(size_t{0}, rows.size(), [&](size_t i) {
    const StatRow& row = *rows[i];
    ParsedFile& f = out[i];
    f.read = parse(std::filesystem::path(row.path), row.mtime, row.size);
    const std::optional<ReadOutcome>& outcome = f.read.outcome;
    const bool refused = outcome && !licenses_replacement(*outcome);
    const bool empty = f.read.messages.empty() && f.read.events.empty();
    // Decided here, from the entry as it stood before the pass, so that the
    // stream carries the rows this file is served with and nothing else.
    if (row.entry && (refused || (empty && has_material(*row.entry)))) f.last_good = cached_messages(*row.entry);
    // What an earlier partial read published stays until the source reads
    // whole: a partial read over it renews the sessions it gives again and
    // keeps the others.
    if (f.last_good && outcome == ReadOutcome::Partial && !empty && is_unconfirmed(*row.entry)) {
      std::set<std::string_view> given;
      for (const Message& m : f.read.messages) given.insert(m.session.view());
      std::vector<Message> rows = f.read.messages;
      for (Message& m : *f.last_good)
        if (!given.contains(m.session.view())) rows.push_back(std::move(m));
      f.last_good = std::move(rows);
    }
    std::span<const Message> served;
    if (f.last_good)
      served = *f.last_good;
    else if (!refused || outcome == ReadOutcome::Partial)
      served = f.read.messages;
    emit::file_done(served);
  });
  return out;
}

std::vector<size_t> materialize_stage(std::span<StatRow* const> hits, const ViewSet& skip, std::vector<Message>& into,
                                      size_t room_after) {
  const size_t chunks = (hits.size() + MATERIALIZE_CHUNK - 1) / MATERIALIZE_CHUNK;
  auto chunk_of = [&](size_t c) {
    std::span<StatRow* const> chunk = hits.subspan(c * MATERIALIZE_CHUNK);
    return chunk.size() > MATERIALIZE_CHUNK ? chunk.first(MATERIALIZE_CHUNK) : chunk;
  };
  auto served = [&](const StatRow* h) { return skip.empty() || !skip.contains(h->key); };
  // Where each chunk's rows start, so that every chunk converts straight
  // into its place in the result.
  std::vector<size_t> starts(chunks + 1, into.size());
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    size_t n = 0;
    for (const StatRow* h : chunk_of(c))
      if (served(h)) n += h->entry->msgs.size();
    starts[c + 1] = n;
  });
  for (size_t c = 0; c < chunks; ++c) starts[c + 1] += starts[c];
  // The pages fault on the pool; the resize then only writes warm memory.
  reserve_touched(into, starts[chunks] + room_after);
  into.resize(starts[chunks]);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    size_t at = starts[c];
    for (const StatRow* h : chunk_of(c)) {
      if (!served(h)) continue;
      for (const CMsg& m : h->entry->msgs) into[at++] = m.to_msg();
    }
  });
  return starts;
}

}  // namespace quorl::ingest_cache
