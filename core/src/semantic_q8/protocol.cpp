/*
 * Reads binary search requests, runs them against a single artifact or a segment set, and encodes
 * the replies. The caller maps the magic with q8_request_kind, and that kind decides which fields
 * read_q8_request expects next. answer_q8_request then checks the request against the target and
 * scores it, and append_q8_reply writes the outcome. Failures to read come back as a Status, while
 * refusals and faults of a search become status codes inside the reply.
 */
#include "semantic_q8/protocol.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "bytes.h"

namespace quorl::semantic_q8 {
namespace {

// Inherits the call operator of each lambda it is built from, so std::visit picks the one matching
// the target's alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang 14 (the fuzz build), which lacks deduction for aggregates.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void put_identity(std::string& out, const Q8Identity& id) { out.append(reinterpret_cast<const char*>(id.data()), 16); }

Status run_query(std::span<const float> query, Q8RequestKind kind, uint64_t k, uint64_t per_group,
                 const Eligibility& eligible, const Q8Target& target, Q8QueryResult& result) {
  // A bitmap passed with a kind that takes none is dropped here, so it can't filter the results.
  const Eligibility bitmap = has_bitmap(kind) ? eligible : std::nullopt;
  auto keep_scores = [&](Result<std::vector<float>> r) -> Status {
    if (!r) return fail(std::move(r).error());
    result.scores = std::move(*r);
    return {};
  };
  auto keep_candidates = [&](Result<std::vector<Q8Candidate>> r) -> Status {
    if (!r) return fail(std::move(r).error());
    result.candidates = std::move(*r);
    return {};
  };
  return std::visit(
      Overloaded{
          [&](const Q8SingleTarget& t) -> Status {
            switch (kind) {
              case Q8RequestKind::scores: return keep_scores(q8_scores(t.artifact, query));
              case Q8RequestKind::top_k:
              case Q8RequestKind::top_k_eligible: return keep_candidates(q8_top_k(t.artifact, query, k, bitmap));
              case Q8RequestKind::grouped:
              case Q8RequestKind::grouped_eligible:
                // A single target may come without a group map, and dereferencing the empty value
                // would be undefined.
                if (!t.groups) return fail("q8 group map is unavailable");
                return keep_candidates(q8_grouped_top_k(t.artifact, *t.groups, query, k, per_group, bitmap));
            }
            return {};
          },
          [&](const Q8SegmentSet& set) -> Status {
            switch (kind) {
              case Q8RequestKind::scores: return keep_scores(q8_scores_set(set, query));
              case Q8RequestKind::top_k:
              case Q8RequestKind::top_k_eligible: return keep_candidates(q8_top_k_set(set, query, k, bitmap));
              case Q8RequestKind::grouped:
              case Q8RequestKind::grouped_eligible:
                return keep_candidates(q8_grouped_top_k_set(set, query, k, per_group, bitmap));
            }
            return {};
          },
      },
      target);
}

}  // namespace

std::optional<Q8RequestKind> q8_request_kind(std::string_view magic) {
  if (magic == "ZQ8Q") return Q8RequestKind::scores;
  if (magic == "ZQ8K") return Q8RequestKind::top_k;
  if (magic == "ZQ8F") return Q8RequestKind::top_k_eligible;
  if (magic == "ZQ8G") return Q8RequestKind::grouped;
  if (magic == "ZQ8H") return Q8RequestKind::grouped_eligible;
  return std::nullopt;
}

uint64_t target_rows(const Q8Target& target) {
  return std::visit(Overloaded{[](const Q8SingleTarget& t) { return t.artifact.rows; },
                               [](const Q8SegmentSet& s) { return s.row_high_water; }},
                    target);
}

size_t target_dim(const Q8Target& target) {
  return std::visit(Overloaded{[](const Q8SingleTarget& t) { return t.artifact.dim; },
                               [](const Q8SegmentSet& s) { return s.dim; }},
                    target);
}

// The lambdas spell out a reference return type; deduced, it would be a copy and the function
// would return a dangling reference. The result lives only as long as the target.
const Q8Identity& target_identity(const Q8Target& target) {
  return std::visit(Overloaded{[](const Q8SingleTarget& t) -> const Q8Identity& { return t.artifact.identity; },
                               [](const Q8SegmentSet& s) -> const Q8Identity& { return s.generation; }},
                    target);
}

// Returns true only when the search threw; an ordinary refusal returns false, so the caller must
// read `status` for the outcome.
bool score_q8_query(std::string_view query_bytes, Q8RequestKind kind, uint64_t k, uint64_t per_group,
                    const Eligibility& eligible, const Q8Target& target, Q8QueryResult& result, uint32_t& status) {
  result = Q8QueryResult{};
  try {
    // Whole floats only: 10 bytes give 2 values and the last 2 bytes are ignored.
    std::vector<float> query(query_bytes.size() / 4);
    // Copied because the bytes may not be aligned for float.
    if (!query.empty()) std::memcpy(query.data(), query_bytes.data(), query.size() * 4);
    // The error text of a failed search is dropped here; only the rejected status goes on.
    status = run_query(query, kind, k, per_group, eligible, target, result) ? ZQ8_STATUS_OK : ZQ8_STATUS_REJECTED;
    return false;
  } catch (...) {
    // A fault of one search must not end the worker: its results are dropped.
    result = Q8QueryResult{};
    status = ZQ8_STATUS_PANICKED;
    return true;
  }
}

// The magic must already have been consumed, and the reads below follow the wire order. `rows`
// must be the target's row count, because the request doesn't carry the bitmap's length.
Status read_q8_request(BufferedFdReader& in, Q8RequestKind kind, uint64_t rows, Q8Request& r) {
  auto read_u32 = [&](uint32_t& v) { return in.read_exact(&v, sizeof v); };
  r.kind = kind;
  r.k = 0;
  // Kinds without this field keep 1, so the product check in answer_q8_request reduces to k alone.
  r.per_group = 1;
  // The version is stored but not judged here, so a request with another version is still read to
  // its end before it is rejected.
  if (auto st = read_u32(r.version); !st) return st;
  if (auto st = read_u32(r.dim); !st) return st;
  if (has_k(kind)) {
    if (auto st = read_u32(r.k); !st) return st;
  }
  if (has_per_group(kind)) {
    if (auto st = read_u32(r.per_group); !st) return st;
  }
  if (auto st = in.read_exact(r.generation.data(), 16); !st) return st;
  // Must come before the resize, so that a request can't ask for a buffer beyond the limit.
  if (r.dim > Q8_MAX_DIM) return fail("q8 request dimension exceeds the protocol limit");
  r.query.resize(size_t{r.dim} * 4);
  if (auto st = in.read_exact(r.query.data(), r.query.size()); !st) return st;
  r.bitmap.clear();
  if (has_bitmap(kind)) {
    // Keeps rows + 7 from wrapping around to a tiny length.
    if (rows > UINT64_MAX - 7) return fail("q8 eligibility length overflow");
    try {
      // One bit per row, rounded up to whole bytes: 10 rows give 17 / 8 = 2 bytes.
      r.bitmap.resize(static_cast<size_t>((rows + 7) / 8));
    } catch (const std::bad_alloc&) {
      return fail(Error::os(ENOMEM));
    } catch (const std::length_error&) {
      return fail(Error::os(ENOMEM));
    }
    if (auto st = in.read_exact(r.bitmap.data(), r.bitmap.size()); !st) return st;
  }
  return {};
}

uint32_t answer_q8_request(const Q8Request& r, const Q8Target& target, Q8QueryResult& result) {
  result = Q8QueryResult{};
  if (r.version != 1 || r.dim != target_dim(target)) return ZQ8_STATUS_REJECTED;
  // Widened to 64 bits because a 32-bit product could wrap: 65536 x 65536 would become 0 and pass
  // the limit.
  if (r.kind != Q8RequestKind::scores &&
      (r.k == 0 || r.per_group == 0 || uint64_t{r.k} * r.per_group > ZQ8_MAX_CANDIDATES))
    return ZQ8_STATUS_REJECTED;
  // Checked after the shape, so a request wrong in both ways is reported as rejected, not stale.
  if (r.generation != target_identity(target)) return ZQ8_STATUS_STALE_GENERATION;
  Eligibility eligible;
  if (has_bitmap(r.kind))
    eligible = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.bitmap.data()), r.bitmap.size());
  uint32_t status = ZQ8_STATUS_OK;
  // The returned flag isn't needed, as a fault already shows in `status`.
  score_q8_query(r.query, r.kind, r.k, r.per_group, eligible, target, result, status);
  return status;
}

