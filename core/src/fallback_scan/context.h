#pragma once
// The working state of one fallback scan: built before the first event row,
// read and updated one row at a time by the verifier, matcher, scorer and
// candidate retention, and turned into the reply's envelope after the last.
// It belongs to the scan's one thread and is never shared.
//
// Owner order: the eligible owners sorted by agent, then session (bytes). An
// owner's index is its position in that order; the bitmaps (bit i is
// 1 << (i % 8) of byte i / 8) and the reply's owner digest follow it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boundary_rank/tokens.h"
#include "fallback_scan/reply.h"
#include "fallback_scan/request.h"
#include "fallback_scan/retention.h"
#include "text_hash.h"

namespace quorl::fallback_scan {

// The query tokens, ASCII-lowercased. One token is matched as a needle;
// several as a phrase and, failing that, by all of their terms.
struct QueryPlan {
  std::string needle;                          // one token; empty otherwise
  std::vector<std::string> phrase_tokens;      // several tokens, query order, repeats kept
  std::vector<std::string> all_terms_tokens;   // equal to phrase_tokens
  bool single_token() const { return phrase_tokens.empty(); }
  // The needle's length, or the summed lengths of the phrase tokens.
  uint64_t query_length() const;
};

// From the tokens of `tokenize_scan_query`.
QueryPlan build_query_plan(const std::vector<std::string_view>& tokens);

// Agent to (session to index).
using OwnerLookup = TextMap<TextMap<size_t>>;

struct MatchCounters {
  uint64_t tools = 0;
  uint64_t phrase_tools = 0;
  uint64_t all_terms_tools = 0;
  uint64_t all_terms_additions = 0;
};

struct ScanContext {
  ScanRequest request;  // caller window marks cleaned: ts 0 dropped, sorted by (ts, turn)
  std::vector<boundary_rank::WeightedQueryToken> prepared_tokens;  // without boundary statistics
  std::vector<std::string> prefilter_anchors;  // sorted bytewise, unique
  std::vector<SessionOwner> eligible_owners;   // owner order
  std::vector<uint8_t> matched_owner_bitmap;   // ceil(n / 8) bytes
  std::vector<uint8_t> phrase_owner_bitmap;
  CandidateRetention retention;                // candidates, byte total and budget, best omitted
  QueryPlan plan;
  // The census's owners with eligibility "published_sessions"; absent otherwise.
  std::optional<std::vector<SessionOwner>> published_owners;
  std::optional<std::string> integrity_failure;  // the first one recorded
  TextMap<size_t> eligible_names;                // event_fname -> owner index
  OwnerLookup eligible_lookup;
  TextMap<size_t> published_names;               // event_fname -> position in published_owners
  OwnerLookup published_lookup;
  ScanTotals scanned;
  MatchCounters matched;
  bool legacy_surrogates = false;
};

// Builds the context from a validated request, the owners to match (the
// request's or the census's; any order) and, with a census, every published
// owner in census order. Refuses, with the detail of an "unsupported" reply,
// "eligible sessions contain duplicate owners" when two owners share a
// session, and "published event owners collide" when two published owners
// share an event file name or an (agent, session) pair.
std::expected<ScanContext, std::string> build_scan_context(
    ScanRequest request, std::vector<SessionOwner> eligible_owners,
    std::optional<std::vector<SessionOwner>> published_owners);

// The distinct agents of the eligible owners, sorted.
std::vector<std::string> scan_agent_names(const ScanContext& ctx);

// Keeps the first failure only.
void record_integrity_failure(ScanContext& ctx, std::string_view message);

// Candidate retention with the request's cursor and limit.
void offer_scan_candidate(ScanContext& ctx, ScanCandidate c);

inline void saturating_add(uint64_t& counter, uint64_t n) {
  counter = counter > UINT64_MAX - n ? UINT64_MAX : counter + n;
}

inline void set_owner_bit(std::vector<uint8_t>& bitmap, size_t index) {
  bitmap[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
}

}  // namespace quorl::fallback_scan
