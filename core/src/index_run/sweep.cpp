/*
 * Clears away staging entries left by dead processes, publishes a validated source snapshot, and
 * removes or adjusts a few single files. The sweep reads a process id from an entry's name, checks
 * that the entry is of the expected kind and removes it only if that process is dead; the events
 * directory follows the data directory, unless a removal in the latter failed. Sweep failures end
 * as warnings, while the other functions return their errors. In a full promotion the policy is
 * written before the snapshot, so a failure between them leaves the new policy beside the old
 * snapshot.
 */
#include "index_run/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "boundary_stats/cache_file.h"
#include "cache/event_layout.h"
#include "cache/message_rows.h"
#include "cache/sessions_index.h"
#include "console.h"
#include "decimal.h"
#include "fs/dir_handle.h"
#include "fs/dir_listing.h"
#include "fs/file_identity.h"
#include "fs/regular_files.h"
#include "fs/state_files.h"
#include "harness_policy.h"
#include "index_run/markers.h"
#include "ingest/source_health.h"
#include "ingest/source_snapshot.h"
#include "ingest_cache/base_journal.h"
#include "intake.h"
#include "ownership/adoption_claim.h"
#include "ownership/corpus_family.h"
#include "ownership/index_lock.h"
#include "ownership/owner_record.h"
#include "printable.h"
#include "text.h"

