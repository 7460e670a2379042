// After ingest: whether the sources were read well enough to publish, the
// staged cache and signature, and one of the two publications.

#include <sys/stat.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_group.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unordered_set>
#include <variant>

#include "adapter_ingest.h"
#include "beside.h"
#include "boundary_stats/build.h"
#include "boundary_stats/cache_file.h"
#include "cache/event_delta.h"
#include "cache/event_layout.h"
#include "cache/event_publication.h"
#include "cache/row_files_job.h"
#include "cache/sessions_index.h"
#include "emit.h"
#include "fs/data_dir.h"
#include "fs/path_components.h"
#include "fs/state_files.h"
#include "index_run/freshness.h"
#include "index_run/markers.h"
#include "index_run/sweep.h"
#include "index_run_state.h"
#include "ingest/discovery.h"
#include "ingest/source_health.h"
#include "ingest_cache/agent_paths.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/pass_results.h"
#include "intake.h"
#include "message_set_digest.h"
#include "ownership/publication.h"
#include "printable.h"
#include "signalled_task.h"
#include "text.h"

namespace quorl::cli {

namespace {


constexpr std::string_view KEPT = "; retained the old generation";


bool trimmed_eq(std::string_view a, std::string_view b) { return trim_white_space(a) == trim_white_space(b); }

// Side by side: finding the first visible character decodes every reply's
// leading white space.
uint64_t count_nonempty_field(std::span<const Message> messages) {
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, messages.size(), 4096), uint64_t{0},
      [messages](const tbb::blocked_range<size_t>& r, uint64_t n) {
        for (size_t i = r.begin(); i != r.end(); ++i)
          if (!trim_start_white_space(messages[i].reply).empty()) ++n;
        return n;
      },
      std::plus<>());
}

uint64_t count_with_model(std::span<const Message> messages) {
  uint64_t n = 0;
  for (const Message& m : messages)
    if (!m.model.empty()) ++n;
  return n;
}

// The first issue of the run that it may not publish past, as
// `format_source_issue` shows it: one whose source's last good rows were not
// served and of which the published files do not prove that nothing was
// ever published. None when the run may publish.
std::optional<std::string> first_uncovered_issue(std::span<const SourceIssue> issues,
                                                 std::span<const SourceReadIssue> read_issues,
                                                 const IngestCache& cache) {
  for (const SourceIssue& issue : issues)
    if (!cache.covered(issue.agent, issue.path)) return format_source_issue(std::span(&issue, 1), {});
  for (const SourceReadIssue& r : read_issues)
    if (!cache.covered(r.agent, r.unread())) return format_source_issue({}, std::span(&r, 1));
  return std::nullopt;
}

// The sources a run publishes past, each with whether last good rows of it
// (or of what lies below it) are in the publication: then what the published
// inventory records there stays. A
// read issue on a source that a preflight issue names is that issue's: the
// preflight issue stands for it.
std::vector<UnreadSource> unread_sources(std::span<const SourceIssue> issues,
                                         std::span<const SourceReadIssue> read_issues, const IngestCache& cache) {
  std::vector<UnreadSource> out;
  ingest_cache::AgentPathSet named;
  for (const SourceIssue& i : issues) {
    out.push_back(UnreadSource{i.agent, i.path, cache.served_within(i.agent, i.path), false, std::nullopt});
    named.insert(i.agent, i.path);
  }
  for (const SourceReadIssue& r : read_issues) {
    if (named.contains(r.agent, r.path)) continue;
    out.push_back(UnreadSource{r.agent, r.path, cache.served_within(r.agent, r.path),
                               cache.rows_read_within(std::filesystem::path(r.path)),
                               SourceIssue{r.agent, lossy_utf8(r.path), r.kind, r.reason}});
  }
  return out;
}

// Pool work started on this thread and waited for on every way out of its
// scope, so that nothing it uses goes before it ends.
struct PoolWork {
  tbb::task_group group;
  PoolWork() = default;
  PoolWork(const PoolWork&) = delete;
  PoolWork& operator=(const PoolWork&) = delete;
  // Only reached waiting on a way out that already reports an error.
  ~PoolWork() {
    try {
      group.wait();
    } catch (...) {
    }
  }
};

