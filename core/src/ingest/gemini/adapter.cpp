#include "ingest/gemini/adapter.h"

#include <utility>
#include <vector>

#include "fs/path_components.h"
#include "ingest/gemini/chat.h"
#include "ingest/gemini/discovery.h"
#include "ingest/helpers.h"
#include "ingest_cache/stamped_pass.h"

namespace quorl {

std::filesystem::path gemini_store_root() { return ingest::adapter_home_dir() / ".gemini" / "tmp"; }

bool gemini_is_chat_file(const std::filesystem::path& path) {
  auto name = final_name(path);
  return name && ingest::is_gemini_chat_name(*name);
}

CollectResult gemini_collect(IngestCache& cache) {
  const std::filesystem::path root = gemini_store_root();
  // The pass runs also when nothing is listed: its own guards decide what
  // becomes of rows cached earlier under the root.
  const std::vector<std::filesystem::path> files = ingest::gemini_list_chats(root);
  ingest_cache::Pass pass = ingest_cache::collect_cached_for(
      cache, "gemini", root, files, [](const std::filesystem::path& path) { return ingest::parse_gemini_chat(path); });
  return CollectResult{std::move(pass.messages), std::move(pass.events)};
}

Result<CollectResult> GeminiAdapter::collect(IngestCache& cache) const { return gemini_collect(cache); }

}  // namespace quorl
