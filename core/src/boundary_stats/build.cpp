#include "boundary_stats/build.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <numeric>
#include <unordered_map>

namespace quorl::boundary_stats {
namespace {

using Key = GroupedRecords::Key;

// Below this many families a step runs on the calling thread: a changed run
// recounts one or two, and the pool would cost more than it saves.
constexpr size_t PARALLEL_FAMILIES = 64;

size_t hash_key(const Key& k) {
  return std::hash<std::string_view>{}(k.agent) * 0x9e3779b97f4a7c15ull ^ std::hash<std::string_view>{}(k.session);
}

// Numbers distinct keys 0, 1, ... in the order they are added. Open
// addressing over one array: the tables here hold an entry per session or
// family of a whole history, which a node per entry would make costly.
class KeyTable {
 public:
  explicit KeyTable(size_t expected = 0) {
    keys_.reserve(expected);
    rehash(std::bit_ceil(std::max<size_t>(16, 2 * expected)));
  }

  std::optional<uint32_t> find(const Key& k) const { return find(k, hash_key(k)); }
  // The same with the key's hash already taken.
  std::optional<uint32_t> find(const Key& k, size_t h) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == 0) return std::nullopt;
      if (s.tag == tag_of(h) && keys_[s.id - 1] == k) return s.id - 1;
    }
  }
  // The key's number, and whether it was added now.
  std::pair<uint32_t, bool> insert(const Key& k) { return insert(k, hash_key(k)); }
  std::pair<uint32_t, bool> insert(const Key& k, size_t h) {
    if (2 * (keys_.size() + 1) > slots_.size()) rehash(2 * slots_.size());
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id == 0) {
        keys_.push_back(k);
        s = Slot{tag_of(h), static_cast<uint32_t>(keys_.size())};
        return {s.id - 1, true};
      }
      if (s.tag == tag_of(h) && keys_[s.id - 1] == k) return {s.id - 1, false};
    }
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t id = 0;  // the key's number + 1; 0 for an empty slot
  };
  static uint32_t tag_of(size_t h) { return static_cast<uint32_t>(h >> 32); }
  void rehash(size_t n) {
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    for (uint32_t id = 0; id < keys_.size(); ++id) {
      const size_t h = hash_key(keys_[id]);
      size_t i = h & mask_;
      while (slots_[i].id != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{tag_of(h), id + 1};
    }
  }
  std::vector<Slot> slots_;
  std::vector<Key> keys_;
  size_t mask_ = 0;
};

// Token key to token index. Text keys are views: their bytes outlive the index.
class TokenIndex {
 public:
  // The index of a table; nothing when a token repeats.
  static std::optional<TokenIndex> of(std::span<const std::string_view> tokens) {
    TokenIndex index;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string_view t = tokens[i];
      if (is_ascii_key(t)) {
        const uint32_t code = ascii_key_code(t);
        if (index.find_code(code)) return std::nullopt;
        index.add_code(code, static_cast<uint32_t>(i));
      } else if (!index.by_text_.emplace(t, static_cast<uint32_t>(i)).second) {
        return std::nullopt;
      }
    }
    return index;
  }
  std::optional<uint32_t> find_code(uint32_t code) const {
    if (by_code_.empty() || by_code_[code] == 0) return std::nullopt;
    return by_code_[code] - 1;
  }
  std::optional<uint32_t> find_text(std::string_view key) const {
    auto it = by_text_.find(key);
    if (it == by_text_.end()) return std::nullopt;
    return it->second;
  }
  void add_code(uint32_t code, uint32_t index) {
    if (by_code_.empty()) by_code_.assign(ASCII_KEY_CODES, 0);
    by_code_[code] = index + 1;
  }
  void add_text(std::string_view key, uint32_t index) { by_text_.insert_or_assign(key, index); }

 private:
  std::vector<uint32_t> by_code_;  // ASCII key code to index + 1; 0 for none
  std::unordered_map<std::string_view, uint32_t> by_text_;
};

