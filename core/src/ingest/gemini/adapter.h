#pragma once
// The gemini adapter: JSON chat files in the "chats" directory of every
// subdirectory of <home>/.gemini/tmp. A Stat adapter.

#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// <home>/.gemini/tmp: source root, watch root and store root.
std::filesystem::path gemini_store_root();

// The last name begins with "session-" and ends with ".json" (bytes,
// case-sensitive); where the file lies is not looked at. One that is not
// UTF-8 is a chat discovery and `stores` name as one they cannot take.
bool gemini_is_chat_file(const std::filesystem::path& path);

// Every current message of the gemini store and the events of the chats read
// anew, through the run's parse cache; only changed chats are parsed. Never
// fails; problems become warnings and source issues on the cache.
CollectResult gemini_collect(IngestCache& cache);

class GeminiAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "gemini"; }
  Fingerprint fingerprint() const override { return Fingerprint::Stat; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  std::vector<std::filesystem::path> source_roots() const override { return {gemini_store_root()}; }
  bool is_source(const std::filesystem::path& path) const override { return gemini_is_chat_file(path); }
  std::filesystem::path store_root() const override { return gemini_store_root(); }
};

}  // namespace quorl
