#pragma once
// Test support for the events store: events made in one line, a publication
// with sensible defaults, and direct SQL on a store file.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/event_publish.h"
#include "event_fname.h"
#include "model.h"
#include "sqlite.h"
#include "support/temp_tree.h"

namespace quorl::testing {

inline Event tool_event(AgentName agent, std::string session, int64_t ts, std::string name,
                        std::optional<bool> ok = std::nullopt, std::string input = {}, std::string output = {}) {
  Event e;
  e.agent = agent;
  e.session = std::move(session);
  e.ts = ts;
  e.kind = "tool";
  e.name = std::move(name);
  e.input = std::move(input);
  e.output = std::move(output);
  e.input_chars = e.input.size();
  e.output_chars = e.output.size();
  e.output_bytes = e.output.size();
  e.ok = ok;
  return e;
}

// Two agents' events in three sessions: claude s1 (two tools, one failed),
// claude s2 and codex c1.
inline const std::vector<std::string> CLAUDE_AND_CODEX = {"claude", "codex"};
inline std::vector<Event> sample_events() {
  return {tool_event("claude", "s1", 1, "Bash", true), tool_event("claude", "s1", 2, "Read", false),
          tool_event("claude", "s2", 3, "Bash"), tool_event("codex", "c1", 4, "shell", true)};
}

// A data directory with its `events` directory.
struct EventDirs {
  TempDir tmp;
  std::filesystem::path data = tmp.path();
  std::filesystem::path events = tmp.path() / "events";
};

struct PublishArgs {
  PublishArgs(std::vector<Event> events, std::set<std::string> live, std::vector<std::string> agents,
              bool complete = true, std::set<std::string> prune = {}, const SealedEventProofs* probe = nullptr)
      : events(std::move(events)),
        live(std::move(live)),
        agents(std::move(agents)),
        complete(complete),
        prune(std::move(prune)),
        probe(probe) {}
  std::vector<Event> events;
  std::set<std::string> live;
  std::vector<std::string> agents;
  bool complete = true;
  std::set<std::string> prune;
  const SealedEventProofs* probe = nullptr;
};

inline Result<EventPublishCounts> publish(const std::filesystem::path& events_dir, const PublishArgs& a) {
  EventPublishInput in{.events = a.events,
                       .events_dir = events_dir,
                       .live_names = a.live,
                       .agents = a.agents,
                       .complete = a.complete,
                       .prune_names = a.prune,
                       .probe_seal = a.probe};
  return publish_event_store(in);
}

// The row names of `events` (non-empty sessions), for `live`.
inline std::set<std::string> names_of(const std::vector<Event>& events) {
  std::set<std::string> names;
  for (const Event& e : events)
    if (!e.session.empty()) names.insert(event_fname(e.agent, e.session));
  return names;
}

// A read-write connection straight to a store file, with none of the store's
// own checks: for crafting and inspecting stores.
inline SqliteConnection raw_store(const std::filesystem::path& file) {
  auto conn = SqliteConnection::open(file.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

inline void exec(const SqliteConnection& conn, const std::string& sql) {
  auto st = conn.execute(sql.c_str());
  ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message;
}

// The first column of the first row, as text (integers in decimal); "<none>"
// without a row.
inline std::string query_one(const SqliteConnection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return "<error " + stmt.error().message + ">";
  auto row = stmt->step();
  if (!row) return "<error " + row.error().message + ">";
  if (!*row) return "<none>";
  if (stmt->column_type(0) == SQLITE_INTEGER) return std::to_string(stmt->column_int64(0));
  return std::string(stmt->column_text(0));
}

}  // namespace quorl::testing
