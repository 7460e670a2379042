/*
 * Reads a request document into a ScanRequest in one pass over the parsed JSON. Each record type
 * pairs a field table with a reader, and json::read_record hands the reader's callback a field's
 * index in that table along with its value. The callback decodes the value into the matching
 * member, going through the nested readers for cursors, owners, filters, windows and the score
 * contract. The first error is passed up unchanged and ends the read.
 */
#include "fallback_scan/request.h"

#include <array>

namespace quorl::fallback_scan {

namespace {

using json::FieldSpec;
using json::ParseStatus;
using json::Presence;
using json::View;

// These three tables serve both directions: read_enum casts a text's position to the enumerator,
// and the *_text functions index by enumerator. Their order must therefore match the enum
// declarations.
constexpr std::array<std::string_view, 1> BOUNDARY_CONTEXT_TEXTS{"cold_prior"};
constexpr std::array<std::string_view, 2> ELIGIBILITY_TEXTS{"explicit", "published_sessions"};
constexpr std::array<std::string_view, 2> MATCH_KIND_TEXTS{"phrase", "all_terms"};

// A field's position here is both its place in the array form and the index switched on in
// read_scan_request, so moving a row means moving its case and changes what array requests mean.
// Because the last field is required, an array request cannot leave out the defaulted ones before
// it and must carry all 16 elements.
constexpr std::array<FieldSpec, 16> REQUEST_FIELDS{{
    {"protocol", Presence::required},
    {"expected_ingest_generation", Presence::required},
    {"expected_event_generation", Presence::required},
    {"query", Presence::required},
    {"boundary_context", Presence::required},
    {"now_ms", Presence::required},
    {"limit", Presence::required},
    {"candidate_limit", Presence::defaulted},
    {"after", Presence::defaulted},
    {"eligible_sessions", Presence::defaulted},
    {"eligibility", Presence::defaulted},
    {"owner_filter", Presence::defaulted},
    {"caller_event_window", Presence::defaulted},
    {"since_ms", Presence::defaulted},
    {"until_ms", Presence::defaulted},
    {"score_contract", Presence::required},
}};
constexpr json::RecordShape REQUEST_SHAPE{"ScanRequest", REQUEST_FIELDS};

constexpr std::array<FieldSpec, 5> CURSOR_FIELDS{{
    {"matched", Presence::required},
    {"upper_score", Presence::required},
    {"ts", Presence::required},
    {"session", Presence::required},
    {"ordinal", Presence::required},
}};
constexpr json::RecordShape CURSOR_SHAPE{"EnvelopeCursor", CURSOR_FIELDS};

constexpr std::array<FieldSpec, 3> OWNER_FIELDS{{
    {"agent", Presence::required},
    {"session", Presence::required},
    {"project", Presence::defaulted},
}};
// With project last and defaulted, a two-element array of agent and session is a complete owner.
constexpr json::RecordShape OWNER_SHAPE{"SessionOwner", OWNER_FIELDS};

constexpr std::array<FieldSpec, 4> FILTER_FIELDS{{
    {"agent_contains", Presence::defaulted},
    {"project_contains", Presence::defaulted},
    {"chat_prefix", Presence::defaulted},
    {"excluded_sessions", Presence::defaulted},
}};
constexpr json::RecordShape FILTER_SHAPE{"PublishedOwnerFilter", FILTER_FIELDS};

constexpr std::array<FieldSpec, 3> WINDOW_FIELDS{{
    {"session", Presence::required},
    {"boundary", Presence::required},
    {"marks", Presence::defaulted},
}};
constexpr json::RecordShape WINDOW_SHAPE{"CallerEventWindow", WINDOW_FIELDS};

constexpr std::array<FieldSpec, 2> MARK_FIELDS{{
    {"ts", Presence::required},
    {"turn", Presence::required},
}};
constexpr json::RecordShape MARK_SHAPE{"EventTurnMark", MARK_FIELDS};

constexpr std::array<FieldSpec, 5> CONTRACT_FIELDS{{
    {"half_life_days", Presence::required},
    {"who_tool", Presence::required},
    {"source_tool", Presence::required},
    {"meta_min", Presence::required},
    {"boundary_min", Presence::required},
}};
constexpr json::RecordShape CONTRACT_SHAPE{"ScoreContract", CONTRACT_FIELDS};

template <class E, size_t N>
ParseStatus read_enum(View v, std::string_view name, const std::array<std::string_view, N>& texts, E& out) {
  // The result is a position in `texts`: "all_terms" is found at 1 in MATCH_KIND_TEXTS, which
  // casts to MatchKind::all_terms. On an unknown text `out` keeps its earlier value.
  auto index = json::read_unit_variant(v, name, texts);
  if (!index) return std::unexpected(index.error());
  out = E(*index);
  return {};
}

// Elements of an array, each read by `read_one`.
template <class T, class F>
ParseStatus read_list(View v, std::vector<T>& out, F&& read_one) {
  // Null is not an array and fails here, so a list field may be left out but not sent as null.
  if (!v.is_array()) return std::unexpected(v.invalid_type("a sequence"));
  out.clear();
  out.reserve(v.size());
  for (View e : v.elements()) {
    // Each element is default-constructed in place and then filled, so fields the document omits
    // keep their struct defaults. After a failure the half-read element remains in `out`; callers
    // return the error and do not use the list.
    if (auto st = read_one(e, out.emplace_back()); !st) return st;
  }
  return {};
}

ParseStatus read_cursor(View v, EnvelopeCursor& out) {
  return json::read_record(v, CURSOR_SHAPE, [&](size_t i, View f) -> ParseStatus {
    switch (i) {
      case 0: return read_enum(f, "MatchKind", MATCH_KIND_TEXTS, out.matched);
      // Must come back as the very double the reply carried, since candidate order compares scores
      // by their bits and a changed score would shift where the next page starts.
      case 1: return json::decode(f, out.upper_score);
      case 2: return json::decode(f, out.ts);
      case 3: return json::decode(f, out.session);
      default: return json::decode(f, out.ordinal);
    }
  });
}

ParseStatus read_owner(View v, SessionOwner& out) {
  // The callback's index selects the pointer, so this list must follow the order of OWNER_FIELDS.
  std::string* fields[] = {&out.agent, &out.session, &out.project};
  return json::read_record(v, OWNER_SHAPE, [&](size_t i, View f) { return json::decode(f, *fields[i]); });
}

// With every field defaulted, an empty object is a valid filter and leaves all its members empty.
ParseStatus read_filter(View v, PublishedOwnerFilter& out) {
  return json::read_record(v, FILTER_SHAPE, [&](size_t i, View f) -> ParseStatus {
    switch (i) {
      case 0: return json::decode(f, out.agent_contains);
      case 1: return json::decode(f, out.project_contains);
      case 2: return json::decode(f, out.chat_prefix);
      default: return json::decode(f, out.excluded_sessions);
    }
  });
}

ParseStatus read_mark(View v, EventTurnMark& out) {
  // Both members are int64_t, so the conditional yields a reference to the chosen one and decode
  // writes directly into it.
  return json::read_record(v, MARK_SHAPE,
                           [&](size_t i, View f) { return json::decode(f, i == 0 ? out.ts : out.turn); });
}

ParseStatus read_window(View v, CallerEventWindow& out) {
  return json::read_record(v, WINDOW_SHAPE, [&](size_t i, View f) -> ParseStatus {
    switch (i) {
      case 0: return json::decode(f, out.session);
      case 1: return json::decode(f, out.boundary);
      default: return read_list(f, out.marks, read_mark);
    }
  });
}

ParseStatus read_contract(View v, ScoreContract& out) {
  // Same order as CONTRACT_FIELDS. All five are doubles, so a swapped pair would still compile and
  // would silently exchange two weights.
  double* fields[] = {&out.half_life_days, &out.who_tool, &out.source_tool, &out.meta_min, &out.boundary_min};
  return json::read_record(v, CONTRACT_SHAPE, [&](size_t i, View f) { return json::decode(f, *fields[i]); });
}

// A record field that accepts null as "absent".
template <class T, class F>
ParseStatus read_nullable(View v, std::optional<T>& out, F&& read_one) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // The optional is engaged before the value is read, so a failed read leaves it holding a partial
  // value. read_scan_request then returns only the error and the request is discarded.
  return read_one(v, out.emplace());
}

}  // namespace

