#pragma once
// The cline adapter: one directory per task in the "tasks" directory of every
// store root (the extension's global storage of each supported editor, and
// "data" under the agent's own directory), with a task history in
// "state/taskHistory.json" beside it. An Always adapter: every run reads the
// whole store, and the registry's last-good guard keeps the rows of what
// could not be read.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"
#include "ingest/cline/task.h"
#include "ingest/store_env.h"

namespace quorl {

// The global-storage folder of the cline extension, the same in every editor.
inline constexpr std::string_view CLINE_EXTENSION_FOLDER = "saoudrizwan.claude-dev";

// CLINE_DIR when set (an empty value included), else <home>/.cline.
std::filesystem::path cline_store_root();
std::filesystem::path cline_store_root_for(const ingest::StoreEnv& env);

// The store roots, neither tested for existence nor de-duplicated: for each
// editor base (APPDATA when set; otherwise <home>/Library/Application Support,
// then XDG_CONFIG_HOME when set, else <home>/.config) and each editor (Code,
// Code - Insiders, Cursor, Windsurf, VSCodium) the extension's folder under
// <base>/<editor>/User/globalStorage; last <store root>/data.
std::vector<std::filesystem::path> cline_roots();
std::vector<std::filesystem::path> cline_roots_for(const ingest::StoreEnv& env);

// A root's task history: task id -> what it records, with the issue and
// outcome of reading it. Missing is no problem; unreadable, or a link where
// it or its "state" directory belongs, is Skipped; not a JSON array, or a
// directory, is Invalid ("source-invalid"). Each problem is said on one line.
struct ClineTaskHistory {
  std::map<std::string, ingest::ClineHistoryEntry, std::less<>> tasks;
  std::optional<SourceReadIssue> issue;
  ReadOutcome outcome = ReadOutcome::Complete;
};
ClineTaskHistory read_cline_task_history(const std::filesystem::path& root);

// Reads every task directory of every root: roots in order, the tasks of one
// root in name order, parsed in parallel on the worker pool. A task's rows
// count only when it was read completely; every issue is kept and the
// outcomes merged. Problems print "  ! cline: skipping {path}: {reason}". A
// "tasks" directory reached through a symbolic link is not read, nor is a
// task that is a link: the link is an "unsupported-link" issue
// (ingest/store_links.h), and the read Skipped. The tasks of a root whose
// history exists but cannot be read go to the provisional rows: their
// project is unknown, and last good rows of such a task win over these.
CollectReport cline_collect(std::span<const std::filesystem::path> roots);

class ClineAdapter final : public Adapter {
 public:
  std::string_view name() const override { return "cline"; }
  Fingerprint fingerprint() const override { return Fingerprint::Always; }
  Result<CollectResult> collect(IngestCache& cache) const override;
  Result<CollectReport> collect_reported(IngestCache& cache) const override;
  // Every root joined with "tasks"; a root that cannot be inspected alone.
  std::vector<std::filesystem::path> source_roots() const override;
  // The last name is exactly "api_conversation_history.json".
  bool is_source(const std::filesystem::path& path) const override;
  std::vector<std::filesystem::path> watch_roots() const override { return cline_roots(); }
  // The last name is exactly "taskHistory.json" or "api_conversation_history.json".
  bool is_watched(const std::filesystem::path& path) const override;
  std::filesystem::path store_root() const override { return cline_store_root(); }
};

}  // namespace quorl