// The statistics being built: the token table (views into the previous file
// or into `added`), the counts, and every family's encoded record.
struct Stats {
  std::vector<std::string_view> tokens;
  std::deque<std::string> added;  // tokens this run added; a deque keeps them in place
  std::vector<TokenCounts> counts;
  TokenIndex index;
  std::vector<std::string> own;           // records encoded by this run
  std::vector<std::string_view> records;  // per family of the grouping, in its order

  uint32_t intern_code(uint32_t code) {
    if (auto i = index.find_code(code)) return *i;
    const auto i = static_cast<uint32_t>(tokens.size());
    tokens.push_back(added.emplace_back(ascii_key_text(code)));
    counts.emplace_back();
    index.add_code(code, i);
    return i;
  }
  uint32_t intern_text(std::string_view key) {
    if (auto i = index.find_text(key)) return *i;
    const auto i = static_cast<uint32_t>(tokens.size());
    tokens.push_back(added.emplace_back(key));
    counts.emplace_back();
    index.add_text(tokens.back(), i);
    return i;
  }
};

// Features of the given families, counted on the worker pool.
std::vector<FamilyFeatures> count_families(const GroupedRecords& g, std::span<const uint32_t> which) {
  std::vector<FamilyFeatures> out(which.size());
  const auto one = [&](size_t k) { out[k] = count_family_features(g.records(which[k])); };
  if (which.size() < PARALLEL_FAMILIES) {
    for (size_t k = 0; k < which.size(); ++k) one(k);
  } else {
    tbb::parallel_for(size_t{0}, which.size(), one);
  }
  return out;
}

// Gives the keys of `features` that the table lacks their indices: ASCII keys
// in code order, then the other keys in the order they are met.
void intern_new_keys(Stats& st, std::span<const FamilyFeatures> features) {
  constexpr size_t WORDS = (ASCII_KEY_CODES + 63) / 64;
  const auto mark_into = [&](std::vector<uint64_t>& fresh, const FamilyFeatures& f) {
    const auto mark = [&](uint32_t code) {
      if (!st.index.find_code(code)) fresh[code >> 6] |= uint64_t{1} << (code & 63);
    };
    for (uint32_t code : f.present_codes) mark(code);
    for (const auto& [cell, q] : f.pair_qualities) mark(cell_key_code(cell));
  };
  std::vector<uint64_t> fresh(WORDS, 0);
  if (features.size() < PARALLEL_FAMILIES) {
    for (const FamilyFeatures& f : features) mark_into(fresh, f);
  } else {
    tbb::enumerable_thread_specific<std::vector<uint64_t>> per_thread([] { return std::vector<uint64_t>(WORDS, 0); });
    tbb::parallel_for(size_t{0}, features.size(), [&](size_t f) { mark_into(per_thread.local(), features[f]); });
    for (const auto& local : per_thread) {
      for (size_t w = 0; w < WORDS; ++w) fresh[w] |= local[w];
    }
  }
  for (size_t w = 0; w < WORDS; ++w) {
    for (uint64_t bits = fresh[w]; bits != 0; bits &= bits - 1) {
      st.intern_code(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
    }
  }
  for (const FamilyFeatures& f : features) {
    for (const std::string& key : f.present_texts) st.intern_text(key);
  }
}

// A family's features as sets of token indices; every key has its index.
void family_bits(const FamilyFeatures& in, const TokenIndex& index, FamilyBits& out) {
  for (TokenSet& s : out.sets) s.clear();
  for (uint32_t code : in.present_codes) out.present().push_back(*index.find_code(code));
  for (const std::string& key : in.present_texts) out.present().push_back(*index.find_text(key));
  // Aligned keys are present keys, so they have their index.
  for (uint32_t code : in.aligned_codes) {
    if (auto i = index.find_code(code)) out.aligned().push_back(*i);
  }
  for (const std::string& key : in.aligned_texts) {
    if (auto i = index.find_text(key)) out.aligned().push_back(*i);
  }
  for (const auto& [cell, q] : in.pair_qualities) {
    out.quality(std::min<size_t>(q, 2)).push_back(*index.find_code(cell_key_code(cell)));
  }
  for (TokenSet& s : out.sets) std::sort(s.begin(), s.end());
}

void add_counts(std::vector<TokenCounts>& counts, const FamilyBits& bits) {
  for (size_t slot = 0; slot < 5; ++slot) {
    for (uint32_t i : bits.sets[slot]) ++counts[i].v[slot];
  }
}

// Takes a family's old contribution out of the counts, never below zero.
void subtract_counts(std::vector<TokenCounts>& counts, const FamilyBits& bits) {
  for (size_t slot = 0; slot < 5; ++slot) {
    for (uint32_t i : bits.sets[slot]) {
      if (counts[i].v[slot] > 0) --counts[i].v[slot];
    }
  }
}

// Counts the given families afresh: their keys join the table, their sets the
// counts, and their records are encoded into `st.own` (one per family, in order).
void recount_families(Stats& st, const GroupedRecords& g, std::span<const uint32_t> which) {
  const std::vector<FamilyFeatures> features = count_families(g, which);
  intern_new_keys(st, features);
  st.own.assign(which.size(), std::string());
  const auto encode = [&](size_t k, std::vector<TokenCounts>& counts) {
    thread_local FamilyBits bits;
    family_bits(features[k], st.index, bits);
    add_counts(counts, bits);
    const Key& family = g.families[which[k]];
    encode_family_record(st.own[k], family.agent, family.session, g.sessions(which[k]), bits);
  };
  if (which.size() < PARALLEL_FAMILIES) {
    for (size_t k = 0; k < which.size(); ++k) encode(k, st.counts);
    return;
  }
  // Counts go to per-thread tables summed at the end: the common keys are in
  // every family, and shared counters would bounce between the cores.
  const size_t tokens = st.counts.size();
  tbb::enumerable_thread_specific<std::vector<TokenCounts>> per_thread([&] { return std::vector<TokenCounts>(tokens); });
  tbb::parallel_for(size_t{0}, which.size(), [&](size_t k) { encode(k, per_thread.local()); });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tokens, 4096), [&](const tbb::blocked_range<size_t>& range) {
    for (const std::vector<TokenCounts>& local : per_thread) {
      for (size_t i = range.begin(); i < range.end(); ++i) {
        for (size_t slot = 0; slot < 5; ++slot) st.counts[i].v[slot] += local[i].v[slot];
      }
    }
  });
}

