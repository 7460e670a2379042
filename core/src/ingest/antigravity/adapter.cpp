#include "ingest/antigravity/adapter.h"

#include "fs/path_components.h"
#include "ingest/helpers.h"

namespace quorl {

std::filesystem::path antigravity_store_root() {
  return ingest::adapter_home_dir() / ".gemini" / "antigravity-cli" / "brain";
}

bool antigravity_is_source(const std::filesystem::path& path) {
  auto name = final_name(path);
  if (!name) return false;
  auto extension = name_extension(*name);
  return extension && (*extension == "jsonl" || *extension == "json");
}

Result<CollectResult> AntigravityAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

}  // namespace quorl
