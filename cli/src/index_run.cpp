#include "index_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "adapter_ingest.h"
#include "beside.h"
#include "cache/event_delta.h"
#include "cache/event_layout.h"
#include "cache/event_sealed.h"
#include "cache/message_rows.h"
#include "cache/sessions_index.h"
#include "console.h"
#include "emit.h"
#include "fs/data_dir.h"
#include "fs/file_identity.h"
#include "fs/regular_files.h"
#include "fs/state_files.h"
#include "index_command.h"
#include "index_run/markers.h"
#include "index_run/sweep.h"
#include "index_run_state.h"
#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "ingest/source_health.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest_cache/agent_paths.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/snapshot_agents.h"
#include "ingest_cache/source_keys.h"
#include "ingest_cache/snapshot_view.h"
#include "model.h"
#include "ownership/derived_adoption.h"
#include "ownership/freshness_inspection.h"
#include "ownership/publication.h"
#include "ownership/verdict.h"
#include "printable.h"
#include "text.h"

namespace quorl::cli {

namespace {

using ownership::DerivedOwnership;


// The writer preflight under the lock: nothing when the run may go on (and
// whether it is owner-verified), or the reason to end read-only.
struct WriterPreflight {
  std::optional<std::string> readonly;
  bool owner_verified = false;
  bool adopted_notice = false;  // the takeover declined and printed its own notice
};

Result<WriterPreflight> writer_preflight(const std::filesystem::path& data_dir, bool claimed) {
  const DerivedOwnership verdict = ownership::verify_derived_ownership(data_dir);
  WriterPreflight out;
  switch (verdict.kind) {
    case DerivedOwnership::Kind::Owned:
      if (!claimed) return WriterPreflight{"derived write claim disappeared during writer preflight"};
      if (auto refusal = ownership::inspect_freshness_ownership(data_dir)) return WriterPreflight{*refusal};
      if (auto consumed = ownership::consume_retained_authority(data_dir); !consumed)
        return fail(std::move(consumed).error());
      out.owner_verified = true;
      return out;
    case DerivedOwnership::Kind::Unanchored:
      if (!claimed) return WriterPreflight{"derived ownership changed to ownerless during writer preflight"};
      if (auto refusal = ownership::inspect_freshness_ownership(data_dir)) return WriterPreflight{*refusal};
      return out;
    case DerivedOwnership::Kind::Foreign:
      if (!claimed) return WriterPreflight{"derived write claim disappeared during writer preflight"};
      if (auto refusal = ownership::inspect_freshness_ownership(data_dir))
        return WriterPreflight{verdict.reason + "; " + *refusal};
      if (auto declined = ownership::adopt_derived_stores(data_dir, verdict.reason)) {
        print_readonly_notice(*declined);
        out.adopted_notice = true;
      }
      return out;
    case DerivedOwnership::Kind::Clobbered:
    case DerivedOwnership::Kind::Unverifiable: return WriterPreflight{verdict.reason};
  }
  return out;
}


Result<std::optional<std::string>> read_file_capped(const std::filesystem::path& path, uint64_t limit) {
  auto read = read_file_guarded(path, limit);
  if (!read) return fail(cannot_read_error(path, read.error()));
  return std::move(*read);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The agents a decoded snapshot proves absent: cleanly absent ones, and the
// SQLite-store agents whose census found no conversation and no problem.
std::set<std::string> snapshot_agent_set(const IngestCache::SourceSnapshotView& view) {
  std::set<std::string> out;
  if (view.failed) return out;
  for (const auto& name : ingest_cache::cleanly_absent_agents(view)) out.insert(name);
  for (const auto& a : view.agents)
    if ((a.agent == "cursor" || a.agent == "crush") && a.tokens.empty() && a.problems == 0) out.insert(a.agent);
  return out;
}

// `.ingest.sig` as step one of the run reads it.
void read_old_signature(IndexRun& run) {
  const std::filesystem::path path = run.data_dir / index_run::INGEST_SIGNATURE_FILE;
  auto meta = lstat_metadata(path);
  auto read = read_regular_file_bounded(path);
  if (!read) {
    write_stderr("warning: ignoring unreadable ingest signature " + display_path(path) + ": " +
                 read.error().to_string() + "\n");
    return;
  }
  if (!*read) return;
  if (!is_valid_utf8(**read)) {
    write_stderr("warning: ignoring invalid ingest signature " + display_path(path) +
                 ": invalid utf-8 sequence\n");
    return;
  }
  run.old_signature = std::move(**read);
  if (meta) run.old_signature_mtime = meta->modified;
  run.derived_matches = index_run::derived_generation_matches(run.data_dir, *run.old_signature);
  if (!run.derived_matches)
    run.legacy_publication = index_run::legacy_publication_matches(run.data_dir, *run.old_signature);
  run.old_count = index_run::signature_message_count(*run.old_signature);
}

// What the last publication's inventory would be, had it been made past the
// preflight's issues where they are all of kinds passed over by rule: below
// each, the files the published inventory keeps there. A source passed over
// that way reads the same every time, so the run after may be unchanged.
std::optional<std::string> inventory_of(const IndexRun& run) {
  if (run.preflight_issues.empty() ||
      !std::ranges::all_of(run.preflight_issues, [](const SourceIssue& i) { return is_skip_kind(i.kind); }))
    return std::nullopt;
  auto published = decode_source_snapshot(*run.published_snapshot);
  if (!published) return std::nullopt;
  // The files of each agent's first record, looked up by each issue.
  ingest_cache::AgentPathSet kept;
  std::set<std::string_view> agents;
  for (const AdapterSnapshot& a : published->adapters)
    if (agents.insert(a.name).second)
      for (const SourceFile& f : a.files) kept.insert(a.name, f.path);
  std::vector<UnreadSource> unread;
  for (const SourceIssue& i : run.preflight_issues)
    unread.push_back(UnreadSource{i.agent, i.path, kept.any_within(i.agent, i.path), false, std::nullopt});
  return publication_inventory(*run.preflight, *run.published_snapshot, unread);
}

Status source_check(IndexRun& run) {
  auto policy = load_harness_policy();
  if (!policy) return fail(std::move(policy).error());
  run.policy = std::move(*policy);
  // The event proofs are checked on a thread of their own while the stores
  // are walked: neither reads what the other touches, and the walk takes
  // longest. A step that fails before the probe's answer is taken leaves
  // only what the probe itself repairs: proofs rewritten for a moved seal or
  // withdrawn, which the next run's probe would do the same way.
  Beside<Result<std::optional<SealedEventProofs>>> prober(
      [&run] { return probe_event_publication(run.data_dir / EVENTS_DIR, run.agents); });
  // Read before a preflight issue replaces the record's issues.
  auto recorded = load_source_health_issues(run.data_dir);
  if (run.rows) {
    set_emit_harness_prefixes(run.policy.prefixes);
  } else if (auto snapshot = discover_sources(run.agent, run.agent, false); !snapshot) {
    run.discovery_reason = snapshot.error().message();
    if (auto st = incomplete_ingest_report(run.data_dir, run.agent, {}, {}, *run.discovery_reason); !st) return st;
  } else {
    run.preflight = std::make_shared<const std::string>(std::move(*snapshot));
    run.preflight_issues = snapshot_issues(*run.preflight);
    if (!run.preflight_issues.empty()) {
      if (auto st = incomplete_ingest_report(run.data_dir, run.agent, run.preflight_issues, {},
                                             "a source was unreadable during preflight");
          !st)
        return st;
      run.skip_issue_seen = std::ranges::any_of(run.preflight_issues, [](const SourceIssue& i) {
        return is_skip_kind(i.kind);
      });
      run.busy_seen = std::ranges::any_of(run.preflight_issues, [](const SourceIssue& i) {
        return busy_sqlite_store(std::filesystem::path(i.path)).has_value();
      });
    }
  }
  run.failure_lapsed = !recorded || !lapsed_source_issues(*recorded, run.agent, run.preflight_issues).empty();
  read_old_signature(run);

  auto published = read_file_guarded(run.data_dir / SOURCE_SNAPSHOT_FILE, index_run::SNAPSHOT_READ_LIMIT);
  if (!published) return fail(cannot_read_error(run.data_dir / SOURCE_SNAPSHOT_FILE, published.error()));
  if (*published) {
    run.published_snapshot = std::make_shared<const std::string>(std::move(**published));
    std::string observed = observed_records(*run.published_snapshot);
    run.published_observed = observed.size() == run.published_snapshot->size()
                                 ? run.published_snapshot
                                 : std::make_shared<const std::string>(std::move(observed));
  }
  auto harness = read_file_capped(run.data_dir / HARNESS_PREFIXES_SNAPSHOT_FILE, HARNESS_POLICY_IDENTITY_LIMIT);
  if (!harness) return fail(std::move(harness).error());
  run.harness_snapshot = std::move(*harness);
  auto pending = read_file_capped(run.data_dir / INGEST_PENDING_FILE, index_run::SNAPSHOT_READ_LIMIT);
  if (!pending) return fail(std::move(pending).error());
  run.pending_snapshot = std::move(*pending);

  auto probed = prober.take();
  if (!probed) return fail(std::move(probed).error());
  run.event_probe = std::move(*probed);

  run.has_prior_state = metadata_readable(run.data_dir / ingest_cache::INGEST_CACHE_FILE) ||
                        metadata_readable(run.data_dir / SOURCE_SNAPSHOT_FILE) || run.old_signature.has_value() ||
                        metadata_readable(run.data_dir / MESSAGES_FILE) ||
                        metadata_readable(run.data_dir / REPLIES_FILE) ||
                        metadata_readable(run.data_dir / SESSIONS_FILE);
  run.snapshot_stable = run.preflight && run.published_snapshot &&
                        (*run.published_observed == *run.preflight || inventory_of(run) == *run.published_observed) &&
                        run.harness_snapshot && *run.harness_snapshot == run.policy.identity;
  run.pending_stable = run.preflight && run.pending_snapshot && *run.pending_snapshot == *run.preflight;
  run.events_need_reconstruction = !run.full && run.has_prior_state && !run.event_probe;
  run.source_retry =
      !run.full && !run.rows && (run.pending_snapshot || (!run.published_snapshot && run.has_prior_state));
  run.all_agents_rebuild = run.agent == "all" && (run.full || run.events_need_reconstruction);
  return {};
}

// Nothing changed since the last publication: renew the signature's time and
// clear what the preflight staged. Not while a failure is on record whose
// source may read again (put back as it was, it looks unchanged): the run
// that reads it brings what the failed read recorded up to date.
Result<bool> in_lock_shortcut(IndexRun& run, bool owner_verified) {
  if (!owner_verified || !run.derived_matches || run.full || run.rows || !run.snapshot_stable || !run.old_count ||
      !run.event_probe || (run.pending_snapshot && *run.pending_snapshot != *run.published_observed) ||
      run.failure_lapsed)
    return false;
  // A source that failed is read again by every run until it reads whole;
  // only what the engine passes over by rule is the same each time.
  if (std::ranges::any_of(run.preflight_issues, [](const SourceIssue& i) { return !is_skip_kind(i.kind); }))
    return false;
  if (auto st = write_file_atomically(run.data_dir / index_run::INGEST_SIGNATURE_FILE, *run.old_signature); !st)
    return fail(std::move(st).error());
  if (auto st = remove_file_if_exists(run.data_dir / SOURCE_ABSENCE_MARKER_FILE); !st) return fail(std::move(st).error());
  if (run.pending_snapshot)
    if (auto st = remove_file_if_exists(run.data_dir / INGEST_PENDING_FILE); !st) return fail(std::move(st).error());
  if (run.preflight_issues.empty())
    if (auto st = update_source_health(run.data_dir, run.agent); !st) return fail(std::move(st).error());
  run.phases.record("source-check");
  write_stdout("  unchanged since last index (" + std::to_string(*run.old_count) +
               " messages); skipped ingest + writes (" + whole_ms_since(run.start) + "ms)\n  phases: " +
               run.phases.list() + "\n");
  return true;
}

std::vector<std::filesystem::path> selected_roots(std::span<const Adapter* const> adapters) {
  std::vector<std::filesystem::path> roots;
  for (const Adapter* a : adapters)
    for (std::filesystem::path& root : a->source_roots()) roots.push_back(std::move(root));
  return roots;
}

// Whether an observation saw the agent to its end and found nothing under
// `root`: no file, and no problem on the way to it or below it.
bool observed_empty(const IngestCache::SourceSnapshotView& view, std::span<const SourceIssue> issues,
                    std::string_view agent, const std::filesystem::path& root) {
  if (view.failed) return false;
  auto seen = std::ranges::find_if(view.agents, [&](const auto& a) { return a.agent == agent; });
  if (seen == view.agents.end() || !seen->finished) return false;
  for (const auto& [path, stamp] : seen->files)
    if (ingest_cache::source_path_within(std::filesystem::path(path), root)) return false;
  return std::ranges::none_of(issues, [&](const SourceIssue& i) {
    const std::filesystem::path p(i.path);
    return i.agent == agent && (ingest_cache::source_path_within(p, root) || ingest_cache::source_path_within(root, p));
  });
}

// The store roots that this run's preflight and the observation before it
// (the staged snapshot of an unpublished run, else the published one) both
// found gone: not found now, as opposed to unreadable, and nothing under them
// either time. Such a root was deleted while the agent's other roots stay:
// its rows go as a deleted file's do.
IngestCache::ScopeSet gone_roots(const IndexRun& run, std::span<const Adapter* const> adapters,
                                 const IngestCache::SourceSnapshotView& current) {
  IngestCache::ScopeSet gone;
  const std::shared_ptr<const std::string> before =
      run.pending_snapshot ? std::make_shared<const std::string>(*run.pending_snapshot) : run.published_observed;
  if (!before) return gone;
  std::optional<IngestCache::SourceSnapshotView> previous;
  std::vector<SourceIssue> previous_issues;
  for (const Adapter* a : adapters) {
    for (const std::filesystem::path& root : a->source_roots()) {
      auto meta = lstat_metadata(root);
      if (meta || meta.error().kind() != ErrorKind::not_found) continue;
      if (!observed_empty(current, run.preflight_issues, a->name(), root)) continue;
      if (!previous) {
        previous = source_snapshot_view(before);
        previous_issues = snapshot_issues(*before);
      }
      if (observed_empty(*previous, previous_issues, a->name(), root)) gone.emplace(std::string(a->name()), root);
    }
  }
  return gone;
}

// The agents every source of whose last publication under their store roots
// lies under a root now gone: a store read whole that holds nothing now lost
// it all with them. Where the published snapshot says nothing, none.
IngestCache::NameSet gone_whole(std::span<const Adapter* const> adapters, const IngestCache::ScopeSet& gone,
                                const IngestCache::SourceSnapshotView* published) {
  IngestCache::NameSet out;
  if (!published || published->failed) return out;
  for (const Adapter* a : adapters) {
    auto gone_here = [&](std::string_view path) {
      return std::ranges::any_of(gone, [&](const auto& g) {
        return g.first == a->name() && path_starts_with(path, g.second.native());
      });
    };
    if (!std::ranges::any_of(gone, [&](const auto& g) { return g.first == a->name(); })) continue;
    auto seen = std::ranges::find_if(published->agents, [&](const auto& v) { return v.agent == a->name(); });
    if (seen == published->agents.end()) continue;
    const std::vector<std::filesystem::path> roots = a->source_roots();
    const bool whole = std::ranges::all_of(seen->files, [&](const auto& f) {
      const bool in_store = std::ranges::any_of(roots, [&](const auto& r) { return path_starts_with(f.first, r.native()); });
      return !in_store || gone_here(f.first);
    });
    if (whole) out.emplace(a->name());
  }
  return out;
}

// The sources of the selected agents that an observation before this run
// (`before`) listed and the preflight no longer does, as files or
// conversations, and not for a problem the preflight met on the way: what,
// without a parse cache, only a second observation can prove deleted. Each as
// (agent, path), or (agent, "") for a conversation.
std::vector<std::pair<std::string_view, std::string_view>> gone_cleanly(const IngestCache::SourceSnapshotView& before,
                                                                        const IngestCache::SourceSnapshotView& now,
                                                                        std::span<const SourceIssue> issues,
                                                                        std::span<const std::string> agents) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  auto selected = [&](std::string_view agent) { return std::ranges::find(agents, agent) != agents.end(); };
  ingest_cache::AgentPathSet issue_paths;
  for (const SourceIssue& i : issues) issue_paths.insert(i.agent, i.path);
  auto under_issue = [&](std::string_view agent, std::string_view path) {
    return path.empty() ? issue_paths.any_of(agent) : issue_paths.any_at_or_above(agent, path);
  };
  std::set<std::string_view, PathTextLess> listed;
  std::set<std::pair<std::string_view, std::string_view>> conversations;
  for (const auto& a : now.agents) {
    for (const auto& [path, stamp] : a.files) listed.insert(path);
    for (const auto& [id, token] : a.tokens) conversations.emplace(a.agent, id);
  }
  for (const auto& a : before.agents) {
    if (!selected(a.agent)) continue;
    for (const auto& [path, stamp] : a.files)
      if (!ingest_cache::is_sqlite_sidecar(path) && !listed.contains(path) && !under_issue(a.agent, path))
        out.emplace_back(a.agent, path);
    for (const auto& [id, token] : a.tokens)
      if (!conversations.contains({a.agent, id}) && !under_issue(a.agent, {})) out.emplace_back(a.agent, "");
  }
  return out;
}

bool vanished_cleanly(const IngestCache::SourceSnapshotView& before, const IngestCache::SourceSnapshotView& now,
                      std::span<const SourceIssue> issues, std::span<const std::string> agents) {
  if (before.failed || now.failed) return false;
  return !gone_cleanly(before, now, issues, agents).empty();
}

// Whether every source gone since the last publication was gone from the
// staged observation before this run too, which read its agent and saw
// nothing of it, nothing that observation listed is gone now, and nothing
// is unreadable now that was not then: the deletions two observations agree
// on, as two snapshots alike would. A source damaged and repaired in between
// makes the snapshots differ, not the deletions.
bool deletions_seen_twice(const IngestCache::SourceSnapshotView* published, const IngestCache::SourceSnapshotView& pending,
                          std::span<const SourceIssue> pending_issues, const IngestCache::SourceSnapshotView& now,
                          std::span<const SourceIssue> issues, std::span<const std::string> agents) {
  if (pending.failed || now.failed || (published && published->failed)) return false;
  const std::set<SourceIssue> then(pending_issues.begin(), pending_issues.end());
  for (const SourceIssue& i : issues)
    if (!then.contains(i)) return false;
  if (!gone_cleanly(pending, now, issues, agents).empty()) return false;
  if (!published) return true;
  ingest_cache::AgentPathSet then_paths;
  for (const SourceIssue& i : pending_issues) then_paths.insert(i.agent, i.path);
  for (const auto& [agent, path] : gone_cleanly(*published, now, issues, agents)) {
    auto seen = std::ranges::find_if(pending.agents, [&](const auto& v) { return v.agent == agent; });
    if (seen == pending.agents.end()) return false;
    const bool unsure = path.empty() ? then_paths.any_of(agent) : then_paths.any_at_or_above(agent, path);
    if (unsure) return false;
  }
  return true;
}

// Under an undecodable refusal, says that the cache is rebuilt from sources.
IngestCache::Recovered note_discarded_parse_cache(IngestCache::Recovered recovered) {
  if (recovered.second && ingest_cache::is_undecodable(*recovered.second))
    emit::human_line("  discarded an undecodable parse cache (" + std::string(ingest_cache::label(*recovered.second)) +
                     "); rebuilding it from sources");
  return recovered;
}

// Steps before the cache is chosen: absence bookkeeping, the staged snapshot,
// and the recovery modes' cache loads.
Status decide_repairs(IndexRun& run, std::span<const Adapter* const> adapters) {
  const std::filesystem::path cache_path = run.data_dir / ingest_cache::INGEST_CACHE_FILE;
  // An ordinary run's cache load reads only the cache's own files: it runs
  // while the snapshots are decoded and the pending snapshot is written.
  std::optional<Beside<IngestCache>> loader;
  if (!run.full && !run.events_need_reconstruction && !run.source_retry)
    loader.emplace([cache_path] { return IngestCache::load(cache_path); });
  // Each snapshot is decoded once; the path lists below view its bytes,
  // which the views share and the cache keeps.
  // The preflight's view is given up to the cache at the end of this step.
  // What the last publishing run observed tells what changed since; what
  // the published inventory holds (with a scoped run's carried records),
  // what the publication holds.
  std::shared_ptr<IngestCache::SourceSnapshotView> preflight_view;
  std::shared_ptr<const IngestCache::SourceSnapshotView> published_view;
  std::shared_ptr<const IngestCache::SourceSnapshotView> inventory_view;
  if (run.preflight)
    preflight_view = std::make_shared<IngestCache::SourceSnapshotView>(source_snapshot_view(run.preflight));
  if (run.published_observed)
    published_view =
        std::make_shared<const IngestCache::SourceSnapshotView>(source_snapshot_view(run.published_observed));
  inventory_view = run.published_observed == run.published_snapshot
                       ? published_view
                       : std::make_shared<const IngestCache::SourceSnapshotView>(
                             source_snapshot_view(run.published_snapshot));
  std::set<std::string> current_absent;
  if (preflight_view) current_absent = snapshot_agent_set(*preflight_view);
  IngestCache::ScopeSet gone;
  if (preflight_view && !run.rows) gone = gone_roots(run, adapters, *preflight_view);
  IngestCache::NameSet whole = gone_whole(adapters, gone, published_view.get());
  std::optional<std::set<std::string>> previous;
  if (!run.rows) {
    auto marker = read_source_absence_marker(run.data_dir / SOURCE_ABSENCE_MARKER_FILE);
    if (!marker) return fail(std::move(marker).error());
    if (*marker)
      previous = std::move(**marker);
    else if (published_view && !published_view->failed)
      previous = snapshot_agent_set(*published_view);
  }
  IngestCache::NameSet repeated;
  if (previous)
    for (const std::string& name : *previous)
      if (current_absent.contains(name)) repeated.insert(name);
  if (!run.rows)
    if (auto st = write_source_absence_marker(run.data_dir / SOURCE_ABSENCE_MARKER_FILE, current_absent); !st)
      return st;

  if (run.events_need_reconstruction)
    emit::human_line("  event publication incomplete; reparsing sources to reconstruct it");
  else if (run.source_retry)
    emit::human_line("  source validation incomplete; retrying changed sources before publication");

  const std::filesystem::path pending_path = run.data_dir / INGEST_PENDING_FILE;
  if (!run.full && run.pending_snapshot) {
    // Incomplete too: two observations alike of a store that cannot be read
    // are as stable as two of one that can, and a recovery waits for them.
    if (preflight_view && !preflight_view->failed && !run.pending_stable)
      if (auto st = write_file_atomically(pending_path, *run.preflight); !st) return st;
  } else {
    // Without a preflight, the last observation.
    const std::shared_ptr<const std::string>& data = run.preflight ? run.preflight : run.published_observed;
    if (!data || data->empty()) {
      if (auto st = remove_file_if_exists(pending_path); !st) return st;
    } else if (auto st = write_file_atomically(pending_path, *data); !st) {
      return st;
    }
  }

  // What the staged observation before this run and the preflight agree is
  // deleted since the last publication, where the two differ elsewhere.
  std::optional<bool> agreed;
  auto deletions_agreed = [&] {
    if (!agreed) {
      agreed = false;
      if (preflight_view && run.pending_snapshot) {
        const IngestCache::SourceSnapshotView pending = source_snapshot_view(*run.pending_snapshot);
        agreed = deletions_seen_twice(published_view.get(), pending, snapshot_issues(*run.pending_snapshot),
                                      *preflight_view, run.preflight_issues, run.agents);
      }
    }
    return *agreed;
  };
  const std::string hint = run.skip_issue_seen ? std::string(RECOVERS_HINT) : std::string();
  if (run.events_need_reconstruction) {
    if (!run.preflight)
      return fail("ingest recovery needs a complete preflight source snapshot" + reason_suffix(run.discovery_reason) +
                  "; retry once the sources can be enumerated");
    auto [cache, refusal] = note_discarded_parse_cache(IngestCache::repair(cache_path));
    using R = IngestCache::CacheDecodeRefusal;
    // Without a cache only a source gone since the last observation is at
    // stake: sources that cannot be read now the rule weighs like any other.
    auto vanished = [&] {
      if (!preflight_view) return true;
      if (deletions_agreed()) return false;
      if (published_view && vanished_cleanly(*published_view, *preflight_view, run.preflight_issues, run.agents))
        return true;
      return run.pending_snapshot && vanished_cleanly(source_snapshot_view(*run.pending_snapshot), *preflight_view,
                                                      run.preflight_issues, run.agents);
    };
    if (refusal && (*refusal == R::MissingFile || *refusal == R::UnreadableFile || *refusal == R::ForeignOwner) &&
        !run.snapshot_stable && !run.pending_stable && vanished())
      return fail("ingest recovery needs a valid parse cache (" + std::string(ingest_cache::label(*refusal)) +
                  ") or two stable source snapshots; retry" + (run.skip_issue_seen ? hint : " or run --full"));
    run.cache.emplace(std::move(cache));
  } else if (run.source_retry) {
    if (!run.preflight)
      return fail("source retry needs a complete preflight source snapshot" + reason_suffix(run.discovery_reason) +
                  "; retry once the sources can be enumerated");
    run.cache.emplace(note_discarded_parse_cache(IngestCache::guarded_retry(cache_path)).first);
  }
  run.phases.record("source-check");

  // The published snapshot's agents and paths; from its view when that
  // decodes, else (another format version) from its records.
  // Path lists are views in component order; of two texts of one path the
  // first seen stays: the published snapshot's, the pending one's, then the
  // preflight's.
  const bool preflight_decoded = preflight_view && !preflight_view->failed;
  ingest_cache::PathViews preflight_paths;
  // What the preflight's path views need kept: its bytes, not its records.
  std::shared_ptr<const void> preflight_texts;
  if (preflight_decoded) {
    preflight_paths = ingest_cache::listed_paths(*preflight_view);
    preflight_texts = std::make_shared<const std::vector<std::shared_ptr<const std::string>>>(preflight_view->texts);
  }
  IngestCache::NameSet published_agents;
  ingest_cache::PathViews published_paths;
  std::shared_ptr<const void> published_texts;
  // The agents the published inventory speaks for, and the paths it lists;
  // none when it does not decode, which proves nothing either way.
  std::optional<IngestCache::NameSet> inventoried;
  ingest_cache::PathViews inventory_paths;
  // Each agent's paths apart, where the inventory decodes: another agent's
  // files in a scope prove nothing of this one's.
  std::optional<ingest_cache::AgentPathViews> inventory_of;
  std::shared_ptr<const void> inventory_texts;
  if (published_view && !published_view->failed) {
    published_agents = ingest_cache::expected_agents(*published_view);
    published_paths = ingest_cache::listed_paths(*published_view);
    published_texts = published_view;
    // Usually the same paths as the preflight's: then the published snapshot
    // is not kept for them, and its bytes go at the end of this step.
    if (preflight_decoded && std::ranges::equal(published_paths, preflight_paths)) {
      published_paths = preflight_paths;
      published_texts = preflight_texts;
    }
    inventoried.emplace();
    for (const auto& a : inventory_view->agents) inventoried->insert(a.agent);
    // The views borrow the inventory's bytes, which the run holds anyway.
    inventory_of = ingest_cache::listed_paths_by_agent(*inventory_view);
    inventory_texts =
        std::make_shared<const std::vector<std::shared_ptr<const std::string>>>(inventory_view->texts);
  } else if (run.published_snapshot) {
    auto found = std::make_shared<const SnapshotAgentsAndPaths>(snapshot_agents_and_paths(*run.published_snapshot));
    if (found->decoded) inventoried.emplace(found->recorded.begin(), found->recorded.end());
    published_agents.insert(found->agents.begin(), found->agents.end());
    published_paths.assign(found->paths.begin(), found->paths.end());
    published_texts = found;
    inventory_paths = published_paths;
    inventory_texts = published_texts;
  }
  deletions_agreed();  // the views it reads go here
  published_view.reset();
  inventory_view.reset();
  IngestCache::NameSet expected_agents;
  ingest_cache::PathViews expected_paths;
  auto expected_texts = std::make_shared<std::vector<std::shared_ptr<const void>>>();
  if (!run.full) {
    expected_agents = published_agents;
    expected_paths = published_paths;
    expected_texts->push_back(published_texts);
    if (run.pending_snapshot) {
      auto found = std::make_shared<const SnapshotAgentsAndPaths>(snapshot_agents_and_paths(*run.pending_snapshot));
      expected_agents.insert(found->agents.begin(), found->agents.end());
      const ingest_cache::PathViews pending(found->paths.begin(), found->paths.end());
      expected_paths = ingest_cache::merge_path_views(expected_paths, pending);
      expected_texts->push_back(std::move(found));
    }
  }
  if (preflight_decoded) {
    for (const std::string& agent : ingest_cache::expected_agents(*preflight_view)) expected_agents.insert(agent);
    expected_paths = ingest_cache::merge_path_views(expected_paths, preflight_paths);
    expected_texts->push_back(preflight_texts);
  }
  // A scoped run's inventory carries the others' records from the one before
  // it; an agent of which neither holds a record (or an inventory that does
  // not decode) is one it says nothing of, which is no proof that nothing of
  // theirs was published. Its issues are no such gap: below a source it could
  // not read, its files are what the publication holds.
  IngestCache::ScopeSet blind;
  if (inventoried) {
    for (std::string_view name : selected_adapter_names("all"))
      if (!inventoried->contains(name)) blind.emplace(std::string(name), std::filesystem::path("/"));
  }

  // Load the cache. What is above reads only the snapshots: it runs while
  // the cache loads.
  // A source passed over by rule, or one too busy to read, keeps its last
  // good rows in a full run too: the last publication's cache holds them.
  const bool full_past_unread = run.full && run.has_prior_state && (run.skip_issue_seen || run.busy_seen);
  if (full_past_unread)
    run.cache.emplace(note_discarded_parse_cache(IngestCache::repair(cache_path)).first);
  else if (run.full && run.agent == "all")
    run.cache.emplace(IngestCache::cold());
  else if (run.full)
    run.cache.emplace(IngestCache::cold_for(cache_path, IngestCache::NameSet(run.agents.begin(), run.agents.end()),
                                            selected_roots(adapters)));
  else if (!run.cache)
    run.cache.emplace(loader ? loader->take() : IngestCache::load(cache_path));
  IngestCache& cache = *run.cache;
  cache.set_repair_expectations(std::move(expected_agents), std::move(expected_paths), std::move(expected_texts));
  if (inventoried) {
    if (inventory_of)
      cache.set_published_material(std::move(*inventory_of), std::move(inventory_texts));
    else
      cache.set_published_material(std::move(inventory_paths), std::move(inventory_texts));
    cache.set_published_blind_scopes(std::move(blind));
  } else if (!run.has_prior_state) {
    cache.set_published_material({});
  }
  if (preflight_decoded) cache.set_current_source_snapshot(std::move(*preflight_view));
  if ((run.full || run.source_retry) && !repeated.empty()) cache.allow_repeated_missing_roots(std::move(repeated));
  // A full run past an unread source still proves a deletion as a cold one
  // does: a cached source found gone, with no link on its way, goes with its
  // rows and its event streams. What lies behind the unread source is never
  // found gone, and stays.
  if (run.events_need_reconstruction || full_past_unread) cache.allow_validated_repair_deletions();
  cache.set_gone_roots(std::move(gone), std::move(whole));
  // A scoped run that found no parse cache to carry the other agents'
  // entries over has nothing by which to witness what was published of
  // them: it saves no cache, so the next run that reads those agents finds
  // none either and reads them whole. Their event proofs are not this run's
  // to touch: they still vouch for what is published of them. A full run
  // past an unread source carries them in the whole base it decoded.
  if (run.agent != "all" && run.has_prior_state && !cache.others_carried() && !cache.last_good_base())
    cache.withhold_save();
  if (cache.discarded_base() && (run.snapshot_stable || run.pending_stable || deletions_agreed()))
    cache.confirm_discarded_base_observation();

  std::vector<std::string> skipped;
  for (const SourceIssue& issue : run.preflight_issues) {
    if (!is_skip_kind(issue.kind)) continue;
    if (!run.first_skip_path) run.first_skip_path = issue.path;
    skipped.push_back(issue.path);
  }
  for (const std::string& session : cache.sessions_under(skipped)) run.census.insert(session);
  // Decoded where needed above; nothing after this reads the bytes again.
  run.published_snapshot.reset();
  run.published_observed.reset();
  run.pending_snapshot.reset();
  run.phases.record("load-cache");
  return {};
}

}  // namespace

bool is_skip_kind(std::string_view kind) {
  return kind == "invalid-mtime" || kind == "unsupported-link" || kind == "permission-denied" ||
         kind == UNSUPPORTED_FILE_TYPE;
}

std::string reason_suffix(const std::optional<std::string>& reason) {
  return reason ? " (" + printable(*reason) + ")" : std::string();
}

void PhaseTimings::record(std::string_view name) {
  const auto now = RunClock::now();
  phases_.emplace_back(name, std::chrono::duration_cast<std::chrono::milliseconds>(now - since_).count());
  since_ = now;
}

std::string PhaseTimings::list() const {
  std::string out;
  for (const auto& [name, ms] : phases_) {
    if (!out.empty()) out += " · ";
    out += name;
    out += ' ';
    out += std::to_string(ms);
    out += "ms";
  }
  return out;
}

std::string whole_ms_since(RunClock::time_point since) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f", std::chrono::duration<double, std::milli>(RunClock::now() - since).count());
  return buf;
}

