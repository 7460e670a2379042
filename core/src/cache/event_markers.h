#pragma once
// The events store's publication markers outside the store: the global marker
// `.events_complete.json` and each agent's proof `.events_complete.{agent}.json`.
// They live in the marker directory, the parent of the events directory (the
// events directory itself when it has no parent). Revoking them is how a
// publisher says "the published events can no longer be trusted": a later run
// that finds a proof missing rebuilds that agent's events.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace quorl::cache {

inline constexpr std::string_view EVENTS_COMPLETE_FILE = ".events_complete.json";

// 1 to 64 bytes, each an ASCII letter, digit, '.', '-' or '_': the only agent
// names that may form a file name in the marker directory.
bool is_safe_event_agent_name(std::string_view agent);

// The parent of the events directory, or the events directory itself.
std::filesystem::path event_marker_dir(const std::filesystem::path& events_dir);

// ".events_complete.{agent}.json" in the marker directory; the name must be safe.
std::filesystem::path event_proof_path(const std::filesystem::path& marker_dir, std::string_view agent);

// Removes the global marker, then each agent's proof in list order (a missing
// file is no error). An unsafe name stops with "unsafe event agent name" before
// its file is touched; any other removal failure is returned at once. Files
// removed before a failure stay removed.
Status clear_event_markers(const std::filesystem::path& events_dir, std::span<const std::string> agents);

}  // namespace quorl::cache
