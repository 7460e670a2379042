#pragma once
// Event rows: the run's flat list of events turned into one `event_sessions`
// row per (agent, session).
//
// Payload: the session's events as JSON Lines, one compact object per event
// followed by "\n", keys in this order (optional ones only when present):
//   "ts"                integer (signed ms)
//   "kind", "name"      strings
//   "input", "output"   strings, when not empty
//   "input_chars", "output_chars", "output_bytes"   unsigned integers
//   "input_truncated", "output_truncated"            true, when the count is above 800
//   "ok"                true or false, when known
//   "call_id", "child"  strings, when not empty (child = child_session)
// Strings use the compact JSON escapes (quote, backslash, \b \f \n \r \t,
// \u00xx for other controls, everything else as raw UTF-8). Events are ordered
// by ts, kind, call_id, name, input, output, child_session, ok (unset, false,
// true), input_chars, output_chars, output_bytes, so a session's row depends
// only on its set of events: an unchanged session always yields the same
// payload, hash, digest and statistics, which lets a publication skip it.
//
// hash = FNV-1a 64 of the payload, digest = its MD5; no prefix, no separator.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/event_stats.h"
#include "digest.h"
#include "model.h"

namespace quorl {

// A payload flags a text as truncated when its recorded count exceeds this.
inline constexpr uint64_t EVENT_TEXT_PREVIEW_CHARS = 800;
// Rows are built this many at a time on the pool, then consumed in order:
// memory holds at most this many payloads whatever the number of sessions.
inline constexpr size_t EVENT_ROW_CHUNK = 16;

// The events of one (agent, session), in the caller's order.
struct SessionGroup {
  std::string_view agent;
  std::string_view session;
  std::vector<const Event*> events;
};

// Groups in ascending byte order of agent, then session; the views point
// into `events`, which must outlive the groups.
std::vector<SessionGroup> group_session_events(std::span<const Event> events);

struct EventRow {
  std::string name;  // event_fname(agent, session)
  std::string agent;
  std::string session;  // never empty
  std::string payload;
  uint64_t hash = 0;  // stored as the signed integer with the same bits
  Md5Digest digest{};
  uint64_t n_events = 0;  // lines of payload
  EventFileStats stats;

  std::string_view digest_bytes() const {
    return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
};

// Nothing for a group with an empty session id (such events get no row and
// count nowhere). Rendering cannot fail: the writer only appends.
std::optional<EventRow> build_event_row(const SessionGroup& group);

// The rows of `groups` (at most EVENT_ROW_CHUNK), built in parallel on the
// pool, in group order.
std::vector<std::optional<EventRow>> build_event_rows(std::span<const SessionGroup> groups);

// Whether `payload` has FNV-1a hash `hash` (as 64-bit patterns) and MD5 `digest`.
bool verify_event_payload(uint64_t hash, std::string_view digest, std::string_view payload);

}  // namespace quorl
