#include "ingest/cline/adapter.h"

#include <array>
#include <cstdlib>

#include "ingest/helpers.h"
#include "ingest/source_names.h"

namespace quorl {

namespace {

constexpr std::array<std::string_view, 5> EDITORS = {"Code", "Code - Insiders", "Cursor", "Windsurf", "VSCodium"};

}  // namespace

std::filesystem::path cline_store_root() {
  if (const char* dir = std::getenv("CLINE_DIR")) return std::filesystem::path(dir);
  return ingest::adapter_home_dir() / ".cline";
}

std::vector<std::filesystem::path> cline_roots() {
  std::vector<std::filesystem::path> bases;
  if (const char* appdata = std::getenv("APPDATA")) {
    bases.emplace_back(appdata);
  } else {
    std::filesystem::path home = ingest::adapter_home_dir();
    bases.push_back(home / "Library" / "Application Support");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    bases.push_back(xdg != nullptr ? std::filesystem::path(xdg) : home / ".config");
  }
  std::vector<std::filesystem::path> roots;
  roots.reserve(bases.size() * EDITORS.size() + 1);
  for (const auto& base : bases) {
    for (std::string_view editor : EDITORS) {
      roots.push_back(base / editor / "User" / "globalStorage" / CLINE_EXTENSION_FOLDER);
    }
  }
  roots.push_back(cline_store_root() / "data");
  return roots;
}

Result<CollectResult> ClineAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

std::vector<std::filesystem::path> ClineAdapter::source_roots() const {
  std::vector<std::filesystem::path> roots = cline_roots();
  for (auto& root : roots) root /= "tasks";
  return roots;
}

bool ClineAdapter::is_source(const std::filesystem::path& path) const {
  auto name = utf8_final_name(path);
  return name && *name == "api_conversation_history.json";
}

bool ClineAdapter::is_watched(const std::filesystem::path& path) const {
  auto name = utf8_final_name(path);
  return name && (*name == "taskHistory.json" || *name == "api_conversation_history.json");
}

}  // namespace quorl
