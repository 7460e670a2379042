#pragma once
// The codex adapter: one JSON Lines rollout per conversation, at any depth
// below <home>/.codex/sessions. A Stat adapter: each rollout is one source
// keyed by its path and stamped by its metadata.

#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// <home>/.codex/sessions: the only source root and watch root, and the store root.
std::filesystem::path codex_store_root();

// The last name begins with "rollout-" and ends with ".jsonl" (bytes,
// case-sensitive); "rollout-x.jsonl.gz" is not a rollout. A name that is not
// UTF-8 passes too: such a file is a rollout discovery and `stores` name as
// one they cannot take, not one they may pass over.
bool codex_is_source(const std::filesystem::path& path);

// Every current message of the codex store and the events of the rollouts
// read anew, through the run's parse cache: the complete preflight's file
// list when there is one, else a walk of the store. Never fails; problems
// become warnings and source issues on the cache.
CollectResult codex_collect(IngestCache& cache);

class CodexAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "codex"; }
  Fingerprint fingerprint() const override { return Fingerprint::Stat; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  std::vector<std::filesystem::path> source_roots() const override { return {codex_store_root()}; }
  bool is_source(const std::filesystem::path& path) const override { return codex_is_source(path); }
  std::filesystem::path store_root() const override { return codex_store_root(); }
};

}  // namespace quorl