void rebuild(Stats& st, const GroupedRecords& g) {
  st = Stats{};
  std::vector<uint32_t> all(g.families.size());
  std::iota(all.begin(), all.end(), uint32_t{0});
  recount_families(st, g, all);
  st.records.assign(st.own.begin(), st.own.end());
}

// Whether a family has the same sessions as a record of the previous file.
bool same_sessions(std::span<const std::string_view> now, const FamilyRecord& r) {
  if (now.size() != (r.root_is_session ? 1 : 0) + r.other_sessions) return false;
  if (now.size() == 1 && r.root_is_session) return now[0] == r.root;
  thread_local std::vector<std::string_view> a, b;
  a.assign(now.begin(), now.end());
  b.clear();
  if (r.root_is_session) b.push_back(r.root);
  r.for_each_other_session([&](std::string_view s) { b.push_back(s); });
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Drops the all-zero tokens when that is due, renumbering every family's
// sets; false when a record does not decode.
bool compact_if_due(Stats& st, const GroupedRecords& g) {
  const std::optional<std::vector<uint32_t>> old_to_new = compaction_map(st.counts);
  if (!old_to_new) return true;
  std::vector<std::string> own(st.records.size());
  std::atomic<bool> fine = true;
  tbb::parallel_for(size_t{0}, st.records.size(), [&](size_t f) {
    const std::optional<FamilyRecord> record = parse_family_record(st.records[f], st.tokens.size());
    const std::optional<FamilyBits> bits = record ? decode_family_bits(*record) : std::nullopt;
    if (!bits) {
      fine = false;
      return;
    }
    encode_family_record(own[f], g.families[f].agent, g.families[f].session, g.sessions(f),
                         remap_family_bits(*bits, *old_to_new));
  });
  if (!fine) return false;
  size_t kept = 0;
  for (size_t i = 0; i < st.tokens.size(); ++i) {
    if ((*old_to_new)[i] == DROPPED_TOKEN) continue;
    st.tokens[kept] = st.tokens[i];
    st.counts[kept] = st.counts[i];
    ++kept;
  }
  st.tokens.resize(kept);
  st.counts.resize(kept);
  st.own = std::move(own);
  st.records.assign(st.own.begin(), st.own.end());
  return true;
}

// The update from the previous file; false when it cannot serve (the
// statistics are then rebuilt).
bool update(Stats& st, const GroupedRecords& g, const StoredBoundaryCache& old, const BoundaryStatsRequest& request) {
  std::optional<TokenIndex> index = TokenIndex::of(old.tokens);
  if (!index) return false;
  KeyTable old_families(old.families.size());
  for (const FamilyRecord& r : old.families) {
    if (!old_families.insert(Key{r.agent, r.root}).second) return false;
  }
  std::unordered_set<std::string_view> changed;
  if (request.changed_sessions) changed.insert(request.changed_sessions->begin(), request.changed_sessions->end());
  const auto names_changed = [&](std::span<const std::string_view> sessions) {
    return !changed.empty() &&
           std::any_of(sessions.begin(), sessions.end(), [&](std::string_view s) { return changed.contains(s); });
  };

  // Dirty families: where a session came, went, moved or changed. A family
  // whose sessions are those of its previous record, none of them changed,
  // keeps that record; the others are recounted, and the previous records of
  // recounted or vanished families are taken out of the counts.
  // Each family is looked up on the pool; the lists are made in family order.
  constexpr uint32_t NEW_FAMILY = UINT32_MAX;
  std::vector<uint32_t> previous_id(g.families.size());
  std::vector<uint8_t> kept(g.families.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, g.families.size(), 1024), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t f = range.begin(); f != range.end(); ++f) {
      const std::optional<uint32_t> id = old_families.find(g.families[f]);
      previous_id[f] = id ? *id : NEW_FAMILY;
      kept[f] = id && same_sessions(g.sessions(f), old.families[*id]) && !names_changed(g.sessions(f));
    }
  });
  std::vector<uint32_t> recount;
  std::vector<uint32_t> stale;
  std::vector<uint8_t> matched(old.families.size(), 0);
  st.records.assign(g.families.size(), std::string_view());
  for (uint32_t f = 0; f < g.families.size(); ++f) {
    const uint32_t id = previous_id[f];
    if (id == NEW_FAMILY) {
      recount.push_back(f);
      continue;
    }
    matched[id] = 1;
    if (kept[f]) {
      st.records[f] = old.families[id].bytes;
    } else {
      recount.push_back(f);
      stale.push_back(id);
    }
  }
  for (uint32_t id = 0; id < old.families.size(); ++id) {
    if (!matched[id]) stale.push_back(id);
  }
  // Nothing changed that the statistics can see, yet the messages did.
  if (recount.empty() && stale.empty() && old.generation != request.generation) return false;

  st.tokens = old.tokens;
  st.counts = old.counts;
  st.index = std::move(*index);
  for (uint32_t id : stale) {
    const std::optional<FamilyBits> bits = decode_family_bits(old.families[id]);
    if (!bits) return false;
    subtract_counts(st.counts, *bits);
  }
  recount_families(st, g, recount);
  for (size_t k = 0; k < recount.size(); ++k) st.records[recount[k]] = st.own[k];
  return compact_if_due(st, g);
}