double ms_of(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Outcome {
  bool clean_preflight = false;
  // Every issue is covered: the run publishes past them, and its inventory
  // records what it holds of each unread source.
  bool issues_covered = false;
  std::vector<UnreadSource> unread;
  // Some unread source failed (as opposed to being passed over by rule).
  bool retried = false;
  // The last published inventory, where the run publishes past an unread
  // source (what it lists of the rows kept stays in the inventory) or is
  // scoped (its records of the other agents stay).
  std::optional<std::string> previous;
};

Result<Outcome> source_outcome(IndexRun& run) {
  IngestCache& cache = *run.cache;
  Outcome o;
  o.clean_preflight = cache.source_snapshot_safe() && run.preflight_issues.empty() && !run.discovery_reason;
  const auto& read = cache.source_read_issues();
  // A run that did not load the last publication's cache (a full one) asks
  // it, where an issue stands: it knows what each source gave, where the
  // published inventory knows only which sources there were.
  if ((!run.preflight_issues.empty() || !read.empty()) && !cache.last_good_base())
    cache.read_published_cache(run.data_dir / ingest_cache::INGEST_CACHE_FILE);
  std::optional<std::string> refused = first_uncovered_issue(run.preflight_issues, read, cache);
  if (!o.clean_preflight && !run.discovery_reason && run.preflight && !refused) {
    o.issues_covered = true;
    o.unread = unread_sources(run.preflight_issues, read, cache);
    o.retried = std::ranges::any_of(o.unread, [](const UnreadSource& u) { return u.read_issue.has_value(); }) ||
                std::ranges::any_of(run.preflight_issues, [](const SourceIssue& i) { return !is_skip_kind(i.kind); });
  }
  // Where it cannot be read a scoped inventory carries no record of the
  // others, which proves nothing either way.
  if (run.agent != "all" || !o.unread.empty()) {
    auto previous = read_file_guarded(run.data_dir / SOURCE_SNAPSHOT_FILE, index_run::SNAPSHOT_READ_LIMIT);
    if (previous && *previous) o.previous = std::move(**previous);
    // Nothing was published before a data directory's first run: of the
    // agents a scoped one does not read, its publication holds nothing.
    if (!o.previous && run.agent != "all" && !run.has_prior_state) o.previous = empty_publication_inventory();
  }
  if (o.clean_preflight) {
    if (auto st = update_source_health(run.data_dir, run.agent); !st) return fail(std::move(st).error());
  } else if (auto st = incomplete_ingest_report(run.data_dir, run.agent, run.preflight_issues, read,
                                                "a source became unavailable while it was being read");
             !st) {
    return fail(std::move(st).error());
  }

  if (refused) {
    // A complete ingest replaces the whole generation; any other run would
    // drop the rows of that source.
    if (run.has_prior_state && run.complete_ingest)
      return fail(std::string(run.events_need_reconstruction ? "event repair" : "complete ingest") +
                  " observed an unavailable/incomplete source" + reason_suffix(refused) + std::string(KEPT) +
                  (run.skip_issue_seen ? std::string(RECOVERS_HINT) : std::string(" and will retry")));
    return fail("ingest could not read a source" + reason_suffix(refused) + " and had no complete cache fallback; " +
                (run.has_prior_state ? "retained the old generation" : "no generation was published") +
                (run.skip_issue_seen ? std::string(RECOVERS_HINT) : std::string()));
  }
  if (!run.rows && run.complete_ingest && !run.preflight)
    return fail("complete ingest could not capture a preflight source snapshot; no generation was published");
  // A run with rows on observes its sources only after the ingest; what it
  // could not read it publishes past as any other run does.
  if (run.rows && !read.empty()) {
    o.unread = unread_sources({}, read, cache);
    if (!o.unread.empty() && !o.previous) {
      auto previous = read_file_guarded(run.data_dir / SOURCE_SNAPSHOT_FILE, index_run::SNAPSHOT_READ_LIMIT);
      if (previous && *previous) o.previous = std::move(**previous);
    }
  }
  return o;
}

// The intake lines, one per agent that read anything this run.
Status print_intake(Result<std::map<std::string, AgentIntakeTotals>> totals) {
  if (!totals) return fail(std::move(totals).error());
  for (const auto& [agent, t] : *totals) {
    std::string line = "  [" + agent + "] " + std::to_string(t.files) + " parsed files: " + std::to_string(t.seen) +
                       " seen -> " + std::to_string(t.rows) + " rows · " + std::to_string(t.agent_rows) +
                       " agent-side · " + std::to_string(t.skipped) + " skipped";
    if (t.errors != 0) line += " · " + std::to_string(t.errors) + " PARSE ERROR(S)";
    emit::human_line(line);
  }
  return {};
}

// The sources observed a second time before the publication, and how long
// that took.
struct Validation {
  SourceValidation result;
  // Where the sources could not be confirmed, what the run read: its
  // preflight, or, for a run without one, an observation after the ingest.
  // The publication's inventory must still list every source it holds rows
  // from, or a later run without the parse cache would take a source that
  // cannot be read for one never published, and drop its rows.
  std::shared_ptr<const std::string> read;
  RunClock::duration elapsed;
};

Validation validate(const IndexRun& run, const Outcome& o) {
  const auto start = RunClock::now();
  SourceValidation v =
      validate_sources(run.agent, run.preflight ? std::optional<std::string_view>(*run.preflight) : std::nullopt,
                       run.policy.identity, o.clean_preflight, o.issues_covered);
  std::shared_ptr<const std::string> read;
  if (std::holds_alternative<SourceValidation::Unconfirmed>(v.form)) {
    if (run.preflight) {
      read = run.preflight;
    } else if (run.rows) {
      // A source found unreadable here was read whole by the ingest, or
      // not at all: its rows may be new, and no inventory can list them.
      auto seen = discover_sources(run.agent, run.agent, false);
      const bool named = seen && std::ranges::all_of(snapshot_issues(*seen), [&](const SourceIssue& i) {
        return std::ranges::any_of(o.unread, [&](const UnreadSource& u) {
          return u.agent == i.agent && paths_equal(std::filesystem::path(i.path), std::filesystem::path(u.path));
        });
      });
      if (named) {
        auto previous = read_file_guarded(run.data_dir / SOURCE_SNAPSHOT_FILE, index_run::SNAPSHOT_READ_LIMIT);
        std::optional<std::string_view> before;
        if (previous && *previous) before = **previous;
        read = std::make_shared<const std::string>(listed_as_before(*seen, before));
      }
    }
  }
  return Validation{std::move(v), std::move(read), RunClock::now() - start};
}

// The snapshot that may be published, or none; an unreadable source fails
// the run. Past unread sources it is the publication's inventory.
Result<std::optional<index_run::ValidatedSnapshot>> postflight(const IndexRun& run, Validation v,
                                                               const Outcome& o) {
  auto confirmed = resolve_source_validation(run.data_dir, run.agent, std::move(v.result));
  if (!confirmed) return fail(std::move(confirmed).error());
  if (!*confirmed && !v.read) return std::optional<index_run::ValidatedSnapshot>();
  const bool inventory_only = !*confirmed;
  std::string snapshot = inventory_only ? *v.read : std::move((*confirmed)->snapshot);
  std::string policy_identity = inventory_only ? std::string() : std::move((*confirmed)->policy_identity);
  bool past_unread = false;
  if (!o.unread.empty()) {
    auto inventory = publication_inventory(snapshot, o.previous, o.unread);
    if (!inventory) return std::optional<index_run::ValidatedSnapshot>();
    // A source passed over by rule reads the same every time; one that
    // failed is read again until it reads whole.
    past_unread = *inventory != snapshot && o.retried;
    snapshot = std::move(*inventory);
  }
  if (run.agent != "all" && o.previous) snapshot = with_others_carried(std::move(snapshot), *o.previous);
  return std::optional<index_run::ValidatedSnapshot>(
      index_run::ValidatedSnapshot{std::move(snapshot), std::move(policy_identity), past_unread, inventory_only});
}

// The sources were confirmed: not only an inventory of what the run read.
bool confirmed(const std::optional<index_run::ValidatedSnapshot>& validated) {
  return validated && !validated->inventory_only;
}

// The parse cache commit opens the publication. Sessions changed by this run
// reach `.changed_sessions` first: once the cache is committed the next run
// sees them as unchanged, so a publication failing after the commit would
// otherwise lose their notification.
Status commit_cache(IndexRun& run, const index_run::MarkerRequest& markers, IngestCache::StagedCache staged,
                    bool delta_absent, bool withdraw_stats) {
  if (auto refused = ownership::refuse_after_source_parsing(run.data_dir); !refused) return refused;
  if (auto merged = index_run::merge_changed_sessions_file(run.data_dir, index_run::changed_sessions_of(markers),
                                                           markers.full);
      !merged)
    return merged;
  // The statistics are updated from the previous file for the sessions this
  // run touched. Once the cache is committed a later run no longer sees them
  // as touched, so the file goes first when it is to change: a run that dies
  // before writing the new statistics leaves the next one to count every
  // family again.
  if (withdraw_stats)
    if (auto st = remove_file_if_exists(run.data_dir / boundary_stats::BOUNDARY_STATS_CACHE_FILE); !st) return st;
  return ownership::publish_derived_ownership(run.data_dir, run.data_dir / EVENTS_DIR, run.agents, std::move(staged),
                                              delta_absent);
}

// Markers, the signature's time where the run may not renew it, and the
// validated snapshot.
Status finish_markers(IndexRun& run, const index_run::MarkerRequest& markers, const Outcome& o,
                      const std::optional<index_run::ValidatedSnapshot>& validated) {
  auto written = index_run::publish_index_markers(markers);
  if (!written) return fail(std::move(written).error());
  if (run.old_signature_mtime && run.old_signature_mtime->valid())
    if (auto st = index_run::set_file_mtime(run.data_dir / index_run::INGEST_SIGNATURE_FILE,
                                            run.old_signature_mtime->sec, run.old_signature_mtime->nsec,
                                            !o.clean_preflight && *written && !confirmed(validated));
        !st)
      return st;
  return {};
}

Status publish_snapshot(IndexRun& run, const std::optional<index_run::ValidatedSnapshot>& validated) {
  auto promoted = index_run::publish_source_snapshot(validated, run.data_dir / SOURCE_SNAPSHOT_FILE,
                                                     run.data_dir / HARNESS_PREFIXES_SNAPSHOT_FILE,
                                                     run.data_dir / INGEST_PENDING_FILE);
  if (!promoted) return fail(std::move(promoted).error());
  if (confirmed(validated))
    if (auto st = remove_file_if_exists(run.data_dir / SOURCE_ABSENCE_MARKER_FILE); !st) return st;
  run.phases.record("source-publish");
  return {};
}

}  // namespace

