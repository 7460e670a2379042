#include "ingest/gemini/adapter.h"

#include "ingest/gemini/discovery.h"
#include "ingest/helpers.h"
#include "ingest/source_names.h"

namespace quorl {

std::filesystem::path gemini_store_root() { return ingest::adapter_home_dir() / ".gemini" / "tmp"; }

bool gemini_is_chat_file(const std::filesystem::path& path) {
  auto name = utf8_final_name(path);
  return name && ingest::is_gemini_chat_name(*name);
}

Result<CollectResult> GeminiAdapter::collect(IngestCache&) const { return fail(collect_not_implemented(name())); }

}  // namespace quorl
