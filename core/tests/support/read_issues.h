// Whether a run's cache may publish past every source it could not read.
#pragma once

#include <algorithm>

#include "ingest_cache/ingest_cache.h"

namespace quorl::testing {

// Every source read issue the cache recorded is covered: the last good rows
// of what went unread were served, or nothing of it was ever published.
inline bool read_issues_covered(const IngestCache& cache) {
  return std::ranges::all_of(cache.source_read_issues(),
                             [&](const SourceReadIssue& issue) { return cache.covered(issue.agent, issue.unread()); });
}

}  // namespace quorl::testing
