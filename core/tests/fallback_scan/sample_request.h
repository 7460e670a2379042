#pragma once
// A request that passes every check, for tests to start from.

#include "fallback_scan/request.h"

namespace quorl::fallback_scan {

inline ScanRequest sample_request() {
  ScanRequest r;
  r.protocol = 2;
  r.expected_ingest_generation = "ig";
  r.expected_event_generation = "eg";
  r.query = "network timeout";
  r.now_ms = 1700000000000.5;
  r.limit = 20;
  r.score_contract = {14, 0.4, 0.55, 0.45, 0.12};
  return r;
}

}  // namespace quorl::fallback_scan
