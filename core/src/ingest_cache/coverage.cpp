// Source coverage: the one rule by which every pass and the publication
// decide about a source that could not be stat-ed, listed, opened or parsed.
// Such a source never removes a published row: where its last good rows were
// served, or the published files prove nothing of it was ever published, the
// run may publish past it; otherwise it must not replace the publication.

#include <algorithm>
#include <map>

#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/load.h"
#include "ingest_cache/source_keys.h"
#include "ingest_cache/stamped_pass_stages.h"

namespace quorl {

using ingest_cache::source_path_eq;
using ingest_cache::source_path_from_key;
using ingest_cache::source_path_within;
using ingest_cache::normalized_path_text;
using ingest_cache::within_normalized_root;

namespace {

bool holds_material(const ingest_cache::Entry& e) {
  return !e.msgs.empty() || !e.event_keys.empty() || e.legacy_had_events || e.legacy_needs_reparse;
}

// Two scopes meet when one lies within the other.
bool scopes_meet(const std::filesystem::path& a, const std::filesystem::path& b) {
  return source_path_within(a, b) || source_path_within(b, a);
}

std::string normalized(std::string_view path) { return normalized_path_text(path).value_or(std::string(path)); }

}  // namespace

// Paths in their normalized text, sorted by bytes: the paths within a scope
// are those that begin with its text, one range.
struct IngestCache::PathIndex {
  std::vector<std::string> paths;

