#pragma once
// The kimi adapter: one directory per working directory under
// <home>/.kimi/sessions (named by a digest of its path), one directory per
// session inside, subagent sessions in "<session>/subagents", and the
// settings document <home>/.kimi/kimi.json that names the working
// directories. An Always adapter: every run reads the whole store, and the
// registry's last-good guard keeps the rows of what could not be read.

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

struct KimiCollect {
  std::vector<Message> messages;
  std::vector<Event> events;
  // False when a part of the store that exists could not be read; the rows
  // of every session it may hold are then missing from the lists.
  bool complete = true;
  // Sessions under a working directory named like a digest while kimi.json
  // cannot be read: read whole, but their project is unknown ("kimi" here).
  // Last good rows of such a session win over these.
  std::vector<Message> provisional_messages;
  std::vector<Event> provisional_events;
  // The link by which the sessions would have been reached; it is not
  // followed (ingest/store_links.h), and what lies behind it counts as absent.
  std::vector<std::filesystem::path> linked;
  // Whatever could not be looked at, read or used (kimi.json, a directory of
  // the tree, a session's file), in the order met, each said on one line.
  std::vector<SourceReadIssue> issues;
};

// Reads every session below <home>/.kimi/sessions, sessions before their
// subagent sessions, working directories and sessions in name order, parsed
// in parallel on the worker pool. Problems print "  ! kimi: skipping {path}:
// {reason}" on standard error, are issues and clear `complete`; a link where
// a directory of the tree, a session's file or kimi.json belongs is one. A working directory named
// by kimi.json takes its project from that path; any other gives "kimi".
// While kimi.json exists but cannot be read, the sessions of every working
// directory named like a digest go to the provisional rows (their project is
// unknown), so that their last good rows stay where there are any.
KimiCollect kimi_collect(const std::filesystem::path& home);

class KimiAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "kimi"; }
  Fingerprint fingerprint() const override { return Fingerprint::Always; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  // Complete, or Skipped when the read was incomplete, with its issues (an
  // "unsupported-link" one for each link not followed); the provisional rows
  // as such.
  Result<CollectReport> collect_reported(IngestCache& cache) const override;
  std::vector<std::filesystem::path> source_roots() const override { return {kimi_sessions_root()}; }
  // A session's files as its read takes them, and nothing else, so that
  // whatever is watched and listed is read: named exactly "context.jsonl" or
  // "wire.jsonl".
  bool is_source(const std::filesystem::path& path) const override;
  // The sessions root, then the settings document.
  std::vector<std::filesystem::path> watch_roots() const override;
  // A session's file, or a file named exactly "kimi.json".
  bool is_watched(const std::filesystem::path& path) const override;
  std::filesystem::path store_root() const override { return kimi_store_root(); }
};

}  // namespace quorl
