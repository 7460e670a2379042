/*
 * Builds the paths of the store's files by joining names to the events directory or to its marker
 * directory, and checks agent names before they become part of a file name. Apart from creating
 * the events directory, nothing here touches the disk.
 */
#include "cache/event_layout.h"

#include <string>

#include "ingest/sqlite_identity.h"

namespace quorl {

namespace fs = std::filesystem;

fs::path event_store_path(const fs::path& events_dir) { return events_dir / EVENT_STORE_FILE; }

fs::path event_store_sidecar_path(const fs::path& events_dir, std::string_view suffix) {
  return sqlite_sidecar(event_store_path(events_dir), suffix);
}

fs::path event_generation_path(const fs::path& events_dir) { return events_dir / EVENT_GENERATION_FILE; }

// The split is by path text alone: "data/events" gives "data", and a bare "events" gives "events"
// again.
fs::path event_marker_dir(const fs::path& events_dir) {
  return events_dir.has_parent_path() ? events_dir.parent_path() : events_dir;
}

fs::path event_stats_json_path(const fs::path& events_dir) { return event_marker_dir(events_dir) / EVENT_STATS_FILE; }

fs::path event_proof_path(const fs::path& events_dir, std::string_view agent) {
  std::string name = ".events_complete.";
  name += agent;
  name += ".json";
  return event_marker_dir(events_dir) / name;
}

fs::path event_cursor_path(const fs::path& events_dir, std::string_view agent) {
  std::string name = ".events_cursor.";
  name += agent;
  name += ".bin";
  return event_marker_dir(events_dir) / name;
}

bool is_safe_event_agent_name(std::string_view agent) {
  if (agent.empty() || agent.size() > 64) return false;
  for (char c : agent) {
    // Explicit ASCII ranges keep the result independent of the locale and refuse every byte of a
    // multibyte UTF-8 character. A slash is refused too, so the name cannot add a path component.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status check_event_agent_name(std::string_view agent) {
  if (!is_safe_event_agent_name(agent)) return fail("unsafe event agent name");
  return {};
}

Result<DirHandle> create_events_dir(const fs::path& events_dir) { return open_dir_nofollow(events_dir, 0700); }

}  // namespace quorl