Status publish_index_run(IndexRun& run) {
  auto outcome = source_outcome(run);
  if (!outcome) return fail(std::move(outcome).error());
  const Outcome o = *outcome;
  IngestCache& cache = *run.cache;
  const std::vector<Message>& messages = run.ingested.messages;
  const std::filesystem::path cache_path = run.data_dir / ingest_cache::INGEST_CACHE_FILE;

  StagedCacheAndSignature staged = stage_cache_and_digest_job(cache, cache_path, messages);
  if (!staged.staged) return fail(std::move(staged.staged).error());
  const std::string& signature = staged.signature;

  // Once staged, the cache holds nothing the rest of the run reads but its
  // event files and touched sessions: its decoded entries and snapshot views
  // go before the derived files are built.
  const std::set<std::string> live = cache.live_event_files();
  const std::set<std::string> prune = cache.event_prune_files(live);
  const std::set<std::string> touched_sessions = cache.touched();
  run.cache.reset();

  // The second observation of the sources, which reads only the stores and
  // the harness policy, runs beside the intake statistics, which read no
  // source. It starts once the cache is gone: the cache's many small blocks,
  // given back while the observation made its own, queued both on the heap.
  // The data directory is written from this thread alone.
  Beside<Validation> validation([&run, o] { return validate(run, o); });

  if (auto st = print_intake(flush_intake_stats(run.data_dir / INTAKE_STATS_FILE)); !st) return st;

  const bool unchanged = !run.full && run.old_signature &&
                         (run.derived_matches || (run.legacy_publication && !run.source_retry)) &&
                         trimmed_eq(signature, *run.old_signature);
  // A new message set's row files are rendered on the pool into temporary
  // files while the observation ends; they go in place once the cache is
  // committed, and are removed on any other way out of this step. Unless the
  // changed-session marker becomes "*", the sessions entering or leaving the
  // published set are found beside the rendering.
  const bool full_marker = run.harness_changed() || run.complete_ingest;
  const RowFilePaths paths = RowFilePaths::in(run.data_dir);
  std::optional<StagedRowFiles> staged_rows;
  PoolWork row_staging;
  if (!unchanged)
    row_staging.group.run(
        [&] { staged_rows.emplace(stage_row_files_job(messages, paths, signature, !full_marker)); });
  Validation checked = validation.take();
  const RunClock::duration postflight_time = checked.elapsed;
  // The observation repeats the preflight's encoding where it confirms it.
  run.preflight.reset();
  run.phases.record("stage-cache+content-sig");

  const std::filesystem::path events_dir = run.data_dir / EVENTS_DIR;
  EventDelta delta;
  if (run.event_probe && !run.complete_ingest)
    delta = check_event_delta(EventDeltaInput{run.ingested.events, events_dir, live, run.agents, prune});
  const EventPublishInput events_in{run.ingested.events, events_dir, live, run.agents, run.complete_ingest, prune,
                                    run.event_probe ? &*run.event_probe : nullptr};

  index_run::MarkerRequest markers;
  markers.data_dir = run.data_dir;
  markers.signature = signature;
  markers.messages = messages;
  markers.touched = &touched_sessions;
  markers.renumbered = &run.ingested.renumbered_sessions;
  markers.full = full_marker;

  if (unchanged) {
    if (run.legacy_publication && !index_run::legacy_publication_matches(run.data_dir, *run.old_signature))
      return fail("legacy publication changed before its generation-bound upgrade");
    auto validated = postflight(run, std::move(checked), o);
    if (!validated) return fail(std::move(validated).error());
    markers.reuse_signature = !o.clean_preflight && !confirmed(*validated);
    if (run.legacy_publication) {
      if (!confirmed(*validated) ||
          !index_run::legacy_publication_matches_except_event_stats(run.data_dir, *run.old_signature))
        return fail("legacy publication changed during its generation-bound upgrade");
      if (auto st = refresh_session_family_meta(messages, run.data_dir / SESSION_FAMILY_FILE,
                                                trim_white_space(signature));
          !st)
        return fail(std::move(st).error());
    }
    if (auto st = commit_cache(run, markers, std::move(*staged.staged), !delta.has_value(), false); !st) return st;
    auto published = publish_event_delta(delta, events_in, run.all_agents_rebuild);
    if (!published) return fail(std::move(published).error());
    if (!published->complete) return fail("event publication remained incomplete after reconstruction");
    if (auto st = finish_markers(run, markers, o, *validated); !st) return st;
    run.phases.record("write-events");
    if (auto st = publish_snapshot(run, *validated); !st) return st;
    emit::human_line("  unchanged message set (" + std::to_string(messages.size()) +
                     " messages); skipped message writes, refreshed " + std::to_string(published->events) +
                     " event(s) (" + std::to_string(published->rewritten) + " file(s) rewritten) (" +
                     whole_ms_since(run.start) + "ms)");
    emit::human_line("  phases: " + run.phases.list());
    return {};
  }

  if (!run.census.empty()) {
    const SessionSet present = session_set_of(messages);
    uint64_t dropped = 0;
    for (const std::string& s : run.census)
      if (!present.contains(s)) ++dropped;
    if (dropped > 0)
      return fail("ingest would drop " + std::to_string(dropped) + " session(s) belonging to a scope it could not read (" +
                  (run.first_skip_path ? printable(*run.first_skip_path) : std::string("?")) + ")" + std::string(KEPT));
  }
  auto validated = postflight(run, std::move(checked), o);
  if (!validated) return fail(std::move(validated).error());
  markers.reuse_signature = !o.clean_preflight && !confirmed(*validated);

  // The statistics are counted on the pool while the cache is committed and
  // the row files go in place: after the observation, which has given its
  // memory back (both at once set the run's peak). They are written only
  // once the cache is committed.
  const std::string new_sig(trim_white_space(signature));
  std::optional<std::string> old_sig;
  if (run.old_signature) old_sig = std::string(trim_white_space(*run.old_signature));
  const std::unordered_set<std::string> touched(touched_sessions.begin(), touched_sessions.end());
  // The cache commit may withdraw the previous statistics file (below) once
  // the count has read it.
  SignalledTask stats_read;
  const boundary_stats::BoundaryStatsRequest stats_request{
      messages,
      run.data_dir / boundary_stats::BOUNDARY_STATS_JSON_FILE,
      run.data_dir / boundary_stats::BOUNDARY_STATS_CACHE_FILE,
      new_sig,
      old_sig ? std::optional<std::string_view>(*old_sig) : std::nullopt,
      &touched,
      run.full,
      [&stats_read] { stats_read.signal(); }};
  std::optional<boundary_stats::PreparedBoundaryStats> stats;
  const auto count = [&] { stats = boundary_stats::prepare_boundary_stats(stats_request); };
  // A run that read every source counts them here first: it has a heap per
  // thread, so a worker's count would not reuse what this thread gave back.
  PoolWork counting;
  if (run.complete_ingest)
    count();
  else
    stats_read.run(counting.group, count);
  // A session that leaves or joins the published set is a changed one; the
  // comparison needs the sessions.jsonl being replaced, so it is taken before
  // the cache commit like the other changed sessions. When it cannot be
  // made, every session counts as changed.
  row_staging.group.wait();
  if (!markers.full) {
    if (staged_rows->sessions->set_changes)
      markers.set_changes = *staged_rows->sessions->set_changes;
    else
      markers.full = true;
  }
  // The previous statistics serve a later run only while they are those of
  // the published message set; when this one differs they are withdrawn.
  const bool withdraw_stats = old_sig && *old_sig != new_sig;
  // A count that failed before it read the file reports its failure here,
  // before anything is committed.
  if (!run.complete_ingest && !stats_read.wait()) counting.group.wait();
  if (auto st = commit_cache(run, markers, std::move(*staged.staged), !delta.has_value(), withdraw_stats); !st)
    return st;

  // The statistics and the row files are independent files; each is
  // replaced whole or left as it was, and the statistics' error is told first.
  Status stats_written;
  RowFilesResult rows;
  PoolWork placing;
  placing.group.run([&] { rows = staged_rows->commit(); });
  counting.group.wait();
  stats_written = stats->write();
  placing.group.wait();
  if (!stats_written) return stats_written;
  run.phases.record("write-boundary-stats");
  if (auto st = rows.first_error(); !st) return st;
  if (auto st = index_run::remove_reindex_artifacts(run.data_dir); !st) return st;
  TimedEventPublication published = publish_event_delta_timed(delta, events_in, run.all_agents_rebuild);
  if (!published.result) return fail(std::move(published.result).error());
  if (std::getenv("QUORL_DEBUG") != nullptr) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "* [quorl ingest] messages %.1fms · replies %.1fms · sessions %.1fms · events %.1fms · "
                  "postflight %.1fms\n",
                  ms_of(rows.message_files.messages_time), ms_of(rows.message_files.replies_time),
                  ms_of(rows.sessions_time), ms_of(published.elapsed),
                  ms_of(std::chrono::duration_cast<std::chrono::nanoseconds>(postflight_time)));
    std::fputs(line, stderr);
  }
  run.phases.record("write-derived+source-validate");
  if (!published.result->complete) return fail("event publication remained incomplete after reconstruction");
  if (auto st = finish_markers(run, markers, o, *validated); !st) return st;
  run.phases.record("publish-markers");
  if (auto st = publish_snapshot(run, *validated); !st) return st;

  emit::human_line("  indexed " + std::to_string(messages.size()) + " messages across " +
                   std::to_string(*rows.sessions) + " sessions -> " + display_path(paths.messages) + " (" +
                   whole_ms_since(run.start) + "ms)");
  emit::human_line("  " + std::to_string(count_with_model(messages)) + " turns carry a model · " +
                   std::to_string(count_nonempty_field(messages)) + " carry an agent reply -> " +
                   display_path(paths.replies));
  emit::human_line("  " + std::to_string(published.result->rows) + " session event streams -> " +
                   display_path(events_dir) + " (" + std::to_string(published.result->rewritten) + " rewritten, " +
                   std::to_string(published.result->events) + " events observed this run)");
  emit::human_line("  phases: " + run.phases.list());
  if (auto again = fs::resolve_data_dir(); again) {
    struct stat st{};
    if (::stat((*again / "teach.json").c_str(), &st) != 0)
      emit::human_line("  next: `quorl setup` - teach your agents to search this history");
  }
  return {};
}

}  // namespace quorl::cli
