#include "semantic_q8/search.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "semantic_q8/kernels.h"

namespace quorl::semantic_q8 {
namespace {

// Rows are scored this many at a time into a buffer on the stack.
constexpr size_t BATCH = 256;

// IEEE totalOrder as a signed integer: the 31 low bits of negative values
// flipped, so -0.0 sorts below +0.0 and NaNs at the ends.
int32_t order_key(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits < 0 ? (bits ^ 0x7fffffff) : bits;
}

// Candidate order, as a type so the heaps inline it.
struct CandidateBefore {
  bool operator()(const Q8Candidate& a, const Q8Candidate& b) const {
    const int32_t ka = order_key(a.score), kb = order_key(b.score);
    return ka > kb || (ka == kb && a.row < b.row);
  }
};

struct Query {
  std::vector<int8_t> components;
  PreparedQuery prepared;
};

Result<Query> prepare_query(std::span<const float> values, size_t dim) {
  if (values.size() != dim) return fail("q8 query vector is invalid");
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    if ((bits & 0x7f800000u) == 0x7f800000u) return fail("q8 query vector is invalid");
  }
  Query q;
  q.components.resize(dim);
  auto inv = quantize_embedding_into(reinterpret_cast<const uint8_t*>(values.data()), dim, q.components.data());
  if (!inv) return fail(std::move(inv).error());
  q.prepared = PreparedQuery{q.components.data(), dim, *inv};
  return q;
}

// One contiguous run of rows: a whole artifact, or one segment of a set.
struct Run {
  const uint8_t* records;
  uint64_t rows;
  uint64_t base;  // global row of record 0
  const Q8GroupMap* groups;
};

// The rows a search visits, in global row order.
struct RowSpace {
  std::vector<Run> runs;
  size_t stride = 0;
  size_t dim = 0;
  const std::vector<uint64_t>* shadow = nullptr;

  static RowSpace of(const Q8Artifact& a, const Q8GroupMap* groups) {
    return RowSpace{{Run{a.records(), a.rows, 0, groups}}, a.stride, a.dim, nullptr};
  }
  static RowSpace of(const Q8SegmentSet& set) {
    RowSpace space;
    space.dim = set.dim;
    space.stride = set.dim + 4;
    space.shadow = &set.shadow;
    for (const Q8Segment& s : set.segments) space.runs.push_back(Run{s.artifact.records(), s.artifact.rows, s.row_base, &s.groups});
    return space;
  }

  uint64_t rows() const {
    uint64_t n = 0;
    for (const Run& run : runs) n += run.rows;
    return n;
  }
};

// Whether a global row takes part: served (not shadowed) and eligible.
struct RowFilter {
  const std::vector<uint64_t>* shadow;
  const uint8_t* eligible;  // null: every row

  bool all() const { return shadow == nullptr && eligible == nullptr; }
  bool wants(uint64_t row) const {
    if (shadow != nullptr && ((*shadow)[row >> 6] >> (row & 63) & 1)) return false;
    return eligible == nullptr || (eligible[row >> 3] >> (row & 7) & 1);
  }
};

// Calls on_row(run, index in the run, global row) for every wanted row, in
// ascending global order.
template <class F>
void for_each_row(const RowSpace& space, const RowFilter& filter, F&& on_row) {
  for (const Run& run : space.runs)
    for (uint64_t j = 0; j < run.rows; ++j)
      if (filter.all() || filter.wants(run.base + j)) on_row(run, j, run.base + j);
}

// Scores every wanted row, in ascending global order, a block of contiguous
// wanted rows per kernel call, and calls on_block(run, index in the run of
// the first row, its scores, count) for each block. The per-row work of the
// caller then stays out of the kernel's loop.
template <class F>
void score_blocks(const RowSpace& space, const RowFilter& filter, const Query& query, F&& on_block) {
  const ScoreRowsFn score_rows = score_rows_for(q8_active_isa());
  float scores[BATCH];
  for (const Run& run : space.runs) {
    for (uint64_t start = 0; start < run.rows; start += BATCH) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(BATCH, run.rows - start));
      if (filter.all()) {
        score_rows(run.records + start * space.stride, space.stride, count, query.prepared, scores);
        on_block(run, start, static_cast<const float*>(scores), count);
        continue;
      }
      size_t i = 0;
      while (i < count) {
        if (!filter.wants(run.base + start + i)) {
          ++i;
          continue;
        }
        size_t end = i + 1;
        while (end < count && filter.wants(run.base + start + end)) ++end;
        score_rows(run.records + (start + i) * space.stride, space.stride, end - i, query.prepared, scores);
        on_block(run, start + i, static_cast<const float*>(scores), end - i);
        i = end;
      }
    }
  }
}

