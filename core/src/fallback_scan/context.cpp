/*
 * Prepares the state a scan reads and updates for each event row, and provides the small
 * operations on it. Building goes from owners to lookups, then to the caller's window and the
 * query, and refuses duplicate or colliding owners before any query work. Owner indexes are
 * positions in the sorted eligible list, so the lookups and bitmaps hold only while that order
 * stays unchanged.
 */
#include "fallback_scan/context.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "event_fname.h"
#include "fallback_scan/validate.h"
#include "text.h"

namespace quorl::fallback_scan {
namespace {

constexpr std::string_view DUPLICATE_OWNERS = "eligible sessions contain duplicate owners";
constexpr std::string_view OWNERS_COLLIDE = "published event owners collide";

bool owner_order_less(const SessionOwner& a, const SessionOwner& b) {
  return std::tie(a.agent, a.session) < std::tie(b.agent, b.session);
}

// False when the key is already present.
bool insert_owner(OwnerLookup& lookup, const SessionOwner& o, size_t index) {
  // The agent's inner map is created on first use, and a repeated session keeps the index it
  // already had.
  return lookup[o.agent].try_emplace(o.session, index).second;
}

}  // namespace

// Separators are not counted: phrase tokens of 3 and 4 bytes give 7. With no tokens at all the
// plan counts as single-token and the length is 0.
uint64_t QueryPlan::query_length() const {
  if (single_token()) return needle.size();
  uint64_t n = 0;
  for (const std::string& t : phrase_tokens) n += t.size();
  return n;
}

QueryPlan build_query_plan(const std::vector<std::string_view>& tokens) {
  QueryPlan plan;
  if (tokens.size() == 1) {
    plan.needle = ascii_lower(tokens.front());
    return plan;
  }
  for (std::string_view t : tokens) plan.phrase_tokens.push_back(ascii_lower(t));
  plan.all_terms_tokens = plan.phrase_tokens;
  return plan;
}

std::expected<ScanContext, std::string> build_scan_context(ScanRequest request,
                                                           std::vector<SessionOwner> eligible_owners,
                                                           std::optional<std::vector<SessionOwner>> published_owners) {
  // Within one scan a session text names one owner, whatever the agents.
  if (eligible_owners.size() >= 2) {
    // Sorting by session first puts equal sessions side by side even under different agents, so
    // comparing neighbours finds every duplicate. Owner order is restored afterwards, before any
    // index is handed out.
    std::sort(eligible_owners.begin(), eligible_owners.end(), [](const SessionOwner& a, const SessionOwner& b) {
      return std::tie(a.session, a.agent) < std::tie(b.session, b.agent);
    });
    for (size_t i = 1; i < eligible_owners.size(); ++i) {
      if (eligible_owners[i].session == eligible_owners[i - 1].session) {
        return std::unexpected(std::string(DUPLICATE_OWNERS));
      }
    }
    std::sort(eligible_owners.begin(), eligible_owners.end(), owner_order_less);
  }

  ScanContext ctx;
  for (size_t i = 0; i < eligible_owners.size(); ++i) {
    const SessionOwner& o = eligible_owners[i];
    ctx.eligible_names.try_emplace(event_fname(o.agent, o.session), i);
    insert_owner(ctx.eligible_lookup, o, i);
  }
  if (published_owners) {
    for (size_t i = 0; i < published_owners->size(); ++i) {
      const SessionOwner& o = (*published_owners)[i];
      if (!ctx.published_names.try_emplace(event_fname(o.agent, o.session), i).second ||
          !insert_owner(ctx.published_lookup, o, i)) {
        return std::unexpected(std::string(OWNERS_COLLIDE));
      }
    }
  }

  if (request.caller_event_window) {
    auto& marks = request.caller_event_window->marks;
    // The event window check binary-searches the marks by time, so they must be sorted, and there
    // a time of 0 means undated. Among equal times the highest turn comes last and wins: marks (5,
    // 2) and (5, 1) put an event at 5 in turn 2.
    std::erase_if(marks, [](const EventTurnMark& m) { return m.ts == 0; });
    std::sort(marks.begin(), marks.end(),
              [](const EventTurnMark& a, const EventTurnMark& b) { return std::tie(a.ts, a.turn) < std::tie(b.ts, b.turn); });
  }

  const std::vector<std::string_view> tokens = tokenize_scan_query(request.query);
  ctx.plan = build_query_plan(tokens);
  ctx.prefilter_anchors = query_prefilter_anchors(tokens);
  std::sort(ctx.prefilter_anchors.begin(), ctx.prefilter_anchors.end());
  ctx.prefilter_anchors.erase(std::unique(ctx.prefilter_anchors.begin(), ctx.prefilter_anchors.end()),
                              ctx.prefilter_anchors.end());
  // The fallback scan has no corpus statistics: every token keeps its base weight.
  ctx.prepared_tokens = boundary_rank::prepare_query_tokens(request.query, boundary_rank::StatsMap{});

  // Rounds up to whole bytes: 9 owners need 2, none need 0. The size must be taken before the
  // owners are moved below.
  const size_t bitmap_bytes = (eligible_owners.size() + 7) / 8;
  ctx.matched_owner_bitmap.assign(bitmap_bytes, 0);
  ctx.phrase_owner_bitmap.assign(bitmap_bytes, 0);
  ctx.eligible_owners = std::move(eligible_owners);
  ctx.published_owners = std::move(published_owners);
  ctx.request = std::move(request);
  return ctx;
}

std::vector<std::string> scan_agent_names(const ScanContext& ctx) {
  std::vector<std::string> agents;
  for (const SessionOwner& o : ctx.eligible_owners) {
    // Owner order groups equal agents, so comparing with the last name kept is enough.
    if (agents.empty() || agents.back() != o.agent) agents.push_back(o.agent);
  }
  return agents;
}

void record_integrity_failure(ScanContext& ctx, std::string_view message) {
  if (!ctx.integrity_failure) ctx.integrity_failure = std::string(message);
}

void offer_scan_candidate(ScanContext& ctx, ScanCandidate c) {
  offer_candidate(ctx.retention, ctx.request.after, ctx.request.candidate_limit, std::move(c));
}

}  // namespace quorl::fallback_scan
