#include "ingest_cache/stamped_pass_stages.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <utility>

#include "emit.h"
#include "fs/path_components.h"

namespace quorl::ingest_cache {

namespace {

// Exactly the texts `normalized_path_text` would leave unchanged.
bool is_normalized(std::string_view p) {
  const size_t n = p.size();
  if (n > 1 && p[n - 1] == '/') return false;
  size_t start = 0;
  while (start <= n) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = n;
    std::string_view part = p.substr(start, end - start);
    // An empty part is only the one before a leading separator.
    if (part.empty() && start != 0 && start != n) return false;
    if (part == "." && start != 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalized_path_text(std::string_view path) {
  if (is_normalized(path)) return std::nullopt;
  std::string out;
  out.reserve(path.size());
  PathComponents it(path);
  while (auto c = it.next()) {
    if (c->kind != PathComponent::Kind::root && !out.empty() && out.back() != '/') out += '/';
    out += c->text;
  }
  return out;
}

bool PathSet::insert(const std::filesystem::path& path) {
  auto normal = normalized_path_text(path.native());
  if (!normal) return texts_.insert(path.native()).second;
  if (texts_.contains(*normal)) return false;
  normalized_.push_back(std::move(*normal));
  texts_.insert(normalized_.back());
  return true;
}

bool PathSet::contains(const std::filesystem::path& path) const {
  auto normal = normalized_path_text(path.native());
  return texts_.contains(normal ? std::string_view(*normal) : std::string_view(path.native()));
}

CachedPathIndex::CachedPathIndex(const EntryMap& entries) : entries_(entries) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->first.empty() && it->first.front() == '\0') continue;
    // The first such key in cache order answers for its path.
    if (auto normal = normalized_path_text(it->first)) irregular_.emplace(std::move(*normal), it);
  }
}

EntryMap::const_iterator CachedPathIndex::find(const std::filesystem::path& path) const {
  auto normal = normalized_path_text(path.native());
  std::string_view text = normal ? std::string_view(*normal) : std::string_view(path.native());
  if (auto it = entries_.find(text); it != entries_.end()) return it;
  if (irregular_.empty()) return entries_.end();
  auto it = irregular_.find(text);
  return it == irregular_.end() ? entries_.end() : it->second;
}

std::vector<Observation> stat_stage(const IngestCache& cache, const std::filesystem::path& root,
                                    std::vector<std::filesystem::path>&& paths) {
  const EntryMap& entries = cache.entries();
  const auto& stamps = cache.source_stamps();
  CachedPathIndex index(entries);
  std::vector<Observation> out(paths.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      Observation& o = out[i];
      o.path = std::move(paths[i]);
      auto cached = index.find(o.path);
      if (cached != entries.end()) o.cached_key = &cached->first;
      std::optional<SourceObservation> preflight;
      if (auto stamp = stamps.find(o.path); stamp != stamps.end()) preflight = preflight_file_stat(o.path, stamp->second);
      if (preflight)
        o.stat = std::move(preflight);
      else
        o.stat = identified_file_stat(root, o.path);
      if (!o.stat || !*o.stat) continue;
      const std::string& key = (**o.stat).key;
      if (o.cached_key && *o.cached_key == key) {
        o.entry = &cached->second;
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

std::vector<Message> cached_messages(const Entry& entry) {
  std::vector<Message> out;
  out.reserve(entry.msgs.size());
  for (const CMsg& m : entry.msgs) out.push_back(m.to_msg());
  return out;
}

std::vector<ParsedFile> parse_stage(std::span<const StatRow> rows, const SourceParse& parse) {
  std::vector<ParsedFile> out(rows.size());
  tbb::parallel_for(size_t{0}, rows.size(), [&](size_t i) {
    const StatRow& row = rows[i];
    ParsedFile& f = out[i];
    f.read = parse(row.path, row.mtime, row.size);
    const std::optional<ReadOutcome>& outcome = f.read.outcome;
    const bool refused = outcome && !licenses_replacement(*outcome);
    const bool empty = f.read.messages.empty() && f.read.events.empty();
    // Decided here, from the entry as it stood before the pass, so that the
    // stream carries the rows this file is served with and nothing else.
    if (row.entry && (refused || (empty && has_material(*row.entry)))) f.last_good = cached_messages(*row.entry);
    std::span<const Message> served;
    if (f.last_good)
      served = *f.last_good;
    else if (!refused || outcome == ReadOutcome::Partial)
      served = f.read.messages;
    emit::file_done(served);
  });
  return out;
}

std::vector<std::vector<Message>> materialize_stage(std::span<const StatRow> hits, const TextSet& skip) {
  const size_t chunks = (hits.size() + MATERIALIZE_CHUNK - 1) / MATERIALIZE_CHUNK;
  std::vector<std::vector<Message>> out(chunks);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    std::span<const StatRow> chunk = hits.subspan(c * MATERIALIZE_CHUNK);
    if (chunk.size() > MATERIALIZE_CHUNK) chunk = chunk.first(MATERIALIZE_CHUNK);
    size_t n = 0;
    for (const StatRow& h : chunk) n += h.entry->msgs.size();
    std::vector<Message>& list = out[c];
    list.reserve(n);
    for (const StatRow& h : chunk) {
      if (!skip.empty() && skip.contains(h.key)) continue;
      for (const CMsg& m : h.entry->msgs) list.push_back(m.to_msg());
    }
  });
  return out;
}

}  // namespace quorl::ingest_cache
