#include "boundary_stats/build.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <set>

namespace quorl::boundary_stats {
namespace {

constexpr uint32_t DROPPED = UINT32_MAX;

// Features of the given families, counted on the worker pool.
std::vector<FamilyFeatures> count_families(const GroupedRecords& g, const std::vector<size_t>& which) {
  std::vector<FamilyFeatures> out(which.size());
  tbb::parallel_for(size_t{0}, which.size(), [&](size_t i) {
    const auto& records = g.records[which[i]];
    out[i] = count_family_features(records);
  });
  return out;
}

void lower_count(uint32_t& v) {
  if (v > 0) --v;
}

// Takes a family's old contribution out of the counts; bits past the counts
// are ignored.
void subtract_family(BoundaryCache& cache, const FamilyBits& bits) {
  const size_t limit = cache.counts.size();
  const auto take = [&](const BitSet& set, size_t slot) {
    set.for_each([&](size_t i) {
      if (i < limit) lower_count(cache.counts[i].v[slot]);
    });
  };
  take(bits.present, 0);
  take(bits.aligned, 1);
  for (size_t k = 0; k < 3; ++k) take(bits.quality[k], 2 + k);
}

uint32_t row_quality(const std::string& token, const TokenCounts& c) {
  const bool short_ascii = token.size() <= 2 && std::all_of(token.begin(), token.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
  if (!short_ascii) return 2;
  if (c.q(2) > 0) return 2;
  if (c.q(1) > 0) return 1;
  if (c.q(0) > 0) return 0;
  return 2;
}

}  // namespace

GroupedRecords group_stats_records(std::span<const Message> records) {
  // Keys as views into the records, which outlive the grouping.
  struct Key {
    std::string_view agent, session;
    bool operator==(const Key&) const = default;
    auto operator<=>(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>{}(k.agent) * 0x9e3779b97f4a7c15ull ^ std::hash<std::string_view>{}(k.session);
    }
  };
  const auto key_of = [](const Message& m) { return Key{m.agent, m.session.view()}; };

  std::unordered_map<Key, Key, KeyHash> parent;
  std::pair<Key, Key> last_link{};
  for (const Message& m : records) {
    if (m.parent.empty()) continue;
    std::pair<Key, Key> link{key_of(m), Key{m.agent, m.parent.view()}};
    // A session's records mostly come together and name the same parent.
    if (link == last_link) continue;
    parent.insert_or_assign(link.first, link.second);
    last_link = link;
  }

  GroupedRecords g;
  std::unordered_map<Key, Key, KeyHash> resolved;
  std::unordered_map<Key, size_t, KeyHash> family_slot;
  std::vector<std::pair<Key, size_t>> session_family;  // each session once, with its family's slot
  std::vector<Key> walk;
  Key last_session{};
  size_t last_slot = SIZE_MAX;
  for (const Message& m : records) {
    const Key k = key_of(m);
    // Records of one session mostly come together.
    if (last_slot != SIZE_MAX && k == last_session) {
      g.records[last_slot].push_back(&m);
      continue;
    }
    Key family;
    if (auto it = resolved.find(k); it != resolved.end()) {
      family = it->second;
    } else {
      walk.clear();
      Key cur = k;
      for (;;) {
        if (auto r = resolved.find(cur); r != resolved.end()) {
          family = r->second;
          break;
        }
        if (auto seen = std::find(walk.begin(), walk.end(), cur); seen != walk.end()) {
          // A cycle: named after its smallest member.
          family = *std::min_element(seen, walk.end());
          break;
        }
        walk.push_back(cur);
        auto p = parent.find(cur);
        if (p == parent.end()) {
          family = cur;
          break;
        }
        cur = p->second;
      }
      for (const Key& v : walk) resolved.emplace(v, family);
    }
    auto [slot, added] = family_slot.try_emplace(family, g.families.size());
    if (added) {
      g.families.push_back(FamilyKey{std::string(family.agent), std::string(family.session)});
      g.records.emplace_back();
    }
    g.records[slot->second].push_back(&m);
    session_family.emplace_back(k, slot->second);
    last_session = k;
    last_slot = slot->second;
  }
  for (const auto& [k, slot] : session_family) {
    g.sessions.insert_or_assign(SessionKey{std::string(k.agent), std::string(k.session)}, g.families[slot]);
  }
  return g;
}

// ---- token index

std::optional<TokenIndex> TokenIndex::of(const std::vector<std::string>& tokens) {
  TokenIndex index;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (is_ascii_key(t)) {
      const uint32_t code = ascii_key_code(t);
      if (index.find_code(code)) return std::nullopt;
      index.add_code(code, static_cast<uint32_t>(i));
    } else {
      if (index.find_text(t)) return std::nullopt;
      index.add_text(t, static_cast<uint32_t>(i));
    }
  }
  return index;
}

std::optional<uint32_t> TokenIndex::find_code(uint32_t code) const {
  if (by_code_.empty() || by_code_[code] == 0) return std::nullopt;
  return by_code_[code] - 1;
}

std::optional<uint32_t> TokenIndex::find_text(const std::string& key) const {
  auto it = by_text_.find(key);
  if (it == by_text_.end()) return std::nullopt;
  return it->second;
}

void TokenIndex::add_code(uint32_t code, uint32_t index) {
  if (by_code_.empty()) by_code_.assign(ASCII_KEY_CODES, 0);
  by_code_[code] = index + 1;
}

void TokenIndex::add_text(const std::string& key, uint32_t index) { by_text_.insert_or_assign(key, index); }

uint32_t intern_token(BoundaryCache& cache, TokenIndex& index, uint32_t code) {
  if (auto i = index.find_code(code)) return *i;
  const auto i = static_cast<uint32_t>(cache.tokens.size());
  cache.tokens.push_back(ascii_key_text(code));
  cache.counts.emplace_back();
  index.add_code(code, i);
  return i;
}

uint32_t intern_token(BoundaryCache& cache, TokenIndex& index, const std::string& key) {
  if (is_ascii_key(key)) return intern_token(cache, index, ascii_key_code(key));
  if (auto i = index.find_text(key)) return *i;
  const auto i = static_cast<uint32_t>(cache.tokens.size());
  cache.tokens.push_back(key);
  cache.counts.emplace_back();
  index.add_text(key, i);
  return i;
}

void aggregate_families(BoundaryCache& cache, TokenIndex& index, std::span<const FamilyKey> families,
                        std::span<const FamilyFeatures> features) {
  // New keys first, so that the families can then be added side by side:
  // ASCII keys in code order, other keys in the order they are met.
  constexpr size_t WORDS = (ASCII_KEY_CODES + 63) / 64;
  tbb::enumerable_thread_specific<std::vector<uint64_t>> fresh_per_thread([] { return std::vector<uint64_t>(WORDS, 0); });
  tbb::parallel_for(size_t{0}, features.size(), [&](size_t f) {
    std::vector<uint64_t>& fresh = fresh_per_thread.local();
    const auto mark = [&](uint32_t code) {
      if (!index.find_code(code)) fresh[code >> 6] |= uint64_t{1} << (code & 63);
    };
    for (uint32_t code : features[f].present_codes) mark(code);
    for (const auto& [cell, q] : features[f].pair_qualities) mark(cell_key_code(cell));
  });
  std::vector<uint64_t> fresh(WORDS, 0);
  for (const auto& local : fresh_per_thread) {
    for (size_t w = 0; w < WORDS; ++w) fresh[w] |= local[w];
  }
  for (size_t w = 0; w < WORDS; ++w) {
    for (uint64_t bits = fresh[w]; bits != 0; bits &= bits - 1) {
      intern_token(cache, index, static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
    }
  }
  for (const FamilyFeatures& f : features) {
    for (const std::string& key : f.present_texts) intern_token(cache, index, key);
  }

  // Counts go to per-thread tables summed at the end: the common keys are in
  // every family, and shared counters would bounce between the cores.
  std::vector<FamilyBits> bits(features.size());
  const size_t tokens = cache.counts.size();
  tbb::enumerable_thread_specific<std::vector<TokenCounts>> counts_per_thread(
      [&] { return std::vector<TokenCounts>(tokens); });
  tbb::parallel_for(size_t{0}, features.size(), [&](size_t f) {
    const FamilyFeatures& in = features[f];
    FamilyBits& out = bits[f];
    std::vector<TokenCounts>& counts = counts_per_thread.local();
    const auto count = [&](uint32_t i, size_t slot) { ++counts[i].v[slot]; };
    const auto present = [&](uint32_t i) {
      count(i, 0);
      out.present.set(i);
    };
    for (uint32_t code : in.present_codes) present(*index.find_code(code));
    for (const std::string& key : in.present_texts) present(*index.find_text(key));
    // Aligned keys are present keys, so they have their index.
    const auto aligned = [&](std::optional<uint32_t> i) {
      if (!i) return;
      count(*i, 1);
      out.aligned.set(*i);
    };
    for (uint32_t code : in.aligned_codes) aligned(index.find_code(code));
    for (const std::string& key : in.aligned_texts) aligned(index.find_text(key));
    for (const auto& [cell, q] : in.pair_qualities) {
      const uint32_t i = *index.find_code(cell_key_code(cell));
      const size_t k = std::min<size_t>(q, 2);
      count(i, 2 + k);
      out.quality[k].set(i);
    }
  });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tokens, 4096), [&](const tbb::blocked_range<size_t>& range) {
    for (const std::vector<TokenCounts>& local : counts_per_thread) {
      for (size_t i = range.begin(); i < range.end(); ++i) {
        for (size_t slot = 0; slot < 5; ++slot) cache.counts[i].v[slot] += local[i].v[slot];
      }
    }
  });
  for (size_t f = 0; f < features.size(); ++f) cache.families.insert_or_assign(families[f], std::move(bits[f]));
}

