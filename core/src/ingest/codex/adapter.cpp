/*
 * Feeds the codex session store through the shared stamped cache pass and hands back the messages
 * and events it yields. The store root serves both as the key for the preflight lookup and as the
 * start of the walk that replaces a missing preflight. Files are told apart by name alone, without
 * opening them.
 */
#include "ingest/codex/adapter.h"

#include <utility>

#include "fs/path_components.h"
#include "ingest/codex/rollout.h"
#include "ingest/codex/walk.h"
#include "ingest/helpers.h"
#include "ingest_cache/stamped_pass.h"

namespace quorl {

std::filesystem::path codex_store_root() { return ingest::adapter_home_dir() / ".codex" / "sessions"; }

bool codex_is_source(const std::filesystem::path& path) {
  auto name = final_name(path);
  return name && name->starts_with("rollout-") && name->ends_with(".jsonl");
}

CollectResult codex_collect(IngestCache& cache) {
  const std::filesystem::path root = codex_store_root();
  // A complete preflight already listed the store; walking it again would
  // only repeat that work.
  auto preflight = cache.preflight_source_paths(root);
  // Both branches pass the same agent name, root and parse function, so only the origin of the
  // file list differs; the walk runs only when the preflight gave none.
  ingest_cache::Pass pass =
      preflight ? ingest_cache::collect_cached_stamped_for(cache, "codex", root, *preflight,
                                                           ingest::codex::codex_parse_source)
                : ingest_cache::collect_cached_stamped_for(cache, "codex", root,
                                                           ingest::codex::codex_list_rollouts(root),
                                                           ingest::codex::codex_parse_source);
  return CollectResult{std::move(pass.messages), std::move(pass.events)};
}

Result<CollectResult> CodexAdapter::collect(IngestCache& cache) const { return codex_collect(cache); }

}  // namespace quorl
