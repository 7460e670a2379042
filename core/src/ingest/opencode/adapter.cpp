#include "ingest/opencode/adapter.h"

#include <cstdlib>

#include "fs/path_components.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"
#include "text.h"

namespace quorl {

std::vector<std::filesystem::path> opencode_data_dir() {
  std::filesystem::path home = ingest::adapter_home_dir();
  std::filesystem::path fallback = home / ".local" / "share" / "opencode";
  std::filesystem::path base = home / ".local" / "share";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (std::getenv("QUORL_HOME") == nullptr && xdg != nullptr && *xdg != '\0') base = xdg;
  std::filesystem::path candidate = base / "opencode";
  if (paths_equal(candidate, fallback)) return {candidate};
  return {candidate, fallback};
}

std::optional<std::filesystem::path> opencode_db_override(const std::filesystem::path& first_root) {
  const char* value = std::getenv("OPENCODE_DB");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view text(value);
  if (text.front() == '/') return std::filesystem::path(text);
  // Only a bare file name is taken relative to the data root.
  PathComponents components(text);
  auto first = components.next();
  if (!first || first->kind != PathComponent::Kind::name || components.next()) return std::nullopt;
  std::string shown = lossy_utf8(text);
  if (shown.find('/') != std::string::npos || shown.find('\\') != std::string::npos) return std::nullopt;
  return first_root / text;
}

bool is_opencode_db(const std::filesystem::path& path) {
  auto name = utf8_final_name(path);
  if (!name) return false;
  std::string lowered = ascii_lower(*name);
  return lowered.size() >= 8 && lowered.starts_with("opencode") && lowered.ends_with(".db") &&
         lowered.find(".bak") == std::string::npos && lowered.find(".corrupted") == std::string::npos;
}

Result<CollectResult> OpencodeAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

std::vector<std::filesystem::path> OpencodeAdapter::source_roots() const {
  std::vector<std::filesystem::path> roots = opencode_data_dir();
  if (auto explicit_db = opencode_db_override(roots.front())) roots.push_back(std::move(*explicit_db));
  return roots;
}

bool OpencodeAdapter::is_source(const std::filesystem::path& path) const {
  if (is_opencode_db(path)) return true;
  auto explicit_db = opencode_db_override(opencode_data_dir().front());
  return explicit_db && paths_equal(path, *explicit_db);
}

std::filesystem::path OpencodeAdapter::store_root() const { return opencode_data_dir().front(); }

}  // namespace quorl