void aggregate_family_stats(BoundaryCache& cache, TokenIndex& index, const FamilyKey& family,
                            const FamilyFeatures& features) {
  aggregate_families(cache, index, std::span(&family, 1), std::span(&features, 1));
}

BoundaryCache rebuild_boundary_stats(std::span<const Message> records, std::string_view generation) {
  GroupedRecords g = group_stats_records(records);
  std::vector<size_t> all(g.families.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::vector<FamilyFeatures> features = count_families(g, all);
  BoundaryCache cache;
  cache.generation = std::string(generation);
  cache.sessions = std::move(g.sessions);
  TokenIndex index;
  aggregate_families(cache, index, g.families, features);
  return cache;
}

BitSet remap_family_bits(const BitSet& bits, const std::vector<uint32_t>& old_to_new) {
  BitSet out;
  bits.for_each([&](size_t i) {
    if (i < old_to_new.size() && old_to_new[i] != DROPPED) out.set(old_to_new[i]);
  });
  return out;
}

bool compaction_due(const BoundaryCache& cache) {
  const size_t table = cache.tokens.size();
  size_t dead = 0;
  for (size_t i = 0; i < table; ++i) dead += i >= cache.counts.size() || cache.counts[i].all_zero();
  return dead > COMPACTION_MIN_DEAD && 4 * dead >= table;
}

bool compact_tokens(BoundaryCache& cache) {
  if (!compaction_due(cache)) return false;
  const size_t table = cache.tokens.size();
  std::vector<uint32_t> old_to_new(table, DROPPED);
  std::vector<std::string> tokens;
  std::vector<TokenCounts> counts;
  tokens.reserve(table);
  counts.reserve(table);
  for (size_t i = 0; i < table; ++i) {
    if (i >= cache.counts.size() || cache.counts[i].all_zero()) continue;
    old_to_new[i] = static_cast<uint32_t>(tokens.size());
    tokens.push_back(std::move(cache.tokens[i]));
    counts.push_back(cache.counts[i]);
  }
  cache.tokens = std::move(tokens);
  cache.counts = std::move(counts);
  for (auto& [key, bits] : cache.families) {
    bits.present = remap_family_bits(bits.present, old_to_new);
    bits.aligned = remap_family_bits(bits.aligned, old_to_new);
    for (BitSet& q : bits.quality) q = remap_family_bits(q, old_to_new);
  }
  return true;
}

std::vector<TokenRow> token_rows(const BoundaryCache& cache) {
  std::vector<TokenRow> rows;
  const size_t n = std::min(cache.tokens.size(), cache.counts.size());
  for (size_t i = 0; i < n; ++i) {
    const TokenCounts& c = cache.counts[i];
    if (c.all_zero()) continue;
    rows.push_back(TokenRow{cache.tokens[i], c.n(), std::min(c.n(), c.s()), row_quality(cache.tokens[i], c)});
  }
  // Tokens are unique, so the order is total and the same on any pool.
  tbb::parallel_sort(rows.begin(), rows.end(), [](const TokenRow& a, const TokenRow& b) { return a.token < b.token; });
  return rows;
}

Result<uint64_t> build_boundary_stats(const BoundaryStatsRequest& request) {
  static const std::unordered_set<std::string> NO_SESSIONS;
  const std::unordered_set<std::string>& changed = request.changed_sessions ? *request.changed_sessions : NO_SESSIONS;

  // Without a previous generation or with force nothing could be reused.
  std::optional<StoredBoundaryCache> previous;
  if (!request.force && request.previous_generation) previous = read_stored_boundary_cache(request.bin_path);
  std::optional<TokenIndex> index;
  if (previous && previous->cache.version == BOUNDARY_STATS_VERSION &&
      previous->cache.schema == BOUNDARY_STATS_SCHEMA && previous->cache.generation == *request.previous_generation) {
    index = TokenIndex::of(previous->cache.tokens);
  }

  // `cache.families` holds the recounted families; the families of the
  // previous file that no change touched stay encoded there and are carried.
  BoundaryCache cache;
  std::vector<bool> carry;
  bool rebuilt = !index;
  if (index) {
    cache = std::move(previous->cache);
    carry.assign(previous->families.size(), true);
    GroupedRecords g = group_stats_records(request.records);
    // Dirty families: where a session came, went, moved or changed, on both
    // the old and the new side.
    std::set<FamilyKey> dirty;
    for (const auto& [k, family] : g.sessions) {
      auto old = cache.sessions.find(k);
      if (old == cache.sessions.end()) {
        dirty.insert(family);
      } else if (old->second != family) {
        dirty.insert(family);
        dirty.insert(old->second);
      } else if (changed.contains(k.session)) {
        dirty.insert(family);
      }
    }
    for (const auto& [k, family] : cache.sessions) {
      auto now = g.sessions.find(k);
      if (now == g.sessions.end() || now->second != family || changed.contains(k.session)) dirty.insert(family);
    }
    if (dirty.empty()) {
      if (cache.generation == request.generation) {
        cache.sessions = std::move(g.sessions);
      } else {
        rebuilt = true;
      }
    } else {
      std::map<FamilyKey, size_t> slot;
      for (size_t i = 0; i < g.families.size(); ++i) slot.emplace(g.families[i], i);
      std::vector<size_t> recount;
      std::vector<FamilyKey> recount_keys;
      for (const FamilyKey& f : dirty) {
        if (auto s = slot.find(f); s != slot.end()) {
          recount.push_back(s->second);
          recount_keys.push_back(f);
        }
      }
      for (size_t i = 0; i < previous->families.size() && !rebuilt; ++i) {
        if (!dirty.contains(previous->families[i].key)) continue;
        const std::optional<FamilyBits> bits = decode_family_bits(*previous, previous->families[i]);
        if (bits) subtract_family(cache, *bits);
        rebuilt = !bits;
        carry[i] = false;
      }
      if (!rebuilt) {
        const std::vector<FamilyFeatures> features = count_families(g, recount);
        aggregate_families(cache, *index, recount_keys, features);
        cache.sessions = std::move(g.sessions);
      }
    }
  }
  if (!rebuilt && !carry.empty() && compaction_due(cache)) {
    // Compaction renumbers every family's bits: nothing is carried as it is.
    for (size_t i = 0; i < carry.size() && !rebuilt; ++i) {
      if (!carry[i]) continue;
      std::optional<FamilyBits> bits = decode_family_bits(*previous, previous->families[i]);
      if (bits) cache.families.emplace(previous->families[i].key, std::move(*bits));
      rebuilt = !bits;
    }
    carry.clear();
  }
  // A previous file that cannot be read to the end is no cache either.
  if (rebuilt) {
    cache = rebuild_boundary_stats(request.records, request.generation);
    carry.clear();
  }
  cache.generation = std::string(request.generation);
  compact_tokens(cache);

  // Records adjacent in the previous file go over in one piece.
  CarriedFamilies carried;
  if (!carry.empty()) carried.file = previous->file.get();
  for (size_t i = 0; i < carry.size(); ++i) {
    if (!carry[i]) continue;
    const StoredBoundaryCache::Family& f = previous->families[i];
    if (!carried.runs.empty() && carried.runs.back().first + carried.runs.back().second == f.begin) {
      carried.runs.back().second += f.end - f.begin;
    } else {
      carried.runs.emplace_back(f.begin, f.end - f.begin);
    }
    ++carried.families;
  }

  BoundaryStatsSummary summary;
  summary.generation = cache.generation;
  summary.families = cache.families.size() + carried.families;
  summary.tokens = token_rows(cache);
  if (auto st = write_boundary_stats(request.json_path, request.bin_path, summary, cache, carried); !st) {
    return fail(std::move(st.error()));
  }
  return summary.families;
}

}  // namespace quorl::boundary_stats
