#include "ingest/claude/adapter.h"

#include <string>
#include <tuple>
#include <utility>

#include "fs/path_components.h"
#include "ingest/claude/transcript.h"
#include "ingest/claude/walk.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"
#include "ingest/store_env.h"
#include "ingest_cache/stamped_pass.h"

namespace quorl {

std::filesystem::path claude_store_root() { return ingest::adapter_home_dir() / ".claude" / "projects"; }

bool claude_is_watched(const std::filesystem::path& path) {
  if (!is_jsonl_source(path)) return false;
  // Called for every file of a scan: the root is built as bytes in a reused
  // buffer, not as a path of parsed components; only components are compared.
  thread_local std::string root;
  if (const ingest::StoreEnv* pinned = ingest::pinned_store_env())
    root.assign(pinned->home.native());
  else
    root.assign(ingest::adapter_home_dir().native());
  root += root.empty() ? ".claude/projects" : "/.claude/projects";
  size_t depth = relative_component_count(path.native(), root);
  return depth >= 2 && depth <= 7;
}

CollectResult claude_collect(IngestCache& cache) {
  std::filesystem::path root = claude_store_root();
  auto parse = [](const std::filesystem::path& path, int64_t mtime_ns, uint64_t size) {
    return ingest::claude_parse_source(path, mtime_ns, size);
  };
  // A complete preflight already listed the store; walking it again would
  // only repeat that work.
  auto preflight = cache.preflight_source_paths(root);
  ingest_cache::Pass pass =
      preflight ? ingest_cache::collect_cached_stamped_for(cache, "claude", root, *preflight, parse)
                : ingest_cache::collect_cached_stamped_for(cache, "claude", root,
                                                           ingest::claude_list_transcripts(root), parse);
  return CollectResult{std::move(pass.messages), std::move(pass.events)};
}

Result<CollectResult> ClaudeAdapter::collect(IngestCache& cache) const { return claude_collect(cache); }

bool ClaudeAdapter::is_source(const std::filesystem::path& path) const { return is_jsonl_source(path); }

}  // namespace quorl