namespace quorl::index_run {

namespace {

// The files whose temporary siblings the sweep removes: the derived files,
// and the claim files, which are written whole beside their name too.
constexpr std::array<std::string_view, 22> KNOWN_STAGED_TARGETS = {
    ownership::CORPUS_DB_FILE,
    INGEST_SIGNATURE_FILE,
    REPLIES_FILE,
    MESSAGES_FILE,
    SESSIONS_FILE,
    EVENT_STATS_FILE,
    CHANGED_SESSIONS_FILE,
    ingest_cache::INGEST_CACHE_FILE,
    INTAKE_STATS_FILE,
    boundary_stats::BOUNDARY_STATS_CACHE_FILE,
    ownership::DERIVED_OWNER_FILE,
    INGEST_PENDING_FILE,
    SOURCE_HEALTH_FILE,
    boundary_stats::BOUNDARY_STATS_JSON_FILE,
    SOURCE_SNAPSHOT_FILE,
    SOURCE_ABSENCE_MARKER_FILE,
    DERIVED_GENERATION_FILE,
    SESSION_FAMILY_FILE,
    ingest_cache::INGEST_CACHE_JOURNAL_FILE,
    HARNESS_PREFIXES_SNAPSHOT_FILE,
    ownership::LEGACY_CLAIM_FILE,
    ownership::V2_CLAIM_FILE,
};

constexpr unsigned __int128 U32_MAX = 0xFFFFFFFFu;
constexpr unsigned __int128 U128_MAX = ~static_cast<unsigned __int128>(0);

std::string_view strip_sidecar(std::string_view rest) {
  // Takes off one suffix at most, the first that matches; a name without one is returned whole.
  for (std::string_view suffix : ownership::SIDECAR_SUFFIXES)
    if (rest.size() >= suffix.size() && rest.ends_with(suffix)) return rest.substr(0, rest.size() - suffix.size());
  return rest;
}

// "{pid}.{ns}", and with `counter` also "{pid}.{ns}.{n}": the pid.
std::optional<uint32_t> pid_and_stamp(std::string_view rest, bool counter) {
  // A fourth part is refused before it could be stored past the array. "41.900" gives 41,
  // "41.900.2" gives 41 only with `counter`, and "41" alone gives nothing.
  std::array<std::string_view, 3> parts;
  size_t n = 0;
  for (;;) {
    const size_t dot = rest.find('.');
    if (n == parts.size()) return std::nullopt;
    parts[n++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (n != 2 && !(counter && n == 3)) return std::nullopt;
  auto pid = parse_plus_decimal(parts[0], U32_MAX);
  // The stamp only has to be a decimal number in range; its value is dropped. The same holds for
  // the counter below.
  if (!pid || !parse_plus_decimal(parts[1], U128_MAX)) return std::nullopt;
  if (n == 3 && !parse_plus_decimal(parts[2], U128_MAX)) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

void warn(const std::filesystem::path& dir, const std::string& error) {
  write_stderr("warning: could not sweep stale ingest staging files in " + printable(dir) + ": " + printable(error) +
               "\n");
}

// Liveness that cannot be determined keeps the entry, since removing it could take a file from a
// running writer.
bool provably_dead(uint32_t pid) { return pid_alive(pid) == PidLiveness::dead; }

// Sweeps one open directory, naming and removing entries through its
// descriptor; false when a removal failed (the warning is printed).
bool sweep_dir(const DirHandle& dir, bool events) {
  auto names = list_directory_names_at(dir.fd.get());
  if (!names) {
    // A failed listing is warned about but answered with true, so the events directory is still
    // tried. False is kept for a failed removal.
    warn(dir.path, names.error().to_string());
    return true;
  }
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) continue;
    bool want_dir = false;
    const auto pid = events ? events_staging_name_pid(name, want_dir) : staging_name_pid(name);
    if (!pid) continue;
    auto meta = lstat_metadata_at(dir.fd.get(), name.c_str());
    if (!meta) continue;
    const bool is_dir = S_ISDIR(meta->mode);
    // The kind must fit the name: a directory for rebuild staging, a regular file for the rest. A
    // symbolic link is neither and stays.
    if (want_dir ? !is_dir : !meta->is_regular()) continue;
    if (!provably_dead(*pid)) continue;
    Status removed;
    if (is_dir) {
      removed = remove_tree_nofollow_at(dir.fd.get(), name.c_str());
    } else if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      // ENOENT does not lead here: an entry that vanished after the listing counts as removed.
      removed = fail(Error::last_os());
    }
    if (!removed) {
      warn(dir.path, removed.error().to_string());
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<uint32_t> staging_name_pid(std::string_view name) {
  for (std::string_view tmp : {std::string_view(".embeddings."), std::string_view(".groups.")}) {
    // The 4 is the length of ".tmp", and the strict comparison demands something between the two
    // ends. ".groups.41.900.tmp" leaves "41.900" and gives 41.
    if (name.starts_with(tmp) && name.ends_with(".tmp") && name.size() > tmp.size() + 4)
      return pid_and_stamp(name.substr(tmp.size(), name.size() - tmp.size() - 4), false);
  }
  const size_t at = name.find(".tmp.");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view base = name.substr(0, at);
  // The part before ".tmp." must equal a known target exactly, so a foreign file such as
  // "notes.tmp.41.900" is never picked for removal.
  if (std::find(KNOWN_STAGED_TARGETS.begin(), KNOWN_STAGED_TARGETS.end(), base) == KNOWN_STAGED_TARGETS.end())
    return std::nullopt;
  std::string_view rest = name.substr(at + 5);
  const bool corpus = base == ownership::CORPUS_DB_FILE;
  // Only the corpus database may carry a sidecar suffix or a counter after the stamp. With other
  // targets either one makes the name unrecognised.
  if (corpus) rest = strip_sidecar(rest);
  return pid_and_stamp(rest, corpus);
}

std::optional<uint32_t> events_staging_name_pid(std::string_view name, bool& directory) {
  constexpr std::string_view TMP = ".tmp.";
  // `directory` is set once the start of the name fits, even if the stamp then fails to parse, and
  // is untouched for other names. It means something only when a pid is returned.
  if (name.starts_with(EVENT_REBUILD_STAGING) && name.substr(EVENT_REBUILD_STAGING.size()).starts_with(TMP)) {
    directory = true;
    return pid_and_stamp(name.substr(EVENT_REBUILD_STAGING.size() + TMP.size()), false);
  }
  if (name.starts_with(EVENT_STORE_FILE) && name.substr(EVENT_STORE_FILE.size()).starts_with(EVENT_CORRUPT_INFIX)) {
    directory = false;
    // The sidecar suffix follows the stamp, so it has to go before the numbers are parsed.
    return pid_and_stamp(strip_sidecar(name.substr(EVENT_STORE_FILE.size() + EVENT_CORRUPT_INFIX.size())), false);
  }
  return std::nullopt;
}

void sweep_stale_staging_files(const std::filesystem::path& data_dir) {
  // The data directory may be reached through a link; `events` inside it never is.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A data directory that does not exist yet has nothing to sweep and gives no warning.
    if (errno != ENOENT) warn(data_dir, Error::last_os().to_string());
    return;
  }
  const DirHandle root{FileHandle(fd), data_dir};
  if (!sweep_dir(root, false)) return;
  auto events = open_dir_nofollow_at(root, EVENTS_DIR);
  if (!events) {
    if (events.error().kind() != ErrorKind::not_found) warn(root.path / EVENTS_DIR, events.error().to_string());
    return;
  }
  sweep_dir(*events, true);
}

Result<PromotionReport> publish_source_snapshot(const std::optional<ValidatedSnapshot>& validated,
                                                const std::filesystem::path& snapshot_path,
                                                const std::filesystem::path& policy_path,
                                                const std::filesystem::path& pending_path) {
  const auto start = std::chrono::steady_clock::now();
  PromotionReport report;
  // With no validated snapshot nothing is written. An inventory-only one touches just the snapshot
  // file, leaving the policy and the pending file alone, and skips the write when the bytes are
  // equal.
  if (validated && validated->inventory_only) {
    auto same = file_holds_bytes(snapshot_path, validated->snapshot);
    if (!same) return fail(cannot_read_error(snapshot_path, same.error()));
    if (!*same)
      if (auto w = write_file_atomically(snapshot_path, validated->snapshot); !w) return fail(std::move(w).error());
  } else if (validated) {
    auto same_policy = file_holds_bytes(policy_path, validated->policy_identity);
    if (!same_policy) return fail(cannot_read_error(policy_path, same_policy.error()));
    if (!*same_policy) {
      if (auto w = write_file_atomically(policy_path, validated->policy_identity); !w) return fail(std::move(w).error());
      report.policy_written = true;
    }
    auto staged = file_holds_bytes(pending_path, validated->snapshot);
    if (!staged) return fail(cannot_read_error(pending_path, staged.error()));
    // The pending file is promoted only if it holds exactly the validated bytes. The rename then
    // publishes them without a second write and clears the pending name in the same step.
    if (*staged) {
      if (auto r = rename_file(pending_path, snapshot_path); !r) return fail(std::move(r).error());
      report.snapshot_promoted = true;
    } else {
      if (auto w = write_file_atomically(snapshot_path, validated->snapshot); !w) return fail(std::move(w).error());
      // The pending file goes only after the snapshot is in place, so a failed write above leaves
      // it there. With `past_unread` it is kept in any case.
      if (!validated->past_unread)
        if (auto r = remove_file_if_exists(pending_path); !r) return fail(std::move(r).error());
    }
  }
  if (std::getenv("QUORL_DEBUG") != nullptr) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const bool held = !validated || validated->inventory_only;
    const char* policy = held ? "held" : report.policy_written ? "write" : "reuse";
    const char* snapshot = !validated ? "held" : report.snapshot_promoted ? "promote" : "write";
    char line[160];
    std::snprintf(line, sizeof line, "* [quorl ingest] source policy=%s · snapshot=%s (%.1fms)\n", policy, snapshot, ms);
    write_stderr(line);
  }
  return report;
}

Status remove_reindex_artifacts(const std::filesystem::path& data_dir) {
  if (auto r = remove_file_if_exists(data_dir / "emotions.jsonl"); !r) return r;
  // vibe is opened without following a link, so a link cannot point the
  // removal outside the data directory.
  const int vibe = ::open((data_dir / "vibe").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (vibe >= 0) {
    const int rc = ::unlinkat(vibe, "index.json", 0);
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ::close(vibe);
    if (rc != 0 && err != ENOENT) return fail(Error::os(err).context("cannot remove " + display_path(data_dir / "vibe" / "index.json")));
  } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    // A missing `vibe`, a link, or something that is not a directory does not get here: there is
    // nothing to remove through it, and the work goes on.
    return fail(Error::last_os().context("cannot open " + display_path(data_dir / "vibe")));
  }
  // Removed last, so a failure above leaves this file in place.
  return remove_file_if_exists(data_dir / ".reindex.sig");
}

Status set_file_mtime(const std::filesystem::path& path, int64_t seconds, std::optional<uint32_t> nanos, bool enabled) {
  // Being disabled or having no nanoseconds is a success that leaves the file untouched, not an
  // error.
  if (!enabled || !nanos) return {};
  const auto failed = [&](int err) {
    return fail(Error::os(err).context("cannot set the modification time of " + display_path(path)));
  };
  // With O_NOFOLLOW a link at the end of the path makes the open fail instead of changing the time
  // of its target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failed(errno);
  // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
  // modification time.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(*nanos)}};
  const int rc = ::futimens(fd, times);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return failed(err);
  return {};
}

}  // namespace quorl::index_run
