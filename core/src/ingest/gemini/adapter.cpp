#include "ingest/gemini/adapter.h"

#include <tuple>
#include <utility>
#include <vector>

#include "ingest/gemini/chat.h"
#include "ingest/gemini/discovery.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"
#include "ingest_cache/stamped_pass.h"

namespace quorl {

std::filesystem::path gemini_store_root() { return ingest::adapter_home_dir() / ".gemini" / "tmp"; }

bool gemini_is_chat_file(const std::filesystem::path& path) {
  auto name = utf8_final_name(path);
  return name && ingest::is_gemini_chat_name(*name);
}

CollectResult gemini_collect(IngestCache& cache) {
  const std::filesystem::path root = gemini_store_root();
  // The pass runs also when nothing is listed: its own guards decide what
  // becomes of rows cached earlier under the root.
  const std::vector<std::filesystem::path> files = ingest::gemini_list_chats(root);
  ingest_cache::Pass pass = ingest_cache::collect_cached_for(cache, "gemini", root, files, [](const std::filesystem::path& path) {
    ParsedSource chat = ingest::parse_gemini_chat(path);
    return std::tuple{std::move(chat.messages), std::move(chat.events), chat.outcome};
  });
  return CollectResult{std::move(pass.messages), std::move(pass.events)};
}

Result<CollectResult> GeminiAdapter::collect(IngestCache& cache) const { return gemini_collect(cache); }

}  // namespace quorl
