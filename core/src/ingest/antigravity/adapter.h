#pragma once
// The antigravity adapter: one directory per conversation under
// <home>/.gemini/antigravity-cli/brain, with a JSON Lines transcript and JSON
// mail records inside. An Always adapter: the whole store is read every run,
// and the registry guards the result with the last good snapshot.

#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"

namespace quorl {

// <home>/.gemini/antigravity-cli/brain: source root, watch root and store root.
std::filesystem::path antigravity_store_root();

// What a conversation's read takes, and nothing else, so that whatever is
// watched and listed is read: ".system_generated/logs/transcript.jsonl", and
// a name with the extension exactly "json" in ".system_generated/messages".
bool antigravity_is_source(const std::filesystem::path& path);

// What one read of the whole store yields.
struct AntigravityRead {
  std::vector<Message> messages;
  std::vector<Event> events;
  // False when some part of the store that exists could not be read; the
  // conversations concerned contribute nothing then.
  bool complete = true;
  // The link by which the store would have been reached, not followed
  // (ingest/store_links.h); the store then counts as absent.
  std::vector<std::filesystem::path> linked;
  // Whatever could not be looked at, read or used, in conversation order;
  // each said on one line.
  std::vector<SourceReadIssue> issues;
};

// Reads every conversation of the store, in parallel on the worker pool, and
// gathers the results in conversation name order. A missing store, or one
// that is no directory, is empty and complete; so is one reached through a
// symbolic link, which is warned about.
AntigravityRead antigravity_collect();

class AntigravityAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "antigravity"; }
  Fingerprint fingerprint() const override { return Fingerprint::Always; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  // Complete, or Skipped when the read was incomplete, with its issues; an
  // "unsupported-link" issue for a store reached through a link.
  Result<CollectReport> collect_reported(IngestCache& cache) const override;
  std::vector<std::filesystem::path> source_roots() const override { return {antigravity_store_root()}; }
  bool is_source(const std::filesystem::path& path) const override { return antigravity_is_source(path); }
  std::filesystem::path store_root() const override { return antigravity_store_root(); }
};

}  // namespace quorl
