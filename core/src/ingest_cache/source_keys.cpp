#include "ingest_cache/source_keys.h"

#include "text.h"

namespace quorl::ingest_cache {

namespace {

constexpr std::string_view TOKEN_KEY_PREFIX{"\0tok\0", 5};
constexpr std::string_view SNAPSHOT_KEY_PREFIX{"\0snapshot\0", 10};

// The components of a path's bytes, one at a time: "/" for an absolute path's
// root, then each name between separators. Empty names and "." are skipped,
// except a "." that begins a relative path.
class Components {
 public:
  explicit Components(std::string_view s) : rest_(s) {
    if (!rest_.empty() && rest_.front() == '/') {
      root_ = true;
    } else if (rest_ == "." || rest_.starts_with("./")) {
      leading_dot_ = true;
      rest_.remove_prefix(1);
    }
  }

  // The next component, or none at the end.
  std::optional<std::string_view> next() {
    if (root_) {
      root_ = false;
      return std::string_view("/");
    }
    if (leading_dot_) {
      leading_dot_ = false;
      return std::string_view(".");
    }
    while (!rest_.empty()) {
      const size_t slash = rest_.find('/');
      const std::string_view name = rest_.substr(0, slash);
      rest_.remove_prefix(slash == std::string_view::npos ? rest_.size() : slash + 1);
      if (!name.empty() && name != ".") return name;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool root_ = false;
  bool leading_dot_ = false;
};

// Walks the root's components along the path's; on success `path_rest` holds
// the path's remaining components.
bool strip_root(Components& path_rest, std::string_view root) {
  Components r(root);
  while (auto rc = r.next()) {
    auto pc = path_rest.next();
    if (!pc || *pc != *rc) return false;
  }
  return true;
}

}  // namespace

std::string source_key(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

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

bool source_path_eq(const std::filesystem::path& a, const std::filesystem::path& b) {
  Components ca(a.native());
  Components cb(b.native());
  for (;;) {
    auto x = ca.next();
    auto y = cb.next();
    if (x != y) return false;
    if (!x) return true;
  }
}

bool source_path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  Components p(path.native());
  return strip_root(p, root.native());
}

std::optional<std::filesystem::path> source_relative(const std::filesystem::path& path,
                                                     const std::filesystem::path& root) {
  Components p(path.native());
  if (!strip_root(p, root.native())) return std::nullopt;
  std::filesystem::path rel;
  while (auto c = p.next()) rel /= std::filesystem::path(*c);
  return rel;
}

}  // namespace quorl::ingest_cache
