/*
 * Supplies the fallbacks for adapters that override only the required operations: a plain
 * collection becomes a report left at its default Complete outcome, and a token census comes back
 * Unreadable, naming the store root.
 */
#include "ingest/adapter.h"

namespace quorl {

Result<CollectReport> Adapter::collect_reported(IngestCache& cache) const {
  auto got = collect(cache);
  if (!got) return std::unexpected(std::move(got.error()));
  CollectReport report;
  report.messages = std::move(got->messages);
  report.events = std::move(got->events);
  return report;
}

TokenSnapshot Adapter::token_snapshot() const {
  return TokenSnapshot{TokenSnapshot::Unreadable{{{store_root(), std::string(TOKEN_SNAPSHOT_UNAVAILABLE)}}}};
}

TokenSnapshot Adapter::intake_token_snapshot() const { return token_snapshot(); }

}  // namespace quorl
