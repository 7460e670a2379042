#pragma once
// Where the events store keeps its files. Every path is derived from the
// events directory the caller passes, never from the data directory, so a
// whole store can be built in any directory (a rebuild builds one in a
// staging directory of its own):
//
//   {events}/.store.sqlite3 (+ "-wal", "-shm", "-journal")   the store database
//   {events}/.generation                     generation value: 32 lowercase hex, no line end
//   {events}/.store-rebuild.tmp.{pid}.{ns}/events/           staging store of a rebuild
//   {events}/.store.sqlite3.corrupt.{pid}.{ns}[-wal|-shm|-journal]
//                                            a corrupt store family set aside by a rebuild
//   {events}/*.jsonl, .stats, .manifest      an older file-based layout, only detected
//                                            (.stats is read once by the migration)
//   {marker}/event_stats.json                statistics summary
//   {marker}/.events_complete.{agent}.json   per-agent proof
//   {marker}/.events_cursor.{agent}.bin      written elsewhere, only removed here
//   {marker}/.events_complete.json           written elsewhere, only removed here
//
// The marker directory is the parent of the events directory (the data
// directory in the standard layout), or the events directory itself when it
// has no parent.

#include <array>
#include <filesystem>
#include <string_view>

#include "error.h"
#include "fs/dir_handle.h"

namespace quorl {

// The events directory's name inside the data directory (and inside a rebuild's staging directory).
inline constexpr std::string_view EVENTS_DIR = "events";
inline constexpr std::string_view EVENT_STORE_FILE = ".store.sqlite3";
inline constexpr std::string_view EVENT_GENERATION_FILE = ".generation";
inline constexpr std::string_view EVENT_STATS_FILE = "event_stats.json";
inline constexpr std::string_view EVENT_GLOBAL_MARKER_FILE = ".events_complete.json";
inline constexpr std::string_view EVENT_REBUILD_STAGING = ".store-rebuild";
// Between the store's name and "{pid}.{ns}" in a set-aside corrupt family.
inline constexpr std::string_view EVENT_CORRUPT_INFIX = ".corrupt.";
inline constexpr std::string_view LEGACY_EVENT_STATS_FILE = ".stats";
// The store's sidecars in the order they are checked, sealed and quarantined.
inline constexpr std::array<std::string_view, 3> EVENT_STORE_SIDECARS = {"-wal", "-shm", "-journal"};

// The store's `user_version` this engine writes and reads.
inline constexpr int64_t EVENT_STORE_VERSION = 2;
// The 'manifest' value of `event_meta` that every publication writes.
inline constexpr std::string_view EVENT_MANIFEST_VALUE = "db-v2";

std::filesystem::path event_store_path(const std::filesystem::path& events_dir);
// The store file name with `suffix` ("-wal", ...) appended.
std::filesystem::path event_store_sidecar_path(const std::filesystem::path& events_dir, std::string_view suffix);
std::filesystem::path event_generation_path(const std::filesystem::path& events_dir);
std::filesystem::path event_marker_dir(const std::filesystem::path& events_dir);
std::filesystem::path event_stats_json_path(const std::filesystem::path& events_dir);

// Proof and cursor files of one agent. They do not check the name: callers
// check it with `check_event_agent_name` first.
std::filesystem::path event_proof_path(const std::filesystem::path& events_dir, std::string_view agent);
std::filesystem::path event_cursor_path(const std::filesystem::path& events_dir, std::string_view agent);

// Agent names that become part of a file name: 1 to 64 bytes, each an ASCII
// letter, digit, '.', '-' or '_'. The `agent` column itself is not limited.
bool is_safe_event_agent_name(std::string_view agent);
// "unsafe event agent name" for any other name.
Status check_event_agent_name(std::string_view agent);

// Creates the events directory owner-only (0700: payloads hold tool inputs
// and outputs) with any missing parents (default permissions), and opens it
// without following a link at its name (`open_dir_nofollow`): a link there is
// refused, naming the path, so that nothing is ever written behind one. An
// existing directory is left as it is.
Result<DirHandle> create_events_dir(const std::filesystem::path& events_dir);

}  // namespace quorl
