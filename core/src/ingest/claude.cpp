#include "ingest/claude.h"

#include <string>

#include "fs/path_components.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"

namespace quorl {

std::filesystem::path claude_store_root() { return ingest::adapter_home_dir() / ".claude" / "projects"; }

bool claude_is_watched(const std::filesystem::path& path) {
  if (!is_jsonl_source(path)) return false;
  // Called for every file of a scan: the root is built as bytes, not as a
  // path of parsed components; only components are compared.
  std::string root = ingest::adapter_home_dir().native();
  root += root.empty() ? ".claude/projects" : "/.claude/projects";
  size_t depth = relative_component_count(path.native(), root);
  return depth >= 2 && depth <= 7;
}

Result<CollectResult> ClaudeAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

bool ClaudeAdapter::is_source(const std::filesystem::path& path) const { return is_jsonl_source(path); }

}  // namespace quorl
