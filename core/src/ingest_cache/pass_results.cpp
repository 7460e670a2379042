/*
 * Picks the fixed reason text for a refused read; an absent outcome gets the general one.
 */
#include "ingest_cache/pass_results.h"

namespace quorl::ingest_cache {

std::string_view read_issue_reason(std::optional<ReadOutcome> outcome) {
  if (outcome == ReadOutcome::Partial) return "source parser could not cover part of the read";
  return "source parser could not complete the read";
}

}  // namespace quorl::ingest_cache
