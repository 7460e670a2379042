/*
 * Reads the rows of the requested agents from the SQLite event store and hands them one by one to
 * a callback. The entry function normalises the agent names, opens the store, and wraps the scan
 * in a transaction that it ends on success and failure alike. Inside, the store is sealed and its
 * proofs are checked, the rows are streamed, and then seal and proofs are checked again. The
 * callback has therefore already seen rows when a late check fails, so its caller must discard
 * what it gathered whenever an error comes back.
 */
#include "fallback_scan/scan_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "cache/event_generation.h"
#include "cache/event_sql.h"
#include "cache/event_store_open.h"
#include "cache/event_verify.h"
#include "fallback_scan/context.h"
#include "sqlite.h"

namespace quorl::fallback_scan {

namespace {

constexpr std::chrono::nanoseconds SCAN_BUSY_TIMEOUT = std::chrono::milliseconds(25);
constexpr size_t MAX_AGENT_NAME_BYTES = 64;
// The order here fixes the column numbers 0 to 4 used when a row is read, so both must change
// together.
constexpr std::string_view ROW_COLUMNS = "name,agent,session,n_events,payload";

constexpr std::string_view UNSAFE_AGENTS = "event scan requires one or more safe agent names";
constexpr std::string_view STORE_MISSING = "event store is missing";
// This text is searched for in the open error, not produced here. If the wording of that error
// changes, such a store is reported as an integrity error instead of unsupported.
constexpr std::string_view UNSUPPORTED_VERSION = "unsupported event store version";
constexpr std::string_view MOVED_BEFORE = "event generation moved before the scan";
constexpr std::string_view MOVED_DURING = "event generation moved during the scan";
constexpr std::string_view PROOFS_MOVED = "event proof family moved during the scan";

std::unexpected<EventScanFailure> failure(ScanState state, std::string message) {
  return std::unexpected(EventScanFailure{state, std::move(message)});
}

// The engine's error values keep SQLite's message but not its code; SQLite
// words every busy and locked failure with the text of its primary code.
bool names_busy_or_locked(const Error& e) {
  const std::string_view busy = sqlite3_errstr(SQLITE_BUSY);
  const std::string_view locked = sqlite3_errstr(SQLITE_LOCKED);
  return std::any_of(e.chain().begin(), e.chain().end(), [&](const std::string& m) {
    std::string_view v = m;
    return v.starts_with(busy) || v.starts_with(locked);
  });
}

EventScanFailure classify_open_failure(const Error& e) {
  std::string message = e.to_string();
  // A lock held past the timeout points to a writer at work, so it is reported as a move. What is
  // neither a lock nor a version problem falls through to integrity_error.
  if (names_busy_or_locked(e)) return {ScanState::generation_moved, std::move(message)};
  if (message.find(UNSUPPORTED_VERSION) != std::string::npos) return {ScanState::unsupported, std::move(message)};
  return {ScanState::integrity_error, std::move(message)};
}

// Steps 5 to 12 of a session, inside the read transaction.
std::expected<EventScanSummary, EventScanFailure> scan_in_transaction(const std::filesystem::path& events_dir,
                                                                      const SqliteConnection& conn,
                                                                      std::string_view pinned,
                                                                      const std::vector<std::string>& agents,
                                                                      const EventRowSink& on_row) {
  // This seal is the reference for the whole scan: the proofs are checked against it now, and the
  // closing seal is compared with it after the last row.
  auto first = seal_event_generation(events_dir, conn);
  if (!first) return failure(ScanState::generation_moved, first.error().to_string());
  if (first->generation_value != pinned) return failure(ScanState::generation_moved, std::string(MOVED_BEFORE));
  for (const std::string& agent : agents) {
    if (!event_proof_is_current(events_dir, agent, *first, conn)) {
      // A publication withdraws the proofs before it writes and restores them
      // after: when the store's files moved meanwhile, that is a move, not a
      // store without trusted proofs.
      auto again = seal_event_generation(events_dir, conn);
      if (!again || !event_store_seal_eq(*first, *again)) {
        return failure(ScanState::generation_moved, std::string(MOVED_DURING));
      }
      return failure(ScanState::unsupported, std::string(PROOFS_NOT_CURRENT));
    }
  }

  // The list is sorted because it is compared with agents position by position; agents arrives
  // sorted and without duplicates from the entry function.
  auto distinct = conn.prepare("SELECT DISTINCT agent FROM event_sessions ORDER BY agent");
  if (!distinct) return failure(ScanState::integrity_error, distinct.error().message);
  auto store_agents = collect_name_rows(*distinct);
  if (!store_agents) return failure(ScanState::integrity_error, store_agents.error().to_string());
  // When the request names exactly the stored agents, the filter can be left out. With "a", "b"
  // and "c" stored and "a" and "b" requested, the sizes differ and the query keeps its WHERE
  // clause.
  const bool all_agents = store_agents->size() == agents.size() && !agent_lists_differ(*store_agents, agents);

  auto rows = conn.prepare(select_event_rows_sql(all_agents, agents.size()));
  if (!rows) return failure(ScanState::integrity_error, rows.error().message);
  if (!all_agents) {
    for (size_t i = 0; i < agents.size(); ++i) {
      // SQLite numbers parameters from 1, so agents[0] goes to ?1. The statement was built with
      // agents.size() placeholders, so each one receives a value.
      if (auto st = rows->bind_text(int(i + 1), agents[i]); !st) {
        return failure(ScanState::integrity_error, st.error().message);
      }
    }
  }

  EventScanSummary summary;
  for (;;) {
    auto more = rows->step();
    if (!more) return failure(ScanState::integrity_error, more.error().message);
    if (!*more) break;
    EventScanRow row;
    auto name = column_text_strict(*rows, 0);
    if (!name) return failure(ScanState::integrity_error, name.error().to_string());
    auto agent = column_text_strict(*rows, 1);
    if (!agent) return failure(ScanState::integrity_error, agent.error().to_string());
    auto session = column_text_strict(*rows, 2);
    if (!session) return failure(ScanState::integrity_error, session.error().to_string());
    auto n_events = column_i64_strict(*rows, 3);
    if (!n_events) return failure(ScanState::integrity_error, n_events.error().to_string());
    auto payload = column_blob_strict(*rows, 4);
    if (!payload) return failure(ScanState::integrity_error, payload.error().to_string());
    // The check must precede the cast to unsigned, where -1 would turn into 18446744073709551615
    // and swamp the totals.
    if (*n_events < 0) {
      return failure(ScanState::integrity_error, "event row " + std::string(*name) + " has a negative event count");
    }
    row.name = *name;
    row.agent = *agent;
    row.session = *session;
    row.n_events = uint64_t(*n_events);
    row.payload = *payload;
    // The views in row point at the statement's current row, so the callback has to finish with
    // them before the next step.
    on_row(row);
    // Totals stick at the maximum instead of wrapping, so an overflow cannot come out as a small,
    // plausible count.
    saturating_add(summary.rows, 1);
    saturating_add(summary.events, row.n_events);
    saturating_add(summary.bytes, row.payload.size());
  }

  // The second seal is taken while the transaction is still open, so it describes the same
  // snapshot the rows came from together with the directory as it is now.
  auto second = seal_event_generation(events_dir, conn);
  if (!second) return failure(ScanState::generation_moved, second.error().to_string());
  // The generation value is the digest of every agent's stored state, so equal
  // values are equal per-agent states.
  if (second->generation_value != first->generation_value || second->generation_value != pinned) {
    return failure(ScanState::generation_moved, std::string(MOVED_DURING));
  }
  // The proofs can be withdrawn while the generation value stays the same, so they are checked
  // separately. They were current before the first row, which makes a failure here a move and not
  // unsupported.
  if (!all_event_proofs_current(agents, events_dir, *second, conn)) {
    return failure(ScanState::generation_moved, std::string(PROOFS_MOVED));
  }
  summary.generation = first->generation_value;
  return summary;
}

}  // namespace

// The ranges are spelled out so that the result does not depend on the locale. Bytes above 0x7F
// fall outside all of them, so a name with non-ASCII letters is refused.
bool is_safe_agent_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_AGENT_NAME_BYTES) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// The comparison is by position, so {"a","b"} and {"b","a"} differ. With both end iterators given,
// lists of unequal length count as different too and neither is read past its end.
bool agent_lists_differ(std::span<const std::string> a, std::span<const std::string> b) {
  return !std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Only the number of agents enters the text, never a name. Three agents out of more give "WHERE
// +agent IN (?1,?2,?3) ORDER BY name". Without all_agents the count must be at least 1, or the
// list would be empty.
std::string select_event_rows_sql(bool all_agents, size_t agent_count) {
  std::string sql = "SELECT ";
  sql += ROW_COLUMNS;
  sql += " FROM event_sessions ";
  if (!all_agents) {
    sql += agent_count > 1 ? "WHERE +agent IN (" : "WHERE agent IN (";
    for (size_t i = 1; i <= agent_count; ++i) {
      if (i > 1) sql += ',';
      sql += '?';
      sql += std::to_string(i);
    }
    sql += ") ";
  }
  sql += "ORDER BY name";
  return sql;
}

std::expected<EventScanSummary, EventScanFailure> open_event_scan_session(const std::filesystem::path& events_dir,
                                                                          std::string_view pinned_generation,
                                                                          std::span<const std::string> agent_names,
                                                                          const EventRowSink& on_row) {
  std::vector<std::string> agents(agent_names.begin(), agent_names.end());
  // Sorting first brings duplicates together for unique: {"b","a","b"} becomes {"a","b"}. A
  // duplicate left in would spoil the size comparison with the stored agents.
  std::sort(agents.begin(), agents.end());
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
  if (agents.empty() || !std::all_of(agents.begin(), agents.end(), is_safe_agent_name)) {
    return failure(ScanState::unsupported, std::string(UNSAFE_AGENTS));
  }

  auto opened = open_event_store_readonly(events_dir, SCAN_BUSY_TIMEOUT);
  if (!opened) return std::unexpected(classify_open_failure(opened.error()));
  // An open that succeeds without a connection means there is no store, which is unsupported and
  // not an integrity error.
  if (!*opened) return failure(ScanState::unsupported, std::string(STORE_MISSING));
  SqliteConnection& conn = **opened;

  (void)conn.execute("PRAGMA mmap_size=1073741824");
  // A deferred transaction takes no snapshot yet; SQLite starts it at the first read, and all
  // later reads in the transaction see that same state.
  if (auto st = conn.execute("BEGIN DEFERRED"); !st) return failure(ScanState::integrity_error, st.error().message);

  // The result is held back so that rollback and close run on both outcomes. The statements are
  // locals of the called function and are gone by then.
  auto result = scan_in_transaction(events_dir, conn, pinned_generation, agents, on_row);
  auto rollback = conn.execute("ROLLBACK");
  conn.close();
  // A failed rollback replaces only a success. An earlier failure is the more useful cause and is
  // returned unchanged.
  if (result && !rollback) return failure(ScanState::integrity_error, rollback.error().message);
  return result;
}

}  // namespace quorl::fallback_scan
