#include "ingest/codex/adapter.h"

#include "ingest/helpers.h"
#include "ingest/source_names.h"

namespace quorl {

std::filesystem::path codex_store_root() { return ingest::adapter_home_dir() / ".codex" / "sessions"; }

bool codex_is_source(const std::filesystem::path& path) {
  auto name = utf8_final_name(path);
  return name && name->starts_with("rollout-") && name->ends_with(".jsonl");
}

Result<CollectResult> CodexAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

}  // namespace quorl
