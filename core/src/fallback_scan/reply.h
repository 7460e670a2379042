#pragma once
// The fallback event scan's reply: one compact JSON object on one line.
//
// Members, in written order:
//   protocol           always 2
//   state              "ok" | "unsupported" | "generation_moved" | "integrity_error"
//   ingest_generation  string
//   event_generation   string
//   scanned            {sessions, events, bytes, candidate_sessions,
//                       candidate_events, candidate_bytes, refined_matches,
//                       conservative_matches}, all u64
//   matches            {tools, phrase_tools, all_terms_tools,
//                       all_terms_additions, matched_sessions,
//                       eligible_sessions} u64, then {matched_owner_bitmap,
//                       phrase_owner_bitmap, owner_order_sha256} strings
//   candidates         [{agent, session, ordinal, event_ordinal, ts, matched,
//                       occurrences, upper_score, lower_score, refined_score}]
//   best_omitted       EnvelopeCursor or null
//   next_after         EnvelopeCursor or null
//   envelope_complete  bool
//   detail             string; the member is left out when there is none
// Cursors are written {matched, upper_score, ts, session, ordinal}, the form
// requests read back. Floats are the shortest text that reads back to the
// same value; NaN and infinities are null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fallback_scan/request.h"

namespace quorl::fallback_scan {

enum class ScanState : uint8_t { ok, unsupported, generation_moved, integrity_error };
std::string_view scan_state_text(ScanState s);

struct ScanTotals {
  uint64_t sessions = 0;
  uint64_t events = 0;
  uint64_t bytes = 0;
  uint64_t candidate_sessions = 0;
  uint64_t candidate_events = 0;
  uint64_t candidate_bytes = 0;
  uint64_t refined_matches = 0;
  uint64_t conservative_matches = 0;
};

struct ScanMatchTotals {
  uint64_t tools = 0;
  uint64_t phrase_tools = 0;
  uint64_t all_terms_tools = 0;
  uint64_t all_terms_additions = 0;
  uint64_t matched_sessions = 0;
  uint64_t eligible_sessions = 0;
  std::string matched_owner_bitmap;
  std::string phrase_owner_bitmap;
  std::string owner_order_sha256;
};

struct ScanCandidate {
  std::string agent;
  std::string session;
  uint64_t ordinal = 0;
  uint64_t event_ordinal = 0;
  int64_t ts = 0;
  MatchKind matched = MatchKind::phrase;
  uint64_t occurrences = 0;
  double upper_score = 0;
  double lower_score = 0;
  bool refined_score = false;
};

struct ScanOutcome {
  ScanState state = ScanState::ok;
  std::string ingest_generation;
  std::string event_generation;
  ScanTotals scanned;
  ScanMatchTotals matches;
  std::vector<ScanCandidate> candidates;
  std::optional<EnvelopeCursor> best_omitted;
  std::optional<EnvelopeCursor> next_after;
  bool envelope_complete = false;
  std::optional<std::string> detail;
};

// The outcome of a request refused before the scan: the pinned generations
// echoed, everything else zero, empty or null, and `detail` saying why.
ScanOutcome unsupported_outcome(const ScanRequest& request, std::string_view detail);

// Appends the reply line, line feed included.
void append_scan_reply(std::string& out, const ScanOutcome& outcome);

// Writes the reply line to standard output under its lock; a failed write
// leaves what was written and is returned.
Status write_scan_reply(const ScanOutcome& outcome);

}  // namespace quorl::fallback_scan
