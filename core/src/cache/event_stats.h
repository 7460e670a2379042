#pragma once
// Tool-call statistics of the events store at three levels, all inside the
// store database:
//   per session      the `stats` column of each `event_sessions` row (stats JSON below)
//   per agent        one `event_agent_state` row: row count, two inventory roots, four counters
//   per agent, tool  one `event_tool_stats` row: calls and failed calls
// A publication keeps the agent and tool rows in step with every row it writes
// or deletes, by a remove-then-add delta inside its write transaction, or
// rebuilds them from the stored rows. The agent rows feed the generation value,
// `event_stats.json` and the digest each per-agent proof carries.
//
// Stats JSON (the `stats` column, and the bytes the row fingerprint hashes):
// one compact object, no white space, no line end, members in this order:
//   {"agent":"...","calls":N,"fails":N,"known":N,"subagents":N,
//    "tools":{"<name>":{"n":N,"fails":N},...}}          tools in byte order of name
// Strings are escaped the compact JSON way (quote, backslash, controls; all
// else as UTF-8). The encoding of a value is unique, so stored bytes are
// compared and hashed as they are. Reading accepts members in any order,
// skips unknown ones, refuses a repeated one and requires all of them.
//
// Unsigned 64-bit counters and roots are stored in INTEGER columns by their
// bit pattern (2^63 and above as negative numbers) and read back the same way.
// Every writer here runs inside its caller's write transaction and never
// begins, commits or rolls back one.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "sqlite.h"

namespace quorl {

struct ToolCounts {
  uint64_t n = 0;      // "tool" and "control" events with this name
  uint64_t fails = 0;  // of those, ok false

  bool operator==(const ToolCounts&) const = default;
};

// Tool name -> counts, in ascending byte order of the name.
using ToolCountMap = std::map<std::string, ToolCounts, std::less<>>;

// The statistics of one session's events. calls = sum of tools' n, fails =
// sum of tools' fails, fails <= known <= calls.
struct EventFileStats {
  std::string agent;
  uint64_t calls = 0;      // kind exactly "tool" or "control"
  uint64_t fails = 0;      // of those, ok false
  uint64_t known = 0;      // of those, ok present
  uint64_t subagents = 0;  // events of any other kind
  ToolCountMap tools;

  bool operator==(const EventFileStats&) const = default;
};

std::string encode_event_file_stats(const EventFileStats& stats);
// The JSON reader's error (kind invalid data) when the bytes are not stats JSON.
Result<EventFileStats> decode_event_file_stats(std::string_view bytes);

// The statistics file of the older file-based layout (`.stats`): one object
// mapping row names to stats JSON values (a repeated name: the later counts).
Result<std::map<std::string, EventFileStats, std::less<>>> decode_legacy_stats_file(std::string_view bytes);

// `decode_event_file_stats` of a stored row's `stats`, bound to its `agent`
// column: "event row {name} has invalid stats: {cause}", or "event row {name}
// owner mismatch: column={"agent"}, stats={"agent"}" (both quoted and escaped).
Result<EventFileStats> decode_row_stats(std::string_view name, std::string_view agent, std::string_view stats_bytes);

// MD5 over name, 0x00, session, 0x00, hash (8 bytes LE), n_events (8 bytes
// LE), the digest bytes and the stats JSON; the two halves as LE u64.
std::pair<uint64_t, uint64_t> event_row_fingerprint(std::string_view name, std::string_view session, uint64_t hash,
                                                    uint64_t n_events, std::string_view digest,
                                                    std::string_view stats_json);

// MD5 over calls, fails, known, subagents (8 bytes LE each), then per tool in
// name order: name, 0x00, n, fails; the two halves as LE u64.
std::pair<uint64_t, uint64_t> agent_stats_digest(uint64_t calls, uint64_t fails, uint64_t known, uint64_t subagents,
                                                 const ToolCountMap& tools);

// The five numbers a per-agent proof carries.
struct AgentProofDigest {
  uint64_t inventory_count = 0;   // row_count
  uint64_t inventory_hash = 0;    // root_a
  uint64_t inventory_hash_b = 0;  // root_b
  uint64_t stats_hash = 0;
  uint64_t stats_hash_b = 0;

  bool operator==(const AgentProofDigest&) const = default;
};

// From the agent's `event_agent_state` row (zeros when it has none) and its
// `event_tool_stats` rows. Works on read-only connections too.
Result<AgentProofDigest> read_agent_event_stats(const SqliteConnection& conn, std::string_view agent);

// One agent's aggregate: row_count rows, root_a the XOR and root_b the sum
// (mod 2^64) of their fingerprints, the counters and tools summed.
struct AgentEventState {
  uint64_t row_count = 0;
  uint64_t root_a = 0;
  uint64_t root_b = 0;
  uint64_t calls = 0;
  uint64_t fails = 0;
  uint64_t known = 0;
  uint64_t subagents = 0;
  ToolCountMap tools;

  bool operator==(const AgentEventState&) const = default;
};

using AgentStatsMap = std::map<std::string, AgentEventState, std::less<>>;

// Adds one row to the entry of its stats' agent; all sums wrap.
void accumulate_event_row(AgentStatsMap& map, std::string_view name, std::string_view session, uint64_t hash,
                          uint64_t n_events, std::string_view digest, const EventFileStats& stats);

// Reads the rows of `agent` (all rows without one) in name order into `map`,
// each checked with `decode_row_stats`.
Status rescan_event_rows(const SqliteConnection& conn, AgentStatsMap& map, std::optional<std::string_view> agent);

// Replaces the statistics rows of the listed agents (all agents without a
// list) with the map's entries. Plain inserts: an agent of the map that kept
// rows fails with SQLite's constraint error.
Status rebuild_event_stats(const SqliteConnection& conn, const AgentStatsMap& map,
                           std::optional<std::span<const std::string>> agents);

// One row as a statistics delta sees it.
struct EventStatsRow {
  std::string_view name;
  std::string_view session;
  std::string_view digest;
  const EventFileStats* stats;
  uint64_t hash = 0;
  uint64_t n_events = 0;
};

enum class StatsDirection { add, remove };

// Applies row deltas through statements prepared once per connection, for a
// publication that touches many rows. Failures: "event count overflow",
// "event aggregate underflow for {agent}", "event stats underflow", "event
// tool stats underflow", or SQLite's error; rows written before the failure
// stay in the caller's transaction, which the caller then abandons.
class AgentStatsDelta {
 public:
  explicit AgentStatsDelta(const SqliteConnection& conn) : conn_(conn) {}
  Status apply(const EventStatsRow& row, StatsDirection direction);

 private:
  Result<SqliteStatement*> statement(SqliteStatement& slot, const char* sql);
  const SqliteConnection& conn_;
  SqliteStatement read_state_, upsert_state_, delete_state_, read_tool_, upsert_tool_, delete_tool_;
};

Status apply_agent_stats_delta(const SqliteConnection& conn, const EventStatsRow& row, StatsDirection direction);

}  // namespace quorl