index_run::EventProofsSealed event_proofs_sealed() {
  return [](const std::filesystem::path& events_dir, std::span<const std::string_view> agents) {
    const std::vector<std::string> names(agents.begin(), agents.end());
    return verify_event_proofs_sealed(events_dir, names).has_value();
  };
}

Status run_index(std::string_view agent, bool full, RunClock::time_point start, ownership::AdoptionClaimGuard* claim) {
  IndexRun run;
  run.phases = PhaseTimings(RunClock::now());
  run.agent = std::string(agent);
  run.full = full;
  run.rows = emit::on();
  run.start = start;
  auto data_dir = fs::resolve_data_dir();
  if (!data_dir) return fail(std::move(data_dir).error());
  run.data_dir = std::move(*data_dir);
  auto preflight = writer_preflight(run.data_dir, claim != nullptr);
  if (!preflight) return fail(std::move(preflight).error());
  if (preflight->readonly) {
    print_readonly_notice(*preflight->readonly);
    return {};
  }
  if (preflight->adopted_notice) return {};
  index_run::sweep_stale_staging_files(run.data_dir);

  auto adapters = select_adapters(run.agent);
  if (!adapters) return fail(std::move(adapters).error());
  for (const Adapter* a : *adapters) run.agents.emplace_back(a->name());
  if (auto st = source_check(run); !st) return st;
  auto shortcut = in_lock_shortcut(run, preflight->owner_verified);
  if (!shortcut) return fail(std::move(shortcut).error());
  if (*shortcut) return {};
  if (auto st = decide_repairs(run, *adapters); !st) return st;

  run.complete_ingest = !run.cache->warm() || run.events_need_reconstruction || run.full;
  auto ingested = run_adapter_ingest(*adapters, *run.cache, run.policy.prefixes);
  if (!ingested) return fail(std::move(ingested).error());
  run.ingested = std::move(*ingested);
  run.phases.record("ingest+dedupe");
  return publish_index_run(run);
}

}  // namespace quorl::cli
