/*
 * Decides whether one event matches the query plan, then scores, counts and offers it. A one-token
 * query counts its needle in the raw fields and renders the text only after a hit; a longer query
 * renders and folds first, looks for the phrase, and falls back to all terms. The refined score is
 * tried before the totals change, and its absence selects the conservative bounds. A non-match
 * returns before a total or bitmap in the context is touched.
 */
#include "fallback_scan/event_match.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "fallback_scan/refined_score.h"
#include "text.h"

namespace quorl::fallback_scan {

namespace {

// The 1e-9 lifts a product that floating point left just under a half step: 0.12345 scales to
// about 1234.5 and comes out as 0.1235.
double round_half_up4(double x) { return std::floor(x * 10000 + 0.5 + 1e-9) / 10000; }

// Needle occurrences in each text the rendering is made of, counted apart so
// that none spans two of them.
uint64_t count_needle(std::string_view needle, const EventView& e) {
  uint64_t total = 0;
  auto add = [&](std::string_view text) {
    if (!text.empty()) saturating_add(total, count_token_occurrences(needle, text, false).count);
  };
  add(trim_white_space(e.name.value_or("")));
  if (e.kind == "subagent_result") add("subagent result");
  if (e.kind == "subagent_start") add("subagent");
  // An absent ok does not compare equal to false, so only an explicit false adds the word that
  // rendering would show.
  if (e.ok == false) add("failed");
  add(trim_white_space(e.input.value_or("")));
  add(e.output.value_or(""));
  return total;
}

struct Scratch {
  RenderedEvent rendered;
  std::vector<FoldedChar> folded;
};

}  // namespace

std::pair<double, double> conservative_bounds(const ConservativeInput& in, double now_ms, int64_t time,
                                              const ScoreContract& c) {
  const double base = (recency_factor(now_ms, time, c.half_life_days) * c.who_tool) * c.source_tool;
  double lower = 0, upper;
  if (in.all_terms) {
    upper = round_half_up4(base);
  } else {
    const double occ = double(std::max<uint64_t>(in.occurrences, 1));
    const double half_ratio =
        in.first_span != 0 ? std::min(double(in.query_length) / double(in.first_span), 1.0) * 0.5 : 0;
    // With query length 4, first span 8, base 0.8 and boundary_min 0.5 this is 0.25 * 0.8 * 0.5 =
    // 0.1. Truncating instead of rounding keeps the lower bound from rising above the computed
    // value.
    lower = std::floor(((half_ratio * base) * c.boundary_min) * 10000) / 10000;
    upper = round_half_up4((1 - std::pow(2.0, -occ)) * base);
  }
  return {std::clamp(lower, 0.0, 1.0), std::clamp(upper, 0.0, 1.0)};
}

void match_scan_event(ScanContext& ctx, const EventView& event, int64_t time, uint64_t event_ordinal,
                      size_t owner_index) {
  thread_local Scratch scratch;
  const QueryPlan& plan = ctx.plan;
  ConservativeInput in;
  in.query_length = plan.query_length();
  bool all_terms_passed = false;
  std::span<const std::string> phrase_tokens = plan.phrase_tokens;

  if (plan.single_token()) {
    // count_needle does not look for control events, so they are turned away here; the other
    // branch relies on the renderer for that.
    if (event.kind == "control") return;
    in.occurrences = count_needle(plan.needle, event);
    if (in.occurrences == 0) return;
    in.first_span = plan.needle.size();
    phrase_tokens = std::span<const std::string>(&plan.needle, 1);
    // The text is rendered only now, for the refined score.
    render_event_text_into(event, scratch.rendered);
  } else {
    if (!render_event_text_into(event, scratch.rendered)) return;
    fold_text_into(scratch.rendered.text, scratch.folded);
    uint64_t from = 0;
    while (auto occ = find_phrase_occurrence(scratch.folded, plan.phrase_tokens, from)) {
      if (in.occurrences == 0) in.first_span = occ->end - occ->start;
      saturating_add(in.occurrences, 1);
      // Resuming at the end keeps occurrences from overlapping, and a non-empty first token makes
      // each round advance.
      from = occ->end;
    }
    // Evaluated even after a phrase hit, because a phrase match that also holds all terms is
    // counted in all_terms_tools below.
    all_terms_passed = std::all_of(plan.all_terms_tokens.begin(), plan.all_terms_tokens.end(),
                                   [&](const std::string& t) {
                                     return count_token_occurrences(t, scratch.rendered.text, true).found;
                                   });
    if (in.occurrences == 0 && !all_terms_passed) return;
    in.all_terms = in.occurrences == 0;
  }

  RefineQuery rq;
  rq.phrase_tokens = phrase_tokens;
  rq.all_terms_tokens = plan.all_terms_tokens;
  rq.query_length = in.query_length;
  rq.prepared = &ctx.prepared_tokens;
  rq.now_ms = ctx.request.now_ms;
  rq.contract = ctx.request.score_contract;
  const auto refined = refine_event_score(rq, scratch.rendered, time, in.all_terms);
  saturating_add(refined ? ctx.scanned.refined_matches : ctx.scanned.conservative_matches, 1);

  saturating_add(ctx.matched.tools, 1);
  // The ordinal is zero-based and numbers matches, not events: the first match gets 0.
  const uint64_t ordinal = ctx.matched.tools - 1;
  set_owner_bit(ctx.matched_owner_bitmap, owner_index);
  if (!in.all_terms) {
    set_owner_bit(ctx.phrase_owner_bitmap, owner_index);
    saturating_add(ctx.matched.phrase_tools, 1);
    if (all_terms_passed) saturating_add(ctx.matched.all_terms_tools, 1);
  } else {
    saturating_add(ctx.matched.all_terms_tools, 1);
    saturating_add(ctx.matched.all_terms_additions, 1);
  }

  auto [lower, upper] =
      refined ? *refined : conservative_bounds(in, ctx.request.now_ms, time, ctx.request.score_contract);
  const SessionOwner& owner = ctx.eligible_owners[owner_index];
  ScanCandidate c;
  c.agent = owner.agent;
  c.session = owner.session;
  c.ordinal = ordinal;
  c.event_ordinal = event_ordinal;
  c.ts = time;
  c.matched = in.all_terms ? MatchKind::all_terms : MatchKind::phrase;
  c.occurrences = in.occurrences;
  c.upper_score = upper;
  c.lower_score = lower;
  c.refined_score = refined.has_value();
  offer_scan_candidate(ctx, std::move(c));
}

}  // namespace quorl::fallback_scan
