#pragma once
// `event_stats.json`: a summary of the store's statistics for readers that do
// not open the database, derived entirely from `event_agent_state` and
// `event_tool_stats`, so it can be regenerated and compared byte for byte.
//
// Layout (binding: readers compare bytes). Two spaces of indent per level, one
// member or element per line, "name": value, no line end after the final brace:
//   {
//     "total": <sum of calls>,
//     "fails": <sum of fails>,
//     "subagents": <sum of subagents>,
//     "by_agent": {                      agents in byte order; {} when none
//       "<agent>": {
//         "calls": N,
//         "fails": N,
//         "known": N,
//         "subagents": N
//       }
//     },
//     "by_tool": [                       at most 14: n descending, then name; [] when none
//       {
//         "name": "<tool>",
//         "n": N,
//         "fails": N
//       }
//     ]
//   }
// Per-tool figures are summed over agents; all sums wrap modulo 2^64.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "cache/event_stats.h"
#include "error.h"
#include "fs/dir_handle.h"
#include "sqlite.h"

namespace quorl {

struct AgentStatsSummary {
  uint64_t calls = 0;
  uint64_t fails = 0;
  uint64_t known = 0;
  uint64_t subagents = 0;
  ToolCountMap tools;

  bool operator==(const AgentStatsSummary&) const = default;
};

// Agent -> its counters and tools, in byte order of the agent.
using EventStatsSummary = std::map<std::string, AgentStatsSummary, std::less<>>;

// Tool rows of an agent without a state row are dropped.
Result<EventStatsSummary> read_event_stats_summary(const SqliteConnection& conn);

std::string encode_event_stats_summary(const EventStatsSummary& summary);

// Rewrites the file at `path` only when its content would change, so an
// unchanged publication leaves its identity alone.
Status write_event_stats_json(const SqliteConnection& conn, const std::filesystem::path& path);

// The store's rows as the statistics count them (a negative sum reads as 0).
Result<uint64_t> count_event_rows(const SqliteConnection& conn);

// Replaces `.generation` of the open events directory atomically, through
// its descriptor; the caller decides whether it must.
Status write_generation_file(const DirHandle& events_dir, std::string_view bytes);

}  // namespace quorl
