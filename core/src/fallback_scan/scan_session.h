#pragma once
// The fallback scan's one read of the events store: a read-only connection
// that waits at most 25 ms for a lock, one deferred read transaction (always
// rolled back) whose snapshot must carry the pinned generation and every
// requested agent's current proof before the first row and still after the
// last, and the rows of the requested agents streamed in name order.
//
// Agent names reach the row query only as bound parameters, and only after
// each passed the safe-name check (1 to 64 bytes of ASCII letters, digits,
// ".", "-", "_").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "fallback_scan/reply.h"

namespace quorl::fallback_scan {

// One `event_sessions` row as the session hands it over; the views are valid
// during the callback only. `session` is empty for a legacy row.
struct EventScanRow {
  std::string_view name;
  std::string_view agent;
  std::string_view session;
  std::string_view payload;  // JSON Lines, not copied
  uint64_t n_events = 0;
};

// A session that ran to its end: the generation of the store's seal and the
// totals of the rows handed over (saturating).
struct EventScanSummary {
  std::string generation;
  uint64_t rows = 0;
  uint64_t events = 0;
  uint64_t bytes = 0;
};

// Why a session ended early, and the reply state that stands for it.
struct EventScanFailure {
  ScanState state = ScanState::integrity_error;
  std::string message;
};

using EventRowSink = std::function<void(const EventScanRow&)>;

// The "unsupported" failure of a store whose proofs are not current; a
// publication withdraws them while it writes.
inline constexpr std::string_view PROOFS_NOT_CURRENT = "event scan requires current trusted proofs";

std::expected<EventScanSummary, EventScanFailure> open_event_scan_session(const std::filesystem::path& events_dir,
                                                                          std::string_view pinned_generation,
                                                                          std::span<const std::string> agents,
                                                                          const EventRowSink& on_row);

// "SELECT name,agent,session,n_events,payload FROM event_sessions ORDER BY
// name", or with "WHERE agent IN (?1)" for one agent of several, or
// "WHERE +agent IN (?1,...,?N)" for a subset of two or more: through the agent
// index those rows would come in agent order, and SQLite would sort every
// payload in a temporary b-tree to restore name order; the unary plus keeps
// it on the table, which is already in name order.
std::string select_event_rows_sql(bool all_agents, size_t agent_count);

bool is_safe_agent_name(std::string_view name);

// True when two equally long name lists differ at some position.
bool agent_lists_differ(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace quorl::fallback_scan
