/*
 * Turns one index run into a published store and current agent proofs. An unchanged delta returns
 * at once; otherwise control goes through the migration gate to the publish transaction, and a
 * corruption error from it leads a whole-store run into the rebuild. The rebuild works on one open
 * descriptor of the events directory, which the rename and delete helpers share. Order carries the
 * safety: build and check in staging, move the live files aside, swap, write the statistics and
 * generation files, then delete what was set aside. Proofs come last and are verified again before
 * the run is reported complete.
 */
#include "cache/event_publication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cache/event_files.h"
#include "cache/event_layout.h"
#include "cache/event_sql.h"
#include "cache/event_stats_file.h"
#include "cache/event_store_open.h"
#include "cache/event_store_validate.h"
#include "cache/event_verify.h"
#include "fs/dir_handle.h"
#include "fs/dir_listing.h"
#include "fs/state_files.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace fs = std::filesystem;

namespace {

// Busy timeout of the manifest probe's read-only connection.
constexpr std::chrono::seconds STORE_BUSY_TIMEOUT{5};
// The pause falls between tries only, so one stubborn file costs at most 7 x 25 ms = 175 ms.
constexpr int QUARANTINE_DELETE_TRIES = 8;
constexpr std::chrono::milliseconds QUARANTINE_DELETE_PAUSE{25};

// A failed stat of any kind reads as absent, including a link whose target is gone.
bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Entries of the older file-based layout: row files, its statistics and
// manifest files, or a name that is not UTF-8.
Result<bool> has_legacy_layout(const fs::path& events_dir) {
  auto names = list_directory_names(events_dir);
  if (!names) {
    // A directory that does not exist yet holds no older layout, so a first run gets past the
    // gate.
    if (names.error().kind() == ErrorKind::not_found) return false;
    return fail(std::move(names).error().context("cannot inspect event directory " + display_path(events_dir)));
  }
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name) || name.ends_with(".jsonl") || name == LEGACY_EVENT_STATS_FILE || name == ".manifest") return true;
  }
  return false;
}

