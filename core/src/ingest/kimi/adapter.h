#pragma once
// The kimi adapter: one directory per working directory under
// <home>/.kimi/sessions (named by a digest of its path), one directory per
// session inside, and the settings document <home>/.kimi/kimi.json that names
// the working directories. An Always adapter.

#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// <home>/.kimi, the store root.
std::filesystem::path kimi_store_root();
// <home>/.kimi/sessions, the only source root.
std::filesystem::path kimi_sessions_root();
// <home>/.kimi/kimi.json, watched beside the sessions.
std::filesystem::path kimi_settings_file();

class KimiAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "kimi"; }
  Fingerprint fingerprint() const override { return Fingerprint::Always; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  std::vector<std::filesystem::path> source_roots() const override { return {kimi_sessions_root()}; }
  // Extension exactly "jsonl".
  bool is_source(const std::filesystem::path& path) const override;
  // The sessions root, then the settings document.
  std::vector<std::filesystem::path> watch_roots() const override;
  // A "jsonl" file, or a file named exactly "kimi.json".
  bool is_watched(const std::filesystem::path& path) const override;
  std::filesystem::path store_root() const override { return kimi_store_root(); }
};

}  // namespace quorl