  template <class F>
  bool any_within(const std::filesystem::path& scope, F&& pred) const {
    const std::string root = normalized(scope.native());
    for (auto it = std::lower_bound(paths.begin(), paths.end(), root); it != paths.end() && it->starts_with(root);
         ++it)
      if (within_normalized_root(*it, root) && pred(*it)) return true;
    return false;
  }
};

struct IngestCache::CoverageIndex {
  PathIndex inventory;  // paths of any agent
  std::map<std::string, PathIndex, std::less<>> inventory_of;
  PathIndex cached;  // paths of the entries that hold material
  NameSet material_agents;  // agents whose snapshot or conversation entries hold material
  PathIndex read;           // paths of the entries this run read rows into
};

IngestCache::PathIndex IngestCache::index_paths(std::vector<std::string> paths) {
  for (std::string& p : paths)
    if (auto n = normalized_path_text(p)) p = std::move(*n);
  std::sort(paths.begin(), paths.end());
  return PathIndex{std::move(paths)};
}

const IngestCache::CoverageIndex& IngestCache::coverage_index() const {
  if (coverage_index_) return *coverage_index_;
  // Built once, when the run first asks after its passes: a run with nothing
  // unreadable never does.
  auto index = std::make_shared<CoverageIndex>();
  if (published_material_) {
    std::vector<std::string> inventory(published_material_->begin(), published_material_->end());
    index->inventory = index_paths(std::move(inventory));
  }
  for (const auto& [agent, paths] : published_material_of_)
    index->inventory_of.emplace(agent, index_paths(std::vector<std::string>(paths.begin(), paths.end())));
  std::vector<std::string> cached;
  // What the last publication's cache held: the entries as loaded, not as
  // this run's passes left them.
  const bool own = last_good_base_ || !published_cache_;
  std::vector<std::string_view> keys;
  for (const auto& [key, entry] : own ? entries_ : *published_cache_) {
    const bool changed = own && (dirty_.contains(key.view()) || deleted_.contains(key.view()));
    if (changed ? loaded_material_.contains(key.view()) : holds_material(entry)) keys.push_back(key.view());
  }
  if (own)
    for (const auto& key : loaded_material_)
      if (!entries_.contains(std::string_view(key))) keys.push_back(std::string_view(key));
  for (std::string_view key : keys) {
    if (source_path_from_key(key)) {
      cached.emplace_back(key);
      continue;
    }
    // A conversation lies in the store whose key prefix it has; one of an
    // unknown store may lie anywhere, as an Always adapter's snapshot does.
    const KeySource* from = nullptr;
    for (const KeySource& source : key_sources_)
      if (key.starts_with(source.key_prefix) &&
          (!from || source.key_prefix.size() > from->key_prefix.size()))
        from = &source;
    if (from)
      cached.push_back(from->path.native());
    else if (auto agent = ingest_cache::agent_from_key(key))
      index->material_agents.emplace(*agent);
  }
  index->cached = index_paths(std::move(cached));
  std::vector<std::string> read;
  for (const auto& key : dirty_)
    if (auto it = entries_.find(std::string_view(key)); it != entries_.end() && holds_material(it->second))
      if (source_path_from_key(std::string_view(key))) read.emplace_back(std::string_view(key));
  index->read = index_paths(std::move(read));
  coverage_index_ = std::move(index);
  return *coverage_index_;
}

bool IngestCache::rows_read_within(const std::filesystem::path& scope) const {
  return coverage_index().read.any_within(scope, [](std::string_view) { return true; });
}

bool IngestCache::published_inventory_blind_to(std::string_view agent, const std::filesystem::path& scope) const {
  return std::ranges::any_of(published_blind_scopes_, [&](const auto& blind) {
    return blind.first == agent && scopes_meet(blind.second, scope);
  });
}

bool IngestCache::within_served(std::string_view agent, const std::filesystem::path& path) const {
  return last_good_served_.any_at_or_above(agent, path.native());
}

bool IngestCache::inventory_proves_nothing_published(std::string_view agent, const std::filesystem::path& scope,
                                                     bool except_served) const {
  if (!published_material_) return false;
  for (const auto& [blind_agent, blind] : published_blind_scopes_)
    if (blind_agent == agent && scopes_meet(blind, scope) && !(except_served && within_served(agent, blind)))
      return false;
  auto published = [&](std::string_view p) {
    return !(except_served && within_served(agent, std::filesystem::path(p)));
  };
  const CoverageIndex& index = coverage_index();
  if (index.inventory.any_within(scope, published)) return false;
  auto own = index.inventory_of.find(agent);
  return own == index.inventory_of.end() || !own->second.any_within(scope, published);
}

bool IngestCache::cache_proves_nothing_published(std::string_view agent, const std::filesystem::path& scope,
                                                 bool except_served) const {
  // Only the cache of the last publication holds every row it took from a
  // source; a cold or discarded one knows nothing of what went before.
  if (!last_good_base_ && !published_cache_) return false;
  const CoverageIndex& index = coverage_index();
  // A snapshot or a conversation key names no path: its rows may lie
  // anywhere in the agent's stores.
  if (index.material_agents.contains(agent)) return false;
  return !index.cached.any_within(scope, [&](std::string_view p) {
    return !(except_served && within_served(agent, std::filesystem::path(p)));
  });
}

bool IngestCache::nothing_published(std::string_view agent, const std::filesystem::path& scope) const {
  return proves_nothing_published(agent, scope, false);
}

// The last publication's cache, where it speaks for the agent, knows what
// each source gave; the inventory only which sources there were.
bool IngestCache::proves_nothing_published(std::string_view agent, const std::filesystem::path& scope,
                                           bool except_served) const {
  if ((last_good_base_ || published_cache_) && !coverage_index().material_agents.contains(agent))
    return cache_proves_nothing_published(agent, scope, except_served);
  return inventory_proves_nothing_published(agent, scope, except_served);
}

void IngestCache::note_last_good_served(std::string_view agent, const std::filesystem::path& path) {
  last_good_served_.insert(agent, path.native());
}

void IngestCache::note_last_good_served(std::string_view agent) {
  if (!last_good_served_agents_.contains(agent)) last_good_served_agents_.emplace(agent);
}

bool IngestCache::last_good_served(std::string_view agent, const std::filesystem::path& path) const {
  // What a cache that is not the last publication's serves stands for
  // nothing that was published.
  if (!last_good_base_) return false;
  return last_good_served_agents_.contains(agent) || within_served(agent, path);
}

bool IngestCache::served_within(std::string_view agent, const std::filesystem::path& scope) const {
  if (last_good_served(agent, scope)) return true;
  if (!last_good_base_) return false;
  return last_good_served_.any_within(agent, scope.native());
}

bool IngestCache::covered(std::string_view agent, const std::filesystem::path& path) const {
  if (last_good_served(agent, path)) return true;
  // A scope holding served sources is covered when nothing else under it
  // was published: a link above a store root whose rows were served.
  return proves_nothing_published(agent, path, last_good_base_);
}

void IngestCache::note_loaded(std::string_view key) {
  if (dirty_.contains(key) || deleted_.contains(key) || loaded_material_.contains(key)) return;
  auto it = entries_.find(key);
  if (it != entries_.end() && holds_material(it->second)) loaded_material_.emplace(key);
}

void IngestCache::note_key_source(std::string_view agent, std::string key_prefix, const std::filesystem::path& path) {
  key_sources_.push_back(KeySource{std::string(agent), std::move(key_prefix), path});
  coverage_index_.reset();
}

bool IngestCache::read_published_cache(const std::filesystem::path& base_path) {
  return read_published_cache_for_writer(base_path, WriterBuildId::current());
}

bool IngestCache::read_published_cache_for_writer(const std::filesystem::path& base_path,
                                                      const WriterBuildId& writer) {
  if (last_good_base_ || published_cache_) return true;
  auto decoded = ingest_cache::decode_cache_for(base_path, writer);
  if (!decoded) return false;
  published_cache_ = std::make_shared<const EntryMap>(std::move(decoded->entries));
  coverage_index_.reset();
  return true;
}

void IngestCache::set_gone_roots(ScopeSet roots, NameSet whole) {
  gone_roots_ = std::move(roots);
  gone_whole_ = std::move(whole);
}

bool IngestCache::root_gone(std::string_view agent, const std::filesystem::path& root) const {
  return std::ranges::any_of(gone_roots_, [&](const auto& gone) {
    return gone.first == agent && source_path_eq(gone.second, root);
  });
}

bool IngestCache::stable_deletions_provable() const {
  // A discarded base holds no last good rows: its grant binds only after
  // the index run confirmed a repeated stable observation.
  return allow_stable_deletions_ && (!discarded_base_ || discarded_base_confirmed_);
}

}  // namespace quorl
