#pragma once
// What the parse cache reads of the run's preflight source snapshot: per
// agent, the source files with their stat stamps, the token-keyed
// conversations, whether observing it met problems and whether the
// observation finished; plus the snapshot-wide failure and completeness.
// The view is decoded straight from the snapshot's bytes and its path texts
// point into them: a snapshot of many thousand files costs no string per file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/file_identity.h"
#include "fs/path_components.h"

namespace quorl::ingest_cache {

// A source file's preflight stamp.
struct SourceStatStamp {
  int64_t mtime_ns = 0;  // seconds * 1e9 + nanoseconds, saturating at INT64_MAX
  uint64_t len = 0;
  ChangeToken change_token;
  bool content_hashed = false;  // the token was computed from the content

  bool operator==(const SourceStatStamp&) const = default;
};

// (conversation id, conversation token) of one token-keyed conversation.
using ConversationToken = std::pair<std::string, std::string>;

struct SnapshotAgentView {
  std::string agent;
  // Paths as bytes, SQLite sidecars included; the texts live in the
  // enclosing view's `texts`.
  std::vector<std::pair<std::string_view, SourceStatStamp>> files;
  std::vector<ConversationToken> tokens;
  size_t problems = 0;  // problems recorded while observing the agent
  bool finished = false;
};

struct SourceSnapshotView {
  std::vector<SnapshotAgentView> agents;
  bool failed = false;         // a snapshot-wide failure
  bool complete_flag = false;  // the snapshot says it saw everything
  // What the path texts point into: the snapshot's bytes, or texts a view
  // built by hand keeps. Shared, so a copy of the view stays valid.
  std::vector<std::shared_ptr<const std::string>> texts;

  // Keeps `text` for as long as the view (or a copy) lives and views it.
  std::string_view keep(std::string text) {
    return *texts.emplace_back(std::make_shared<const std::string>(std::move(text)));
  }

  // No snapshot-wide failure and the completeness flag set.
  bool complete() const { return !failed && complete_flag; }
};

// A SQLite side file: its name ends in "-wal", "-shm" or "-journal".
bool is_sqlite_sidecar(std::string_view path);

// Agents with at least one source file or token.
std::set<std::string, std::less<>> expected_agents(const SourceSnapshotView& view);
// Path texts in component order, each path once, viewing the texts of a
// snapshot view that must outlive them.
using PathViews = std::vector<std::string_view>;
// Each path once with its stamp, in component order, viewing the same way.
using StampViews = std::vector<std::pair<std::string_view, SourceStatStamp>>;

// Every listed file path except SQLite sidecars; of paths equal by
// components, the first listed text.
PathViews listed_paths(const SourceSnapshotView& view);
// The same per agent: the paths each agent lists. An agent without files
// has no entry.
using AgentPathViews = std::map<std::string, PathViews, std::less<>>;
AgentPathViews listed_paths_by_agent(const SourceSnapshotView& view);
// Every agent's token list, empty for an agent that listed none.
std::map<std::string, std::vector<ConversationToken>, std::less<>> listed_tokens(const SourceSnapshotView& view);
// One stamp per listed file, sidecars included: of paths equal by
// components, the first listed text with the last listed stamp.
StampViews stat_stamps(const SourceSnapshotView& view);
// The same, taking the view's file records (its files lists are left empty).
StampViews stat_stamps(SourceSnapshotView&& view);
// The paths of both lists, each once; of paths equal by components, the
// text in `first`.
PathViews merge_path_views(const PathViews& first, const PathViews& second);

// The stamp of a path equal to `path` by components, or the end.
StampViews::const_iterator find_stamp(const StampViews& stamps, std::string_view path);

// Agents whose observation finished with no problem, no file and no token;
// none at all when the snapshot carries a snapshot-wide failure. The
// completeness flag is not consulted.
std::set<std::string, std::less<>> cleanly_absent_agents(const SourceSnapshotView& view);

// Agents whose observation met a problem, which discovery has said.
std::set<std::string, std::less<>> troubled_agents(const SourceSnapshotView& view);

}  // namespace quorl::ingest_cache