std::string_view boundary_context_text(BoundaryContext c) { return BOUNDARY_CONTEXT_TEXTS[size_t(c)]; }
std::string_view scan_eligibility_text(ScanEligibility e) { return ELIGIBILITY_TEXTS[size_t(e)]; }
std::string_view match_kind_text(MatchKind m) { return MATCH_KIND_TEXTS[size_t(m)]; }

json::ParseResult<ScanRequest> read_scan_request(std::string_view bytes) {
  json::Parser parser;
  auto doc = parser.parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  // Starts out with the defaults from the struct's member initialisers, such as candidate_limit
  // 4096; these are what omitted fields end up with.
  ScanRequest r;
  auto st = json::read_record(*doc, REQUEST_SHAPE, [&](size_t i, View f) -> ParseStatus {
    switch (i) {
      // Only the form is checked here: any u32 is accepted, and comparing it with SCAN_PROTOCOL is
      // left to the caller.
      case 0: return json::decode(f, r.protocol);
      case 1: return json::decode(f, r.expected_ingest_generation);
      case 2: return json::decode(f, r.expected_event_generation);
      case 3: return json::decode(f, r.query);
      case 4: return read_enum(f, "BoundaryContext", BOUNDARY_CONTEXT_TEXTS, r.boundary_context);
      case 5: return json::decode(f, r.now_ms);
      case 6: return json::decode(f, r.limit);
      case 7: return json::decode(f, r.candidate_limit);
      case 8: return read_nullable(f, r.after, read_cursor);
      case 9: return read_list(f, r.eligible_sessions, read_owner);
      case 10: return read_enum(f, "ScanEligibility", ELIGIBILITY_TEXTS, r.eligibility);
      case 11: return read_filter(f, r.owner_filter);
      case 12: return read_nullable(f, r.caller_event_window, read_window);
      // The optional timestamps are passed to decode whole, while records that may be null go
      // through read_nullable with their own reader.
      case 13: return json::decode(f, r.since_ms);
      case 14: return json::decode(f, r.until_ms);
      // Stands for index 15, the contract. A field added to the table needs its own case, or its
      // value would be read as a ScoreContract.
      default: return read_contract(f, r.score_contract);
    }
  });
  // Rewrapped because the status and the function's result are different std::expected types.
  if (!st) return std::unexpected(st.error());
  return r;
}

}  // namespace quorl::fallback_scan
