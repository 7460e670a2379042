/*
 * Turns a scan outcome into its JSON reply line. append_scan_reply drives one writer over the
 * caller's string and emits the members in a fixed order, handing cursors and candidates to the
 * two local helpers, which write at the writer's current position. write_scan_reply builds the
 * whole line in memory before passing it to standard output in one call. A refused request takes
 * the same path, with unsupported_outcome supplying the outcome.
 */
#include "fallback_scan/reply.h"

#include <array>

#include "console.h"
#include "json/writer.h"
#include "protocol_field.h"

namespace quorl::fallback_scan {

namespace {

// Indexed by the numeric value of ScanState, so the texts must stay in enumerator order; a new
// state needs its text here and a larger array, or scan_state_text reads past the end.
constexpr std::array<std::string_view, 4> STATE_TEXTS{"ok", "unsupported", "generation_moved", "integrity_error"};

// Writes a value only, so the caller must have written the key first. An absent cursor becomes
// null and its member stays in the reply.
void write_cursor(json::Writer& w, const std::optional<EnvelopeCursor>& c) {
  if (!c) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("matched").string(match_kind_text(c->matched));
  w.key("upper_score").f64(c->upper_score);
  w.key("ts").i64(c->ts);
  w.key("session").string(c->session);
  w.key("ordinal").u64(c->ordinal);
  w.end_object();
}

void write_candidate(json::Writer& w, const ScanCandidate& c) {
  w.begin_object();
  w.key("agent").string(c.agent);
  w.key("session").string(c.session);
  w.key("ordinal").u64(c.ordinal);
  w.key("event_ordinal").u64(c.event_ordinal);
  w.key("ts").i64(c.ts);
  w.key("matched").string(match_kind_text(c.matched));
  w.key("occurrences").u64(c.occurrences);
  w.key("upper_score").f64(c.upper_score);
  w.key("lower_score").f64(c.lower_score);
  w.key("refined_score").boolean(c.refined_score);
  w.end_object();
}

}  // namespace

std::string_view scan_state_text(ScanState s) { return STATE_TEXTS[size_t(s)]; }

// The scan never ran, so the generations come from the request itself. envelope_complete keeps its
// default of false, and both cursors stay empty and are written as null.
ScanOutcome unsupported_outcome(const ScanRequest& request, std::string_view detail) {
  ScanOutcome o;
  o.state = ScanState::unsupported;
  o.ingest_generation = request.expected_ingest_generation;
  o.event_generation = request.expected_event_generation;
  o.detail = std::string(detail);
  return o;
}

void append_scan_reply(std::string& out, const ScanOutcome& o) {
  json::Writer w(out);
  w.begin_object();
  write_protocol_field(w, SCAN_PROTOCOL);
  w.key("state").string(scan_state_text(o.state));
  w.key("ingest_generation").string(o.ingest_generation);
  w.key("event_generation").string(o.event_generation);

  const ScanTotals& s = o.scanned;
  w.key("scanned").begin_object();
  w.key("sessions").u64(s.sessions);
  w.key("events").u64(s.events);
  w.key("bytes").u64(s.bytes);
  w.key("candidate_sessions").u64(s.candidate_sessions);
  w.key("candidate_events").u64(s.candidate_events);
  w.key("candidate_bytes").u64(s.candidate_bytes);
  w.key("refined_matches").u64(s.refined_matches);
  w.key("conservative_matches").u64(s.conservative_matches);
  w.end_object();

  const ScanMatchTotals& m = o.matches;
  w.key("matches").begin_object();
  w.key("tools").u64(m.tools);
  w.key("phrase_tools").u64(m.phrase_tools);
  w.key("all_terms_tools").u64(m.all_terms_tools);
  w.key("all_terms_additions").u64(m.all_terms_additions);
  w.key("matched_sessions").u64(m.matched_sessions);
  w.key("eligible_sessions").u64(m.eligible_sessions);
  w.key("matched_owner_bitmap").string(m.matched_owner_bitmap);
  w.key("phrase_owner_bitmap").string(m.phrase_owner_bitmap);
  w.key("owner_order_sha256").string(m.owner_order_sha256);
  w.end_object();

  w.key("candidates").begin_array();
  for (const ScanCandidate& c : o.candidates) write_candidate(w, c);
  w.end_array();
  w.key("best_omitted");
  write_cursor(w, o.best_omitted);
  w.key("next_after");
  write_cursor(w, o.next_after);
  w.key("envelope_complete").boolean(o.envelope_complete);
  // Unlike the cursors, a missing detail drops the whole member instead of writing null.
  if (o.detail) w.key("detail").string(*o.detail);
  w.end_object();
  // Goes straight to the string, so it must follow end_object to land after the closing brace.
  out.push_back('\n');
}

Status write_scan_reply(const ScanOutcome& outcome) {
  std::string line;
  append_scan_reply(line, outcome);
  return write_stdout(line);
}

}  // namespace quorl::fallback_scan
