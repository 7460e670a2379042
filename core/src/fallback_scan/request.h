#pragma once
// The fallback event scan's request document, as the front end writes it.
//
// Every record may be a JSON object (members in any order; a member that names
// no field is skipped with its value; a field given twice is refused) or a
// JSON array of its fields in declaration order (trailing fields that have a
// default may be left out). Fields marked "null = absent" accept null; every
// other field refuses it, also those with a default. Integers must be integer
// literals within their type; floats accept any number. An enumeration is one
// of its texts, or an object whose only member is named by a text and holds
// null.
//
// ScanRequest, in declaration (and array) order:
//   protocol                    u32, required
//   expected_ingest_generation  string, required
//   expected_event_generation   string, required
//   query                       string, required
//   boundary_context            "cold_prior", required
//   now_ms                      f64, required
//   limit                       u64, required
//   candidate_limit             u64, default 4096
//   after                       EnvelopeCursor, null = absent
//   eligible_sessions           [SessionOwner], default empty
//   eligibility                 "explicit" | "published_sessions", default "explicit"
//   owner_filter                PublishedOwnerFilter, default all empty
//   caller_event_window         CallerEventWindow, null = absent
//   since_ms                    i64, null = absent
//   until_ms                    i64, null = absent
//   score_contract              ScoreContract, required
// EnvelopeCursor: matched ("phrase" | "all_terms"), upper_score f64, ts i64,
//   session string, ordinal u64; all required. Replies write it back in the
//   same form, so a reply's cursor is a valid `after`.
// SessionOwner: agent, session (required), project (default empty).
// PublishedOwnerFilter: agent_contains, project_contains, chat_prefix
//   (strings), excluded_sessions ([string]); all default empty.
// CallerEventWindow: session string, boundary i64 (required), marks
//   [EventTurnMark] (default empty). EventTurnMark: ts i64, turn i64.
// ScoreContract: half_life_days, who_tool, source_tool, meta_min,
//   boundary_min; all required f64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace quorl::fallback_scan {

enum class BoundaryContext : uint8_t { cold_prior };
// `explicit_owners` is the text "explicit" (a C++ keyword).
enum class ScanEligibility : uint8_t { explicit_owners, published_sessions };
enum class MatchKind : uint8_t { phrase, all_terms };

// The enumerations' texts, as requests and replies write them.
std::string_view boundary_context_text(BoundaryContext c);
std::string_view scan_eligibility_text(ScanEligibility e);
std::string_view match_kind_text(MatchKind m);

struct EnvelopeCursor {
  MatchKind matched = MatchKind::phrase;
  double upper_score = 0;
  int64_t ts = 0;
  std::string session;
  uint64_t ordinal = 0;
  bool operator==(const EnvelopeCursor&) const = default;
};

struct SessionOwner {
  std::string agent;
  std::string session;
  std::string project;
  bool operator==(const SessionOwner&) const = default;
};

struct PublishedOwnerFilter {
  std::string agent_contains;
  std::string project_contains;
  std::string chat_prefix;
  std::vector<std::string> excluded_sessions;
  bool operator==(const PublishedOwnerFilter&) const = default;
};

struct EventTurnMark {
  int64_t ts = 0;
  int64_t turn = 0;
  bool operator==(const EventTurnMark&) const = default;
};

struct CallerEventWindow {
  std::string session;
  int64_t boundary = 0;
  std::vector<EventTurnMark> marks;
  bool operator==(const CallerEventWindow&) const = default;
};

struct ScoreContract {
  double half_life_days = 0;
  double who_tool = 0;
  double source_tool = 0;
  double meta_min = 0;
  double boundary_min = 0;
  bool operator==(const ScoreContract&) const = default;
};

// The one protocol version requests name and replies carry.
inline constexpr uint32_t SCAN_PROTOCOL = 2;
inline constexpr uint64_t DEFAULT_CANDIDATE_LIMIT = 4096;

struct ScanRequest {
  uint32_t protocol = 0;
  std::string expected_ingest_generation;
  std::string expected_event_generation;
  std::string query;
  BoundaryContext boundary_context = BoundaryContext::cold_prior;
  double now_ms = 0;
  uint64_t limit = 0;
  uint64_t candidate_limit = DEFAULT_CANDIDATE_LIMIT;
  std::optional<EnvelopeCursor> after;
  std::vector<SessionOwner> eligible_sessions;
  ScanEligibility eligibility = ScanEligibility::explicit_owners;
  PublishedOwnerFilter owner_filter;
  std::optional<CallerEventWindow> caller_event_window;
  std::optional<int64_t> since_ms;
  std::optional<int64_t> until_ms;
  ScoreContract score_contract;
};

// Reads one request document (white space around it allowed, nothing else).
// Errors carry the reader's message and place; missing required fields are
// reported in declaration order.
json::ParseResult<ScanRequest> read_scan_request(std::string_view bytes);

}  // namespace quorl::fallback_scan
