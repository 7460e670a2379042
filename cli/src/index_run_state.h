#pragma once
// What the index run fixes before ingest and hands to its publication step.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/event_generation.h"
#include "error.h"
#include "harness_policy.h"
#include "ingest/registry_ingest.h"
#include "ingest/source_snapshot.h"
#include "ingest_cache/ingest_cache.h"

namespace quorl::cli {

using RunClock = std::chrono::steady_clock;

// Phases in the order they finish; each one's clock starts when the previous
// one was recorded.
class PhaseTimings {
 public:
  explicit PhaseTimings(RunClock::time_point first) : since_(first) {}
  void record(std::string_view name);
  // "{name} {ms}ms" joined by " · ".
  std::string list() const;

 private:
  RunClock::time_point since_;
  std::vector<std::pair<std::string_view, uint64_t>> phases_;
};

// Milliseconds since `since`, rounded, as the summary lines print them.
std::string whole_ms_since(RunClock::time_point since);

struct IndexRun {
  std::filesystem::path data_dir;
  std::string agent;
  bool full = false;
  bool rows = false;  // --emit-rows
  RunClock::time_point start;
  PhaseTimings phases{RunClock::now()};
  std::vector<std::string> agents;  // selected adapter names, registry order

  HarnessPolicy policy;
  // Encoded snapshot of this run's discovery; shared with the source views.
  std::shared_ptr<const std::string> preflight;
  std::vector<SourceIssue> preflight_issues;
  std::optional<std::string> discovery_reason;
  bool skip_issue_seen = false;
  // A preflight issue names a store found busy (ingest/sqlite_snapshot.h):
  // one being written throughout the patience of its reads.
  bool busy_seen = false;
  // `.source-health.json` held, as the run began, a failure of the selection
  // that the preflight no longer names, or could not be read: a source that
  // failed may read again, and only a run that reads it renews what the
  // failed read recorded.
  bool failure_lapsed = false;

  std::optional<std::string> old_signature;  // valid UTF-8 text of `.ingest.sig`
  std::optional<FileTime> old_signature_mtime;
  std::optional<uint64_t> old_count;
  bool derived_matches = false;

  // `.source_snapshot.bin` and `.ingest_pending.bin` are dropped once the
  // cache is set up; the preflight's encoding once the sources are validated.
  std::shared_ptr<const std::string> published_snapshot;  // `.source_snapshot.bin`, shared likewise
  std::optional<std::string> harness_snapshot;    // `.harness_prefixes.snapshot`
  std::optional<std::string> pending_snapshot;    // `.ingest_pending.bin`
  std::optional<SealedEventProofs> event_probe;   // set when the publication is complete

  bool has_prior_state = false;
  bool snapshot_stable = false;
  bool pending_stable = false;
  bool events_need_reconstruction = false;
  bool source_retry = false;
  bool all_agents_rebuild = false;
  bool legacy_publication = false;
  bool complete_ingest = false;

  std::optional<std::string> first_skip_path;
  std::set<std::string> census;  // sessions published under unreadable scopes

  std::optional<IngestCache> cache;
  RegistryOutput ingested;

  bool harness_changed() const { return !harness_snapshot || *harness_snapshot != policy.identity; }
};

inline constexpr std::string_view RECOVERS_HINT =
    " - the index recovers automatically once the source is readable again";

// The issue kinds that skip a source the run may publish past.
bool is_skip_kind(std::string_view kind);
// " ({reason})" made printable, or nothing.
std::string reason_suffix(const std::optional<std::string>& reason);

// The source outcome, staging and the publication that follow ingest.
Status publish_index_run(IndexRun& run);

}  // namespace quorl::cli