// The best `limit` items seen, by `Before`: a heap whose front is the worst
// one kept.
template <class T, class Before>
class BestOf {
 public:
  BestOf(uint64_t limit, uint64_t reserve) : limit_(limit) {
    items_.reserve(static_cast<size_t>(std::min(limit, reserve)));
  }
  bool full() const { return items_.size() >= limit_; }
  const T& worst() const { return items_.front(); }
  void offer(const T& item) {
    if (items_.size() < limit_) {
      items_.push_back(item);
      std::push_heap(items_.begin(), items_.end(), Before{});
    } else if (!items_.empty() && Before{}(item, items_.front())) {
      std::pop_heap(items_.begin(), items_.end(), Before{});
      items_.back() = item;
      std::push_heap(items_.begin(), items_.end(), Before{});
    }
  }
  std::vector<T> take_sorted() {
    std::sort(items_.begin(), items_.end(), Before{});
    return std::move(items_);
  }

 private:
  uint64_t limit_;
  std::vector<T> items_;
};

struct Leader {
  Q8Candidate best;
  uint32_t group;
};

struct LeaderBefore {
  bool operator()(const Leader& a, const Leader& b) const {
    if (CandidateBefore{}(a.best, b.best)) return true;
    if (CandidateBefore{}(b.best, a.best)) return false;
    return a.group < b.group;
  }
};

Result<std::vector<Q8Candidate>> top_k(const RowSpace& space, std::span<const float> values, uint64_t k,
                                       const Eligibility& eligible, uint64_t n, uint64_t live) {
  if (k == 0) return fail("q8 candidate count is zero");
  if (auto st = check_q8_eligibility(eligible, n); !st) return fail(std::move(st).error());
  auto query = prepare_query(values, space.dim);
  if (!query) return fail(std::move(query).error());
  BestOf<Q8Candidate, CandidateBefore> best(k, live);
  const RowFilter filter{space.shadow, eligible ? eligible->data() : nullptr};
  // Rows arrive in ascending order, so once k are kept a row enters only with
  // a score strictly above the worst kept one (an equal score never displaces
  // a smaller row): most rows are dropped on one integer compare.
  int32_t floor_key = INT32_MIN;
  score_blocks(space, filter, *query, [&](const Run& run, uint64_t j, const float* scores, size_t count) {
    const uint64_t row = run.base + j;
    size_t i = 0;
    for (; i < count && !best.full(); ++i) best.offer(Q8Candidate{row + i, scores[i]});
    if (best.full()) floor_key = order_key(best.worst().score);
    for (; i < count; ++i) {
      if (order_key(scores[i]) <= floor_key) continue;
      best.offer(Q8Candidate{row + i, scores[i]});
      floor_key = order_key(best.worst().score);
    }
  });
  return best.take_sorted();
}

