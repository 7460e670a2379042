/*
 * Reads the agent and tool statistics tables into ordered maps, renders them as one JSON string
 * and writes that string out only if the file on disk differs. Agents come out in byte order and
 * tools in a fixed ranking, so equal statistics give equal bytes, and the comparison before the
 * write depends on that. A failed query returns early, before the file is touched. Two further
 * functions sum the row counts of the agent table and replace the generation file.
 */
#include "cache/event_stats_file.h"

#include <algorithm>
#include <vector>

#include "cache/event_layout.h"
#include "cache/event_sql.h"
#include "fs/regular_files.h"
#include "fs/state_files.h"
#include "json/writer.h"

namespace quorl {

namespace {

constexpr size_t BY_TOOL_LIMIT = 14;

void member(std::string& out, int indent, std::string_view name) {
  out.append(static_cast<size_t>(indent), ' ');
  json::append_string(out, name);
  out += ": ";
}

// The final member of an object must pass `last` as true, because JSON allows no comma before a
// closing brace.
void number_line(std::string& out, int indent, std::string_view name, uint64_t v, bool last) {
  member(out, indent, name);
  json::append_u64(out, v);
  out += last ? "\n" : ",\n";
}

}  // namespace

Result<EventStatsSummary> read_event_stats_summary(const SqliteConnection& conn) {
  EventStatsSummary summary;
  {
    auto stmt = conn.prepare("SELECT agent,calls,fails,known,subagents FROM event_agent_state ORDER BY agent");
    if (!stmt) return sql_fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return sql_fail(row.error());
      if (!*row) break;
      auto agent = column_text_strict(*stmt, 0);
      if (!agent) return fail(std::move(agent).error());
      AgentStatsSummary s;
      // The pointers stand in the order of the SELECT list. Column 0 is the agent, so fields[0],
      // calls, is read from column 1 and fields[3], subagents, from column 4.
      uint64_t* fields[] = {&s.calls, &s.fails, &s.known, &s.subagents};
      for (int i = 0; i < 4; ++i) {
        auto v = column_u64_bits(*stmt, i + 1);
        if (!v) return fail(std::move(v).error());
        *fields[i] = *v;
      }
      summary.insert_or_assign(std::string(*agent), std::move(s));
    }
  }
  // This query has to come second, since its rows are attached to agents already in the map.
  auto stmt = conn.prepare("SELECT agent,name,n,fails FROM event_tool_stats ORDER BY agent,name");
  if (!stmt) return sql_fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    auto agent = column_text_strict(*stmt, 0);
    if (!agent) return fail(std::move(agent).error());
    auto name = column_text_strict(*stmt, 1);
    if (!name) return fail(std::move(name).error());
    auto n = column_u64_bits(*stmt, 2);
    if (!n) return fail(std::move(n).error());
    auto fails = column_u64_bits(*stmt, 3);
    if (!fails) return fail(std::move(fails).error());
    auto it = summary.find(*agent);
    if (it == summary.end()) continue;
    it->second.tools.insert_or_assign(std::string(*name), ToolCounts{*n, *fails});
  }
  return summary;
}

std::string encode_event_stats_summary(const EventStatsSummary& summary) {
  uint64_t total = 0, fails = 0, subagents = 0;
  ToolCountMap tools;
  for (const auto& [agent, s] : summary) {
    total += s.calls;
    fails += s.fails;
    subagents += s.subagents;
    for (const auto& [name, counts] : s.tools) {
      // Indexing starts a new tool at zero, so a tool with n 3 under one agent and 5 under another
      // ends at 8.
      ToolCounts& t = tools[name];
      t.n += counts.n;
      t.fails += counts.fails;
    }
  }
  // The views point at the keys of `tools`, so that map must stay alive and unchanged until the
  // output is built.
  std::vector<std::pair<std::string_view, ToolCounts>> ranked(tools.begin(), tools.end());
  // The map gives byte order of names; a stable sort by n keeps it for ties.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second.n > b.second.n; });
  // The cut follows the sort so that the highest counts survive. The totals come from the agent
  // counters and are not affected by it.
  if (ranked.size() > BY_TOOL_LIMIT) ranked.resize(BY_TOOL_LIMIT);

  std::string out = "{\n";
  number_line(out, 2, "total", total, false);
  number_line(out, 2, "fails", fails, false);
  number_line(out, 2, "subagents", subagents, false);
  member(out, 2, "by_agent");
  if (summary.empty()) {
    out += "{},\n";
  } else {
    out += "{\n";
    size_t i = 0;
    for (const auto& [agent, s] : summary) {
      member(out, 4, agent);
      out += "{\n";
      number_line(out, 6, "calls", s.calls, false);
      number_line(out, 6, "fails", s.fails, false);
      number_line(out, 6, "known", s.known, false);
      number_line(out, 6, "subagents", s.subagents, true);
      // `i` is raised before the comparison: with two agents the first sees 1 == 2 and gets a
      // comma, the second sees 2 == 2 and gets none.
      out += ++i == summary.size() ? "    }\n" : "    },\n";
    }
    out += "  },\n";
  }
  member(out, 2, "by_tool");
  if (ranked.empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    for (size_t i = 0; i < ranked.size(); ++i) {
      out += "    {\n";
      member(out, 6, "name");
      json::append_string(out, ranked[i].first);
      out += ",\n";
      number_line(out, 6, "n", ranked[i].second.n, false);
      number_line(out, 6, "fails", ranked[i].second.fails, true);
      out += i + 1 == ranked.size() ? "    }\n" : "    },\n";
    }
    out += "  ]\n";
  }
  out += "}";
  return out;
}

Status write_event_stats_json(const SqliteConnection& conn, const std::filesystem::path& path) {
  auto summary = read_event_stats_summary(conn);
  if (!summary) return fail(std::move(summary).error());
  const std::string bytes = encode_event_stats_summary(*summary);
  // Any failure to read the current file just means it is written.
  if (auto same = file_holds_bytes(path, bytes); same && *same) return {};
  return write_file_atomically(path, bytes);
}

Result<uint64_t> count_event_rows(const SqliteConnection& conn) {
  // A sum over an empty table is NULL, which coalesce turns into 0, so a store with no agents
  // counts as 0 rows.
  auto stmt = conn.prepare("SELECT coalesce(sum(row_count),0) FROM event_agent_state");
  if (!stmt) return sql_fail(stmt.error());
  auto row = stmt->step();
  if (!row) return sql_fail(row.error());
  if (!*row) return fail(no_rows_error());
  auto v = column_i64_strict(*stmt, 0);
  if (!v) return fail(std::move(v).error());
  return *v < 0 ? 0 : static_cast<uint64_t>(*v);
}

Status write_generation_file(const DirHandle& events_dir, std::string_view bytes) {
  return write_file_atomically_in(events_dir, EVENT_GENERATION_FILE, bytes);
}

}  // namespace quorl