uint32_t row_quality(std::string_view token, const TokenCounts& c) {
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
  const auto key_of = [](const Message& m) { return Key{m.agent, m.session.view()}; };

  // Parent links; a later record of a session replaces an earlier link.
  KeyTable linked;
  std::vector<Key> parent_of;  // per linked key
  std::optional<std::pair<Key, Key>> last_link;
  for (const Message& m : records) {
    if (m.parent.empty()) continue;
    const std::pair<Key, Key> link{key_of(m), Key{m.agent, m.parent.view()}};
    // A session's records mostly come together and name the same parent.
    if (link == last_link) continue;
    const auto [id, added] = linked.insert(link.first);
    if (added) {
      parent_of.push_back(link.second);
    } else {
      parent_of[id] = link.second;
    }
    last_link = link;
  }

  GroupedRecords g;
  KeyTable seen;                 // every key resolved so far: sessions and the parents met on walks
  std::vector<uint32_t> family;  // per seen key
  std::vector<uint8_t> listed;   // per seen key: listed among its family's sessions
  std::vector<uint32_t> record_family(records.size());
  std::vector<std::pair<std::string_view, uint32_t>> sessions;  // each session once, with its family
  std::vector<Key> walk;
  std::vector<size_t> walk_hashes;  // of the keys of `walk`
  Key last{};
  uint32_t last_family = UINT32_MAX;
  const auto new_family = [&](const Key& root) {
    g.families.push_back(root);
    return static_cast<uint32_t>(g.families.size() - 1);
  };
  for (size_t r = 0; r < records.size(); ++r) {
    const Key k = key_of(records[r]);
    // Records of one session mostly come together.
    if (last_family != UINT32_MAX && k == last) {
      record_family[r] = last_family;
      continue;
    }
    // Each key's hash is taken once for all the tables it is looked up in.
    const size_t hk = hash_key(k);
    std::optional<uint32_t> id = seen.find(k, hk);
    if (!id) {
      walk.clear();
      walk_hashes.clear();
      uint32_t root = 0;
      for (Key cur = k;;) {
        const size_t h = walk.empty() ? hk : hash_key(cur);
        if (auto s = seen.find(cur, h)) {
          root = family[*s];
          break;
        }
        if (auto at = std::find(walk.begin(), walk.end(), cur); at != walk.end()) {
          // A cycle: named after its smallest member.
          root = new_family(*std::min_element(at, walk.end()));
          break;
        }
        walk.push_back(cur);
        walk_hashes.push_back(h);
        const std::optional<uint32_t> p = linked.find(cur, h);
        if (!p) {
          root = new_family(cur);
          break;
        }
        cur = parent_of[*p];
      }
      // The walk's keys are all new; the first is `k`.
      id = static_cast<uint32_t>(family.size());
      for (size_t w = 0; w < walk.size(); ++w) {
        seen.insert(walk[w], walk_hashes[w]);
        family.push_back(root);
        listed.push_back(0);
      }
    }
    if (!listed[*id]) {
      listed[*id] = 1;
      sessions.emplace_back(k.session, family[*id]);
    }
    record_family[r] = last_family = family[*id];
    last = k;
  }

  // Each family's records and sessions side by side, in their order.
  const size_t families = g.families.size();
  const auto place = [families](std::span<const uint32_t> owner, std::vector<uint32_t>& start, auto&& put) {
    start.assign(families + 1, 0);
    for (uint32_t f : owner) ++start[f + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < owner.size(); ++i) put(next[owner[i]]++, i);
  };
  g.record_list.resize(records.size());
  place(record_family, g.record_start, [&](uint32_t at, size_t r) { g.record_list[at] = &records[r]; });
  std::vector<uint32_t> session_family(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) session_family[i] = sessions[i].second;
  g.session_list.resize(sessions.size());
  place(session_family, g.session_start, [&](uint32_t at, size_t s) { g.session_list[at] = sessions[s].first; });
  return g;
}

