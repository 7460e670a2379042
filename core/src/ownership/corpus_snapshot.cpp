/*
 * Copies the database and its journal and WAL to private sibling files, and hands them out only if
 * the source stayed the same throughout. The source's edge reads and reader identity are taken
 * before the copy and again after it; a difference yields SourceChanged rather than an error. The
 * returned guard owns the staged files and keeps the first observations, so a later recheck can
 * compare the source with them once more. The file also removes sidecars and flushes an existing
 * file to disk.
 */
#include "ownership/corpus_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "fs/regular_files.h"
#include "fs/source_read.h"
#include "printable.h"

namespace quorl::ownership {

namespace {

constexpr std::string_view DISAPPEARED = "corpus.db disappeared before its private snapshot";

// std::to_string has no 128-bit overload. Digits are put in front one by one, so 305 grows as 5,
// 05, 305, and the do loop makes zero come out as "0".
std::string decimal(unsigned __int128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

unsigned __int128 wall_clock_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned>(ts.tv_nsec);
}

void unlink_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

bool family_unchanged(const FamilyProbe& before, const std::expected<FamilyProbe, std::string>& after) {
  return after && edge_reads_eq(before, *after);
}

}  // namespace

// Shared by all snapshots in the process, so two threads that read the same clock value still get
// different staging names.
std::atomic<uint64_t>& staging_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

StagedFilesGuard::StagedFilesGuard(std::filesystem::path staged, std::filesystem::path source, FamilyProbe family,
                                   DerivedFileProof proof, RegularFileReaderIdentity reader_identity)
    : staged_(std::move(staged)),
      source_(std::move(source)),
      family_(std::move(family)),
      proof_(std::move(proof)),
      reader_identity_(reader_identity) {}

StagedFilesGuard::StagedFilesGuard(StagedFilesGuard&& other) noexcept
    : staged_(std::move(other.staged_)),
      source_(std::move(other.source_)),
      family_(std::move(other.family_)),
      proof_(std::move(other.proof_)),
      reader_identity_(other.reader_identity_),
      active_(other.active_) {
  // Only one guard may stay active, or the moved-from one would delete the staged files still in
  // use.
  other.active_ = false;
}

StagedFilesGuard::~StagedFilesGuard() { release(); }

void StagedFilesGuard::release() {
  if (!active_) return;
  active_ = false;
  unlink_quietly(staged_);
  // The copy never makes a -shm file, but SQLite can create one beside the staged database when it
  // is opened in WAL mode. Names that do not exist are ignored.
  for (std::string_view suffix : SIDECAR_SUFFIXES) unlink_quietly(with_suffix(staged_, suffix));
}

std::expected<CorpusSnapshot, std::string> snapshot_corpus_db(const std::filesystem::path& db) {
  auto before = probe_corpus_family(db);
  if (!before) return std::unexpected(std::move(before).error());
  // The database is the first entry of the family probe, and an empty entry means it is absent.
  if (!before->front()) return std::unexpected(std::string(DISAPPEARED));
  auto proof = derived_file_proof(CORPUS_DB_FILE, *before->front());
  if (!proof) return std::unexpected(proof.error().to_string());
  auto identity = regular_file_reader_identity(db);
  if (!identity) return std::unexpected("cannot inspect corpus.db reader identity: " + identity.error().to_string());
  // The outer result reports a failed inspection, the inner one whether there is an identity at
  // all.
  if (!*identity) return std::unexpected(std::string(DISAPPEARED));

  if (db.empty() || db == db.root_path())
    return std::unexpected(std::string(ADOPTION_DECLINED) + display_path(db) + " has no parent directory");
  const std::filesystem::path name = db.filename();
  // A path ending in "." or ".." has no usable file name, so the staging name then starts with
  // corpus.db instead.
  const bool has_name = !name.empty() && name != "." && name != "..";
  const std::filesystem::path parent = db.parent_path();
  const std::string stem = has_name ? name.native() : std::string(CORPUS_DB_FILE);
  const std::string pid = std::to_string(::getpid());
  const std::string nanos = decimal(wall_clock_nanos());

  std::optional<std::filesystem::path> staged;
  for (unsigned attempt = 0; attempt < STAGING_NAME_ATTEMPTS && !staged; ++attempt) {
    // Each attempt draws a new number, so a retry never repeats a name. Process 4711 might try
    // corpus.db.tmp.4711.1700000000000000005.0 and then the same name ending in .1.
    const uint64_t counter = staging_counter().fetch_add(1);
    std::filesystem::path candidate = parent / (stem + ".tmp." + pid + "." + nanos + "." + std::to_string(counter));
    auto copied = copy_to_private_snapshot(db, candidate);
    if (!copied) {
      // An existing file under this name was not made by this attempt, so it is left in place,
      // while the other failures below unlink the candidate.
      if (copied.error().kind() == ErrorKind::already_exists) continue;
      unlink_quietly(candidate);
      return std::unexpected(std::string(ADOPTION_DECLINED) +
                             "cannot create private staging sibling: " + copied.error().to_string());
    }
    if (!*copied) {
      unlink_quietly(candidate);
      return SourceChanged{};
    }
    staged = std::move(candidate);
  }
  if (!staged) return std::unexpected(std::string(ADOPTION_DECLINED) + "cannot allocate a private staging sibling");

  // From here on every early return destroys the guard and with it the staged copies.
  StagedFilesGuard guard(*staged, db, *before, std::move(*proof), **identity);
  // The -shm file is left out because SQLite can rebuild that index from the WAL.
  for (std::string_view suffix : {std::string_view("-journal"), std::string_view("-wal")}) {
    const std::filesystem::path source = with_suffix(db, suffix);
    auto copied = copy_to_private_snapshot(source, with_suffix(*staged, suffix));
    if (!copied)
      return std::unexpected("cannot copy " + display_path(source) + " into the private ownership snapshot: " +
                             copied.error().to_string());
  }
  auto identity_after = regular_file_reader_identity(db);
  if (!identity_after)
    return std::unexpected("cannot recheck corpus.db reader identity: " + identity_after.error().to_string());
  auto after = probe_corpus_family(db);
  if (!after) return std::unexpected(std::move(after).error());
  // Equal edges alone are not enough: the identity must also still exist and match.
  if (edge_reads_eq(*before, *after) && *identity_after && **identity_after == **identity) return guard;
  return SourceChanged{};
}

std::expected<bool, std::string> recheck_snapshot_source(const StagedFilesGuard& guard) {
  auto family = probe_corpus_family(guard.source_path());
  if (!family) return std::unexpected(std::move(family).error());
  auto identity = regular_file_reader_identity(guard.source_path());
  if (!identity) return std::unexpected("cannot inspect corpus.db reader identity: " + identity.error().to_string());
  // The order matters, since the identity is dereferenced only after it is known to be present.
  return family_unchanged(guard.family(), family) && *identity && **identity == guard.reader_identity();
}

std::expected<void, AdoptionError> discard_corpus_sidecars(const std::filesystem::path& db) {
  for (std::string_view suffix : SIDECAR_SUFFIXES) {
    // The first failure ends the loop, so sidecars earlier in the list may already be gone when
    // Decline is returned.
    if (auto failed = discard_file(with_suffix(db, suffix))) return std::unexpected(AdoptionError{AdoptionError::Kind::Decline, std::move(*failed)});
  }
  return {};
}

Status sync_existing_file(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link, and without O_CREAT
    // a missing file is an error. An open interrupted by a signal is retried.
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  FileHandle handle(fd);
  if (auto st = sync_file(fd); !st) return st;
  // The status of the close is passed on, so an error reported there also counts as a failed sync.
  return handle.close();
}

}  // namespace quorl::ownership