std::string encode_q8_ready(const Q8Target& target) {
  std::string out = "ZQ8R";
  put_u32(out, 1);
  put_u64(out, target_rows(target));
  put_u32(out, static_cast<uint32_t>(target_dim(target)));
  put_identity(out, target_identity(target));
  return out;
}

void append_q8_reply(std::string& out, Q8RequestKind kind, uint32_t status, const Q8QueryResult& result,
                     const Q8Identity& identity) {
  const bool scores = kind == Q8RequestKind::scores;
  // A failed request counts as empty whatever `result` holds, so its reply is the header alone.
  const uint64_t count = status != ZQ8_STATUS_OK ? 0 : scores ? result.scores.size() : result.candidates.size();
  out += scores ? "ZQ8S" : "ZQ8T";
  put_u32(out, 1);
  put_u32(out, status);
  put_u32(out, 0);
  put_u64(out, count);
  put_identity(out, identity);
  if (count == 0) return;
  if (scores) {
    out.append(reinterpret_cast<const char*>(result.scores.data()), result.scores.size() * 4);
    return;
  }
  // Each candidate takes 12 bytes, 8 for the row and 4 for the score, so one reservation covers
  // the loop.
  out.reserve(out.size() + result.candidates.size() * 12);
  for (const Q8Candidate& c : result.candidates) {
    put_u64(out, c.row);
    char score[4];
    std::memcpy(score, &c.score, 4);
    out.append(score, 4);
  }
}

}  // namespace quorl::semantic_q8