std::optional<std::vector<uint32_t>> compaction_map(std::span<const TokenCounts> counts) {
  size_t dead = 0;
  for (const TokenCounts& c : counts) dead += c.all_zero();
  if (dead <= COMPACTION_MIN_DEAD || 4 * dead < counts.size()) return std::nullopt;
  std::vector<uint32_t> old_to_new(counts.size(), DROPPED_TOKEN);
  uint32_t next = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (!counts[i].all_zero()) old_to_new[i] = next++;
  }
  return old_to_new;
}

FamilyBits remap_family_bits(const FamilyBits& bits, const std::vector<uint32_t>& old_to_new) {
  FamilyBits out;
  for (size_t slot = 0; slot < 5; ++slot) {
    for (uint32_t i : bits.sets[slot]) {
      if (i < old_to_new.size() && old_to_new[i] != DROPPED_TOKEN) out.sets[slot].push_back(old_to_new[i]);
    }
  }
  return out;
}

std::vector<TokenRow> token_rows(std::span<const std::string_view> tokens, std::span<const TokenCounts> counts) {
  std::vector<uint32_t> live;
  const size_t n = std::min(tokens.size(), counts.size());
  for (size_t i = 0; i < n; ++i) {
    if (!counts[i].all_zero()) live.push_back(static_cast<uint32_t>(i));
  }
  // Tokens are unique, so the order is total and the same on any pool.
  tbb::parallel_sort(live.begin(), live.end(), [&](uint32_t a, uint32_t b) { return tokens[a] < tokens[b]; });
  std::vector<TokenRow> rows;
  rows.reserve(live.size());
  for (uint32_t i : live) {
    const TokenCounts& c = counts[i];
    rows.push_back(TokenRow{std::string(tokens[i]), c.n(), std::min(c.n(), c.s()), row_quality(tokens[i], c)});
  }
  return rows;
}

