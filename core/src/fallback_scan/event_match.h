#pragma once
// Whether one event matches the scan query, and how: a one-token query counts
// its needle in the event's texts; several tokens are matched as a phrase on
// the rendered text and, failing that, by all of their terms. Every match
// updates the totals and owner bitmaps, gets a refined score when its snippet
// allows one and conservative bounds from the whole event otherwise, and is
// offered to candidate retention.

#include <cstdint>
#include <utility>

#include "fallback_scan/context.h"
#include "fallback_scan/event_text.h"

namespace quorl::fallback_scan {

// The matching step for one event that passed the row checks; `time` is the
// event time (0 when the line had none) and `owner_index` the row's owner.
void match_scan_event(ScanContext& ctx, const EventView& event, int64_t time, uint64_t event_ordinal,
                      size_t owner_index);

// What the conservative bounds of one match are computed from.
struct ConservativeInput {
  bool all_terms = false;
  uint64_t occurrences = 0;    // phrase occurrences (needle count for one token)
  uint64_t query_length = 0;
  uint64_t first_span = 0;     // characters of the first phrase occurrence; 0 when none
};

// (lower, upper) from recency and the tool weights alone: the upper bound
// rounded half up to four decimals, the lower truncated; both in [0, 1].
std::pair<double, double> conservative_bounds(const ConservativeInput& in, double now_ms, int64_t time,
                                              const ScoreContract& contract);

}  // namespace quorl::fallback_scan