// Grouped top-k over G groups with `Counter` (u32 for one artifact, u64 for
// a set) slot counters. Every group keeps its best min(per_group, its
// eligible rows) in a heap of its own slots; groups are then ranked by their
// best row.
template <class Counter>
Result<std::vector<Q8Candidate>> grouped_top_k(const RowSpace& space, std::span<const float> values, uint64_t k,
                                               uint64_t per_group, const RowFilter& filter, uint32_t group_count,
                                               bool check_ids) {
  // A header may claim up to 2^32 - 1 groups whatever its rows. With more
  // groups than rows only the groups that hold a wanted row get a place, so
  // memory follows the rows rather than the claim; places keep the order of
  // the ids, so ranks and ties come out the same.
  const bool sparse = group_count > space.rows();
  std::vector<uint32_t> present;
  bool out_of_range = false;
  if (sparse) {
    for_each_row(space, filter, [&](const Run& run, uint64_t j, uint64_t) {
      const uint32_t id = run.groups->group_of(j);
      if (id < group_count) present.push_back(id);
    });
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
  }
  const uint32_t places = sparse ? static_cast<uint32_t>(present.size()) : group_count;
  auto place_of = [&](uint32_t id) -> uint32_t {
    return sparse ? static_cast<uint32_t>(std::lower_bound(present.begin(), present.end(), id) - present.begin())
                  : id;
  };

  std::vector<Counter> offsets(size_t{places} + 1, 0);
  for_each_row(space, filter, [&](const Run& run, uint64_t j, uint64_t) {
    const uint32_t id = run.groups->group_of(j);
    if (id >= group_count) {
      out_of_range = true;
      return;
    }
    Counter& c = offsets[place_of(id)];
    if (c < per_group && c != std::numeric_limits<Counter>::max()) ++c;
  });
  if (check_ids && out_of_range) return fail("q8 group id is out of range");
  Counter total = 0;
  for (uint32_t g = 0; g < places; ++g) {
    const Counter count = offsets[g];
    offsets[g] = total;
    if (__builtin_add_overflow(total, count, &total)) return fail("q8 group candidate capacity overflow");
  }
  offsets[places] = total;

  auto query = prepare_query(values, space.dim);
  if (!query) return fail(std::move(query).error());
  std::vector<Q8Candidate> slots(static_cast<size_t>(total));
  std::vector<Counter> filled(places, 0);
  score_blocks(space, filter, *query, [&](const Run& run, uint64_t j0, const float* scores, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const uint64_t j = j0 + i;
      const uint32_t place = place_of(run.groups->group_of(j));
      const Q8Candidate c{run.base + j, scores[i]};
      Q8Candidate* first = slots.data() + offsets[place];
      const size_t cap = static_cast<size_t>(offsets[place + 1] - offsets[place]);
      const size_t have = static_cast<size_t>(filled[place]);
      if (have < cap) {
        first[have] = c;
        std::push_heap(first, first + have + 1, CandidateBefore{});
        ++filled[place];
      } else if (order_key(c.score) > order_key(first[0].score)) {  // rows ascend: ties keep the kept row
        std::pop_heap(first, first + cap, CandidateBefore{});
        first[cap - 1] = c;
        std::push_heap(first, first + cap, CandidateBefore{});
      }
    }
  });

  BestOf<Leader, LeaderBefore> leaders(k, places);
  for (uint32_t g = 0; g < places; ++g) {
    if (filled[g] == 0) continue;
    const Q8Candidate* first = slots.data() + offsets[g];
    const Q8Candidate* best = std::min_element(first, first + filled[g], CandidateBefore{});
    leaders.offer(Leader{*best, sparse ? present[g] : g});
  }
  std::vector<Q8Candidate> out;
  for (const Leader& l : leaders.take_sorted()) {
    const uint32_t place = place_of(l.group);
    const Q8Candidate* first = slots.data() + offsets[place];
    out.insert(out.end(), first, first + filled[place]);
  }
  std::sort(out.begin(), out.end(), CandidateBefore{});
  return out;
}

}  // namespace

bool ranks_before(const Q8Candidate& a, const Q8Candidate& b) { return CandidateBefore{}(a, b); }

