/*
 * Turns sources into the keys that entries are stored under and reads a path or an agent back out
 * of them. A leading NUL sets the synthetic keys apart from file paths, which cannot contain that
 * byte, so the readers tell the kinds apart by prefix alone. The path functions walk components
 * instead of comparing raw text.
 */
#include "ingest_cache/source_keys.h"

#include "fs/path_components.h"
#include "text.h"

namespace quorl::ingest_cache {

namespace {

// The length is given because a view built from the bare literal would stop at the leading NUL and
// be empty: NUL, three letters and NUL make 5.
constexpr std::string_view TOKEN_KEY_PREFIX{"\0tok\0", 5};
constexpr std::string_view SNAPSHOT_KEY_PREFIX{"\0snapshot\0", 10};

}  // namespace

std::string source_key(std::string_view path) { return lossy_utf8(path); }

std::string token_source_key(std::string_view agent, std::string_view cache_id) {
  std::string key;
  key.reserve(TOKEN_KEY_PREFIX.size() + agent.size() + 1 + cache_id.size());
  key.append(TOKEN_KEY_PREFIX).append(agent).append(1, '\0').append(cache_id);
  return key;
}

std::string snapshot_source_key(std::string_view agent) {
  std::string key;
  key.reserve(SNAPSHOT_KEY_PREFIX.size() + agent.size());
  key.append(SNAPSHOT_KEY_PREFIX).append(agent);
  return key;
}

std::optional<std::filesystem::path> source_path_from_key(std::string_view key) {
  if (key.starts_with('\0')) return std::nullopt;
  return std::filesystem::path(key);
}

std::optional<std::string_view> agent_from_key(std::string_view key) {
  if (key.starts_with(SNAPSHOT_KEY_PREFIX)) return key.substr(SNAPSHOT_KEY_PREFIX.size());
  if (!key.starts_with(TOKEN_KEY_PREFIX)) return std::nullopt;
  key.remove_prefix(TOKEN_KEY_PREFIX.size());
  // With agent "ab" and id "x" the NUL is found at index 2, leaving "ab"; the view points into the
  // caller's key.
  return key.substr(0, key.find('\0'));
}

bool source_path_eq(const std::filesystem::path& a, const std::filesystem::path& b) { return paths_equal(a, b); }

bool source_path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  return path_starts_with(path.native(), root.native());
}

std::optional<std::filesystem::path> source_relative(const std::filesystem::path& path,
                                                     const std::filesystem::path& root) {
  PathComponents p(path.native());
  PathComponents r(root.native());
  while (auto rc = r.next()) {
    auto pc = p.next();
    if (!pc || *pc != *rc) return std::nullopt;
  }
  std::filesystem::path rel;
  while (auto c = p.next()) rel /= std::filesystem::path(c->text);
  return rel;
}

}  // namespace quorl::ingest_cache
