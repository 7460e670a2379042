#include "ingest_cache/source_keys.h"

#include "fs/path_components.h"
#include "text.h"

namespace quorl::ingest_cache {

std::string source_key(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  return is_valid_utf8(bytes) ? bytes : lossy_utf8(bytes);
}

std::string token_source_key(std::string_view agent, std::string_view cache_id) {
  std::string key("\0tok\0", 5);
  key += agent;
  key += '\0';
  key += cache_id;
  return key;
}

std::string snapshot_source_key(std::string_view agent) {
  std::string key("\0snapshot\0", 10);
  key += agent;
  return key;
}

std::optional<std::filesystem::path> source_path_from_key(std::string_view key) {
  if (!key.empty() && key.front() == '\0') return std::nullopt;
  return std::filesystem::path(std::string(key));
}

bool source_path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  return path_starts_with(path.native(), root.native());
}

bool source_path_eq(const std::filesystem::path& a, const std::filesystem::path& b) { return paths_equal(a, b); }

std::optional<std::filesystem::path> source_relative(const std::filesystem::path& path,
                                                     const std::filesystem::path& root) {
  PathComponents ip(path.native()), ir(root.native());
  while (auto cr = ir.next()) {
    auto cp = ip.next();
    if (!cp || !(*cp == *cr)) return std::nullopt;
  }
  std::filesystem::path rel;
  while (auto c = ip.next()) rel /= std::filesystem::path(std::string(c->text));
  return rel;
}

}  // namespace quorl::ingest_cache
