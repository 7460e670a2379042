#pragma once
// The antigravity adapter: one directory per conversation under
// <home>/.gemini/antigravity-cli/brain, with a JSON Lines transcript and JSON
// mail records inside. An Always adapter: the whole store is read every run.

#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// <home>/.gemini/antigravity-cli/brain: source root, watch root and store root.
std::filesystem::path antigravity_store_root();

// The last name's extension is exactly "jsonl" or "json".
bool antigravity_is_source(const std::filesystem::path& path);

class AntigravityAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "antigravity"; }
  Fingerprint fingerprint() const override { return Fingerprint::Always; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  std::vector<std::filesystem::path> source_roots() const override { return {antigravity_store_root()}; }
  bool is_source(const std::filesystem::path& path) const override { return antigravity_is_source(path); }
  std::filesystem::path store_root() const override { return antigravity_store_root(); }
};

}  // namespace quorl