// Whether the store opens and holds the manifest; any failure reads as no.
bool store_has_manifest(const fs::path& events_dir) {
  auto conn = open_event_store_readonly(events_dir, STORE_BUSY_TIMEOUT);
  if (!conn || !*conn) return false;
  auto stmt = (*conn)->prepare("SELECT 1 FROM event_meta WHERE key='manifest'");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

// Renames within the events directory, through its descriptor.
Status rename_in(const DirHandle& dir, const fs::path& from, const fs::path& to) {
  // Only the last path component is used: both paths must name entries directly inside `dir`,
  // whatever parent they carry.
  if (::renameat(dir.fd.get(), from.filename().c_str(), dir.fd.get(), to.filename().c_str()) != 0) {
    return fail(Error::last_os());
  }
  return {};
}

bool exists_in(const DirHandle& dir, const fs::path& path) {
  struct stat st;
  return ::fstatat(dir.fd.get(), path.filename().c_str(), &st, 0) == 0;
}

// Removes a set-aside file, retrying a little: a reader may still hold it on
// a system that refuses that; a file left behind does not fail the rebuild.
void delete_quarantined(const DirHandle& dir, const fs::path& path) {
  for (int attempt = 1; attempt <= QUARANTINE_DELETE_TRIES; ++attempt) {
    // A file that is already gone counts as deleted.
    if (::unlinkat(dir.fd.get(), path.filename().c_str(), 0) == 0 || errno == ENOENT) return;
    if (attempt < QUARANTINE_DELETE_TRIES) std::this_thread::sleep_for(QUARANTINE_DELETE_PAUSE);
  }
}

// Declared here because the swap below uses both, while their definitions follow the rebuild.
Result<std::vector<QuarantinedFile>> quarantine_in(const DirHandle& dir, pid_t pid, unsigned __int128 nanos);
Status restore_in(const DirHandle& dir, std::span<const QuarantinedFile> moved);

// Builds the run's store in `staging` (an events directory of its own) and
// leaves it as one checked file without sidecars; returns the counts and the
// bytes of its `.generation`.
Result<std::pair<EventPublishCounts, std::string>> build_staging_store(const EventPublishInput& in,
                                                                       const fs::path& staging) {
  const std::set<std::string> no_prune;
  // `complete` makes the publish sweep by live names, so the prune set is not consulted. Without a
  // probe seal the run is not trusted, but a complete run does not need that to go through.
  const EventPublishInput fresh{.events = in.events,
                                .events_dir = staging,
                                .live_names = in.live_names,
                                .agents = in.agents,
                                .complete = true,
                                .prune_names = no_prune,
                                .probe_seal = nullptr};
  auto counts = publish_event_store(fresh);
  if (!counts) return fail(std::move(counts).error());
  {
    // This block ends the connection before the sidecars are removed below; deleting them under an
    // open connection could damage the store.
    const fs::path file = event_store_path(staging);
    auto conn = open_event_store_writable(staging);
    if (!conn) return fail(std::move(conn).error().context("cannot validate rebuilt event store " + display_path(file)));
    {
      auto stmt = conn->prepare("PRAGMA quick_check");
      if (!stmt) return sql_fail(stmt.error());
      auto row = stmt->step();
      if (!row) return sql_fail(row.error());
      // quick_check answers with the single row "ok" for a sound database and with rows describing
      // problems otherwise, so the first row decides.
      if (!*row || stmt->column_type(0) != SQLITE_TEXT || stmt->column_text(0) != "ok") {
        return fail("rebuilt event store failed quick_check");
      }
    }
    // Only the main file is renamed into place later, so the log must be folded into it first.
    // Leaving WAL mode afterwards makes the file complete on its own, without -wal or -shm beside
    // it.
    if (auto st = execute_sql(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"); !st) return fail(std::move(st).error());
    if (auto st = execute_sql(*conn, "PRAGMA journal_mode=DELETE"); !st) return fail(std::move(st).error());
  }
  for (std::string_view suffix : EVENT_STORE_SIDECARS) {
    if (auto st = remove_file_if_exists(event_store_sidecar_path(staging, suffix)); !st) return fail(std::move(st).error());
  }
  // Read now because the staging tree is removed after the swap; the same bytes become the live
  // `.generation`.
  auto generation = read_event_path(event_generation_path(staging));
  if (!generation) return fail(std::move(generation).error());
  return std::pair(*counts, std::move(*generation));
}

// The live files stay untouched until the staging store is built and checked, so a failure up to
// that point needs no undoing.
Result<EventPublishCounts> swap_in_rebuilt_store(const EventPublishInput& in, const DirHandle& events,
                                                 const fs::path& staging) {
  auto built = build_staging_store(in, staging);
  if (!built) return fail(std::move(built).error());
  if (auto st = check_event_store_regular_file(in.events_dir); !st) return fail(std::move(st).error());

  // The whole family must move, not just the store: SQLite could take an old -wal left beside the
  // new file for that file's own log.
  auto moved = quarantine_in(events, ::getpid(), wall_clock_nanos());
  if (!moved) return fail(std::move(moved).error());
  const fs::path live = event_store_path(in.events_dir);
  if (::renameat(AT_FDCWD, event_store_path(staging).c_str(), events.fd.get(), live.filename().c_str()) != 0) {
    // errno is captured before the restore, whose system calls could overwrite it. If the restore
    // fails too, its error is returned instead, since it names the file still set aside.
    Error renamed = Error::last_os();
    if (auto restored = restore_in(events, *moved); !restored) return fail(std::move(restored).error());
    return fail(std::move(renamed).context("cannot publish rebuilt event store " + display_path(live) +
                                           "; prior store restored"));
  }

  // Gathers the steps after the swap so that one check handles their failure. From here on nothing
  // is moved back: the rebuilt store stays in the live place and the set-aside files are kept.
  Status published = [&]() -> Status {
    auto conn = open_event_store_writable(in.events_dir);
    if (!conn) return fail(std::move(conn).error().context("cannot reopen rebuilt event store " + display_path(live)));
    if (auto st = write_event_stats_json(*conn, event_stats_json_path(in.events_dir)); !st) return st;
    return write_generation_file(events, built->second);
  }();
  if (!published) {
    // The store is moved first, so front() is the old store itself whenever that file existed.
    const std::string kept = moved->empty() ? std::string() : display_path(moved->front().quarantine);
    return fail(std::move(published).error().context("prior event store retained at " + kept +
                                                     " after publish failure"));
  }
  // Reached only after the statistics and generation files are written; until then these files are
  // the sole copy of the prior store.
  for (const QuarantinedFile& q : *moved) delete_quarantined(events, q.quarantine);
  return built->first;
}

// A rebuilt store holds only the run's events: the caller guarantees that a
// whole-store run re-parsed every live session. The staging directory is
// made and removed through the events directory's descriptor.
Result<EventPublishCounts> rebuild_event_store(const EventPublishInput& in) {
  auto events = open_dir_nofollow(in.events_dir);
  if (!events) return fail(std::move(events).error());
  const fs::path staging_root = temp_file_name(in.events_dir / EVENT_REBUILD_STAGING);
  const std::string root_name = staging_root.filename().string();
  if (::mkdirat(events->fd.get(), root_name.c_str(), 0700) != 0) {
    return fail(Error::last_os().context("cannot create directory " + display_path(staging_root)));
  }
  // The outcome is held while the staging tree is removed, so success and failure both clean up. A
  // failed removal does not change the result.
  auto counts = swap_in_rebuilt_store(in, *events, staging_root / EVENTS_DIR);
  (void)remove_tree_nofollow_at(events->fd.get(), root_name.c_str());
  return counts;
}

// All members share one base name, so a set-aside log still matches its store: pid 42 and nanos
// 1000 give `.store.sqlite3.corrupt.42.1000` and the same name with `-wal`.
Result<std::vector<QuarantinedFile>> quarantine_in(const DirHandle& dir, pid_t pid, unsigned __int128 nanos) {
  const std::string base = std::string(EVENT_STORE_FILE) + std::string(EVENT_CORRUPT_INFIX) + std::to_string(pid) + "." + decimal_u128(nanos);
  std::vector<QuarantinedFile> moved;
  const std::string_view suffixes[] = {"", EVENT_STORE_SIDECARS[0], EVENT_STORE_SIDECARS[1], EVENT_STORE_SIDECARS[2]};
  for (std::string_view suffix : suffixes) {
    const fs::path source = event_store_sidecar_path(dir.path, suffix);
    if (!exists_in(dir, source)) continue;
    const fs::path target = dir.path / (base + std::string(suffix));
    if (auto st = rename_in(dir, source, target); !st) {
      // Undo the moves made so far, so that the live family is not left split between two sets of
      // names.
      if (auto restored = restore_in(dir, moved); !restored) return fail(std::move(restored).error());
      return fail(std::move(st).error().context("cannot quarantine corrupt event store " + display_path(source)));
    }
    moved.push_back({source, target});
  }
  return moved;
}

// Going backwards returns the sidecars before the store: after moving store then -wal, the -wal
// comes back first, and the store does not reappear without its log.
Status restore_in(const DirHandle& dir, std::span<const QuarantinedFile> moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (!exists_in(dir, it->quarantine)) continue;
    if (auto st = rename_in(dir, it->quarantine, it->source); !st) {
      return fail(std::move(st).error().context("event store remains quarantined at " + display_path(it->quarantine) +
                                                " after publish failure"));
    }
  }
  return {};
}

}  // namespace

// Opens its own descriptor; the rebuild calls quarantine_in directly with the one it already
// holds.
Result<std::vector<QuarantinedFile>> quarantine_event_store(const fs::path& events_dir, pid_t pid,
                                                            unsigned __int128 nanos) {
  auto dir = open_dir_nofollow(events_dir);
  if (!dir) return fail(std::move(dir).error());
  return quarantine_in(*dir, pid, nanos);
}

Status restore_quarantined_files(std::span<const QuarantinedFile> moved) {
  // Must precede the use of front(). The directory is taken from the first entry, so all entries
  // have to come from the same events directory.
  if (moved.empty()) return {};
  auto dir = open_dir_nofollow(moved.front().source.parent_path());
  if (!dir) {
    return fail(std::move(dir).error().context("event store remains quarantined at " +
                                               display_path(moved.front().quarantine) + " after publish failure"));
  }
  return restore_in(*dir, moved);
}

Result<EventPublishCounts> open_or_rebuild_event_store(const EventPublishInput& in, bool all_agents) {
  const fs::path store = event_store_path(in.events_dir);
  const bool whole_store = in.complete && all_agents;
  // Both signs of earlier data are read before publishing, because publishing itself creates the
  // store, the manifest and `.generation`.
  const bool generation_exists = exists_following_links(event_generation_path(in.events_dir));
  auto legacy = has_legacy_layout(in.events_dir);
  if (!legacy) return fail(std::move(legacy).error());
  // A partial run in an empty directory passes, as there is nothing to migrate. The store is
  // opened for the manifest only when the cheaper conditions hold.
  if (!whole_store && (generation_exists || *legacy) && !store_has_manifest(in.events_dir)) {
    return fail("event store " + display_path(store) +
                " needs a complete migration; run `quorl index --full` without `--agent`");
  }

  auto counts = publish_event_store(in);
  if (counts) return counts;
  // Rebuilding would discard the stored rows, so a busy or I/O failure must stop here and leave
  // the store alone.
  if (!is_corrupt_store_error(counts.error())) {
    return fail(std::move(counts).error().context("cannot update event store " + display_path(store)));
  }
  if (!whole_store) {
    return fail("event store " + display_path(store) +
                " is corrupt; run `quorl index --full` without `--agent` to rebuild it");
  }
  auto rebuilt = rebuild_event_store(in);
  if (!rebuilt) return fail(std::move(rebuilt).error().context("cannot rebuild corrupt event store " + display_path(store)));
  return rebuilt;
}

Result<EventPublication> publish_event_delta(const EventDelta& delta, const EventPublishInput& in, bool all_agents) {
  if (delta) {
    if (std::getenv("QUORL_DEBUG") != nullptr) {
      std::fputs("* [quorl ingest] event delta unchanged; preserved store proof\n", stderr);
    }
    return EventPublication{delta->rows, delta->events, 0, true};
  }
  auto counts = open_or_rebuild_event_store(in, all_agents);
  if (!counts) return fail(std::move(counts).error());
  EventPublication out{counts->rows, counts->events, counts->rewritten, false};

  // A complete or trusted publish has already written the proofs, and this check can end the run.
  // A partial run without a matching probe seal arrives with its proofs cleared and goes on to the
  // export.
  auto verified = verify_event_proofs(in.events_dir, in.agents);
  if (!verified) return fail(std::move(verified).error());
  if (*verified) {
    out.complete = true;
    return out;
  }
  auto exported = export_agent_events(in.events_dir, in.agents);
  if (!exported) return fail(std::move(exported).error());
  // Without an export the rows are still published; the run is merely reported as not complete.
  if (!*exported) return out;
  for (size_t i = 0; i < in.agents.size(); ++i) {
    // Entries correspond to `in.agents` by position.
    const std::optional<EventProofMaterial>& entry = (**exported)[i];
    if (!entry) {
      // One agent without material ends the run as incomplete. Proofs written for agents earlier
      // in the list stay.
      if (auto st = invalidate_event_proof(in.events_dir, in.agents[i]); !st) return fail(std::move(st).error());
      return out;
    }
    // A proof covers exactly one agent, so the copied seal is narrowed before writing;
    // write_event_proof refuses a seal that does not name one.
    EventStoreSeal seal = entry->seal;
    seal.agents = {in.agents[i]};
    if (auto st = write_event_proof(in.events_dir, seal, entry->digest, entry->canaries); !st) {
      return fail(std::move(st).error());
    }
  }
  // The files may have changed between the export and the writes, so completeness comes from a
  // fresh check and not from the writes having succeeded.
  auto again = verify_event_proofs(in.events_dir, in.agents);
  if (!again) return fail(std::move(again).error());
  out.complete = *again;
  return out;
}

TimedEventPublication publish_event_delta_timed(const EventDelta& delta, const EventPublishInput& in,
                                                bool all_agents) {
  const auto start = std::chrono::steady_clock::now();
  // Failed publications are timed as well; the error travels inside the result.
  Result<EventPublication> result = publish_event_delta(delta, in, all_agents);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return TimedEventPublication{std::move(result),
                               std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                        std::chrono::nanoseconds(0))};
}

}  // namespace quorl
