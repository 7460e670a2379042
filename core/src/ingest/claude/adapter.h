#pragma once
// The claude adapter: one JSON Lines transcript per session under
// <home>/.claude/projects, one directory per project, subagent transcripts in
// "<session>/subagents" beside them. A Stat adapter: each transcript is one
// source keyed by its path and stamped by its metadata.

#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// <home>/.claude/projects: the only source root and watch root, and the
// store root.
std::filesystem::path claude_store_root();

// A transcript the preflight scan records: extension "jsonl", 2 to 7
// components below the store root (a path outside it is measured whole), so
// files lying directly in the root and files below the walk's depth limit
// stay out, as they stay out of collection.
bool claude_is_watched(const std::filesystem::path& path);

// Every current message of the claude store and the events of the sessions
// read anew, through the run's parse cache: the complete preflight's file
// list when there is one, else a walk of the store. Never fails; problems
// become warnings and source issues on the cache.
CollectResult claude_collect(IngestCache& cache);

class ClaudeAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "claude"; }
  Fingerprint fingerprint() const override { return Fingerprint::Stat; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  std::vector<std::filesystem::path> source_roots() const override { return {claude_store_root()}; }
  bool is_source(const std::filesystem::path& path) const override;
  bool is_watched(const std::filesystem::path& path) const override { return claude_is_watched(path); }
  std::filesystem::path store_root() const override { return claude_store_root(); }
};

}  // namespace quorl
