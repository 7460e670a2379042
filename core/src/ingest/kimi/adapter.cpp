#include "ingest/kimi/adapter.h"

#include "fs/path_components.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"

namespace quorl {

std::filesystem::path kimi_store_root() { return ingest::adapter_home_dir() / ".kimi"; }
std::filesystem::path kimi_sessions_root() { return kimi_store_root() / "sessions"; }
std::filesystem::path kimi_settings_file() { return kimi_store_root() / "kimi.json"; }

Result<CollectResult> KimiAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

bool KimiAdapter::is_source(const std::filesystem::path& path) const { return is_jsonl_source(path); }

std::vector<std::filesystem::path> KimiAdapter::watch_roots() const {
  return {kimi_sessions_root(), kimi_settings_file()};
}

bool KimiAdapter::is_watched(const std::filesystem::path& path) const {
  if (is_jsonl_source(path)) return true;
  auto name = final_name(path);
  return name && *name == "kimi.json";
}

}  // namespace quorl
