#pragma once
// Source keys of the parse cache, and the path comparisons the cache uses.
//
// An entry is stored under one of three kinds of key:
//   a stat-keyed source file   its path as text (invalid UTF-8 replaced by U+FFFD)
//   a token-keyed conversation "\0tok\0{agent}\0{cache_id}"
//   an Always adapter snapshot "\0snapshot\0{agent}"
// A key that begins with NUL names no path; any other key reads back as the
// path it spells.
//
// Paths compare component by component: a doubled or trailing separator, or a
// "." inside the path, does not make two paths differ (a//b equals a/b/), and
// a root contains a path only by whole components (/a/bc is not within /a/b).

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::ingest_cache {

// The key of a stat-keyed source file.
std::string source_key(std::string_view path);
// Exactly a path (a string converts to either form).
template <std::same_as<std::filesystem::path> Path>
std::string source_key(const Path& path) {
  return source_key(std::string_view(path.native()));
}
// The key of a token-keyed conversation.
std::string token_source_key(std::string_view agent, std::string_view cache_id);
// The key under which an Always adapter keeps its last good result.
std::string snapshot_source_key(std::string_view agent);

// The path a key names; none for a key that begins with NUL.
std::optional<std::filesystem::path> source_path_from_key(std::string_view key);
// The agent a token or snapshot key names; none for a path key.
std::optional<std::string_view> agent_from_key(std::string_view key);

bool source_path_eq(const std::filesystem::path& a, const std::filesystem::path& b);
// True when the root's components are a prefix of the path's (a path lies
// within itself).
bool source_path_within(const std::filesystem::path& path, const std::filesystem::path& root);
// What remains of `path` after the components of `root`; none when the path
// does not lie within the root, the empty path when they are equal.
std::optional<std::filesystem::path> source_relative(const std::filesystem::path& path,
                                                     const std::filesystem::path& root);

}  // namespace quorl::ingest_cache