struct PreparedBoundaryStats::State {
  std::filesystem::path json_path;
  std::filesystem::path bin_path;
  std::optional<StoredBoundaryCache> previous;  // the bytes `stats` views
  Stats stats;
  BoundaryStatsSummary summary;
};

PreparedBoundaryStats::PreparedBoundaryStats(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedBoundaryStats::PreparedBoundaryStats(PreparedBoundaryStats&&) noexcept = default;
PreparedBoundaryStats& PreparedBoundaryStats::operator=(PreparedBoundaryStats&&) noexcept = default;
PreparedBoundaryStats::~PreparedBoundaryStats() = default;

uint64_t PreparedBoundaryStats::families() const { return state_->summary.families; }

Status PreparedBoundaryStats::write() const {
  const State& s = *state_;
  const CacheFileParts parts{s.summary.generation, s.stats.tokens, s.stats.counts, s.stats.records};
  return write_boundary_stats(s.json_path, s.bin_path, s.summary, parts);
}

PreparedBoundaryStats prepare_boundary_stats(const BoundaryStatsRequest& request) {
  // The state stays where it is made: the tables view its strings.
  auto state = std::make_unique<PreparedBoundaryStats::State>();
  state->json_path = request.json_path;
  state->bin_path = request.bin_path;
  // Without a previous generation or with force nothing could be reused.
  const bool reuse = !request.force && request.previous_generation.has_value();
  GroupedRecords g;
  std::optional<StoredBoundaryCache>& previous = state->previous;
  // The families and the previous file are independent reads.
  tbb::parallel_invoke([&] { g = group_stats_records(request.records); },
                       [&] {
                         if (reuse) previous = read_stored_boundary_cache(request.bin_path);
                         // Told only once the read has returned: a count whose
                         // read throws has failed before its point, which its
                         // waiter reports before anything goes.
                         if (request.previous_read) request.previous_read();
                       });
  Stats& st = state->stats;
  const bool updated = previous && previous->schema == BOUNDARY_STATS_SCHEMA &&
                       previous->generation == *request.previous_generation && update(st, g, *previous, request);
  if (!updated) rebuild(st, g);
  // Past the update the previous file serves only its bytes, which the kept
  // records and tokens view: its parsed tables go while the run goes on.
  if (previous) {
    previous->tokens = {};
    previous->counts = {};
    previous->families = {};
  }

  BoundaryStatsSummary& summary = state->summary;
  summary.generation = std::string(request.generation);
  summary.families = g.families.size();
  summary.tokens = token_rows(st.tokens, st.counts);
  return PreparedBoundaryStats(std::move(state));
}

Result<uint64_t> build_boundary_stats(const BoundaryStatsRequest& request) {
  const PreparedBoundaryStats prepared = prepare_boundary_stats(request);
  if (auto written = prepared.write(); !written) return fail(std::move(written.error()));
  return prepared.families();
}

}  // namespace quorl::boundary_stats