Status check_q8_eligibility(const Eligibility& bitmap, uint64_t n) {
  if (!bitmap) return {};
  if (n > UINT64_MAX - 7) return fail("q8 eligibility length overflow");
  if (bitmap->size() != (n + 7) / 8) return fail("q8 eligibility length mismatch");
  if (n % 8 != 0 && !bitmap->empty() && (bitmap->back() >> (n % 8)) != 0)
    return fail("q8 eligibility contains out-of-range rows");
  return {};
}

Result<std::vector<float>> q8_scores(const Q8Artifact& artifact, std::span<const float> query) {
  auto q = prepare_query(query, artifact.dim);
  if (!q) return fail(std::move(q).error());
  std::vector<float> out(static_cast<size_t>(artifact.rows));
  const ScoreRowsFn score_rows = score_rows_for(q8_active_isa());
  for (uint64_t start = 0; start < artifact.rows; start += BATCH) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(BATCH, artifact.rows - start));
    score_rows(artifact.records() + start * artifact.stride, artifact.stride, count, q->prepared, out.data() + start);
  }
  return out;
}

Result<std::vector<float>> q8_scores_set(const Q8SegmentSet& set, std::span<const float> query) {
  auto q = prepare_query(query, set.dim);
  if (!q) return fail(std::move(q).error());
  std::vector<float> out(static_cast<size_t>(set.row_high_water), Q8_UNSERVED_SCORE);
  const RowSpace space = RowSpace::of(set);
  score_blocks(space, RowFilter{&set.shadow, nullptr}, *q,
               [&](const Run& run, uint64_t j, const float* scores, size_t count) {
                 std::memcpy(out.data() + (run.base + j), scores, count * sizeof(float));
               });
  return out;
}

Result<std::vector<Q8Candidate>> q8_top_k(const Q8Artifact& artifact, std::span<const float> query, uint64_t k,
                                          const Eligibility& eligible) {
  return top_k(RowSpace::of(artifact, nullptr), query, k, eligible, artifact.rows, artifact.rows);
}

Result<std::vector<Q8Candidate>> q8_top_k_set(const Q8SegmentSet& set, std::span<const float> query, uint64_t k,
                                              const Eligibility& eligible) {
  return top_k(RowSpace::of(set), query, k, eligible, set.row_high_water, set.live_rows);
}

Result<std::vector<Q8Candidate>> q8_grouped_top_k(const Q8Artifact& artifact, const Q8GroupMap& groups,
                                                  std::span<const float> query, uint64_t k, uint64_t per_group,
                                                  const Eligibility& eligible) {
  if (groups.rows != artifact.rows || groups.identity != artifact.identity || groups.groups == 0)
    return fail("q8 group map does not match the matrix");
  if (k == 0 || per_group == 0) return fail("q8 candidate count is zero");
  if (auto st = check_q8_eligibility(eligible, artifact.rows); !st) return fail(std::move(st).error());
  if (per_group > UINT32_MAX) return fail("q8 candidate count exceeds u32");
  const RowFilter filter{nullptr, eligible ? eligible->data() : nullptr};
  return grouped_top_k<uint32_t>(RowSpace::of(artifact, &groups), query, k, per_group, filter, groups.groups, true);
}

Result<std::vector<Q8Candidate>> q8_grouped_top_k_set(const Q8SegmentSet& set, std::span<const float> query,
                                                      uint64_t k, uint64_t per_group, const Eligibility& eligible) {
  if (k == 0 || per_group == 0) return fail("q8 candidate count is zero");
  if (auto st = check_q8_eligibility(eligible, set.row_high_water); !st) return fail(std::move(st).error());
  const RowFilter filter{&set.shadow, eligible ? eligible->data() : nullptr};
  return grouped_top_k<uint64_t>(RowSpace::of(set), query, k, per_group, filter, set.group_count, false);
}

}  // namespace quorl::semantic_q8
