/*
 * Revokes published events by deleting the global marker and the named agents' proofs from the
 * marker directory. The directory is worked out once from the events directory, and each name is
 * checked before its path is built.
 */
#include "cache/event_markers.h"

#include "fs/state_files.h"
#include "printable.h"

namespace quorl::cache {

bool is_safe_event_agent_name(std::string_view agent) {
  if (agent.empty() || agent.size() > 64) return false;
  for (char c : agent) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path event_marker_dir(const std::filesystem::path& events_dir) {
  std::filesystem::path parent = events_dir.parent_path();
  return parent.empty() ? events_dir : parent;
}

// Takes the marker directory itself, unlike the function of the same name in the outer namespace,
// which takes the events directory and derives the marker directory from it.
std::filesystem::path event_proof_path(const std::filesystem::path& marker_dir, std::string_view agent) {
  std::string name = ".events_complete.";
  name += agent;
  name += ".json";
  return marker_dir / name;
}

Status clear_event_markers(const std::filesystem::path& events_dir, std::span<const std::string> agents) {
  const std::filesystem::path dir = event_marker_dir(events_dir);
  const std::filesystem::path global = dir / EVENTS_COMPLETE_FILE;
  if (auto st = remove_file_if_exists(global); !st)
    return fail(std::move(st).error().context("cannot remove " + display_path(global)));
  for (const std::string& agent : agents) {
    // Names are checked one at a time, so for "a", "b/c", "d" the global marker and the proof of
    // "a" are already gone when the call fails, and "d" is not reached.
    if (!is_safe_event_agent_name(agent)) return fail("unsafe event agent name");
    const std::filesystem::path proof = event_proof_path(dir, agent);
    if (auto st = remove_file_if_exists(proof); !st)
      return fail(std::move(st).error().context("cannot remove " + display_path(proof)));
  }
  return {};
}

}  // namespace quorl::cache
