#include "ingest/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "console.h"
#include "digest.h"
#include "fs/moving_sources.h"
#include "fs/path_components.h"
#include "fs/source_read.h"
#include "fs/state_files.h"
#include "ingest/helpers.h"
#include "ingest/registry.h"
#include "ingest/store_env.h"
#include "ingest/store_links.h"
#include "ingest/sqlite_identity.h"
#include "ingest/sqlite_snapshot.h"
#include "ingest_cache/source_stat.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t HASH_CHUNK = 65536;
constexpr size_t CANDIDATE_RESERVE = 65536;
constexpr std::string_view SYMLINK_REASON = ingest::SYMLINK_SOURCES_NOT_FOLLOWED;
constexpr std::string_view FILE_TYPE_REASON = NOT_A_FILE_OR_DIRECTORY;
constexpr std::string_view DATABASE_DIRECTORY_REASON = "the database is a directory, not a file";

// An error that carries an input/output kind or a system error number, as
// opposed to a plain message.
bool is_io_error(const Error& error) { return error.kind() != ErrorKind::other || error.os_errno() != 0; }

std::string_view io_issue_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found: return "not-found";
    case ErrorKind::permission_denied: return "permission-denied";
    case ErrorKind::invalid_data: return "invalid-data";
    case ErrorKind::interrupted: return "interrupted";
    case ErrorKind::unexpected_eof: return "unexpected-eof";
    default: return "io-error";
  }
}

// Files named like a SQLite database or one of its sidecars carry the stable
// identity, which a checkpoint's inode change does not disturb.
bool sqlite_named(const std::filesystem::path& path) {
  if (ingest_cache::sqlite_database(path)) return true;
  auto name = final_name(path);
  return name && is_valid_utf8(*name) &&
         (name->ends_with("-wal") || name->ends_with("-shm") || name->ends_with("-journal"));
}

bool staging_name(std::string_view path) {
  constexpr std::string_view PREFIX = ".quorl-sqlite-";
  auto name = final_name_of(path);
  if (!name || name->size() <= PREFIX.size() || !name->starts_with(PREFIX) || !is_valid_utf8(*name)) return false;
  std::string_view rest = name->substr(PREFIX.size());
  auto all_of = [](std::string_view piece, auto pred) {
    return !piece.empty() && std::all_of(piece.begin(), piece.end(), [&](char c) { return pred(c); });
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  size_t first = rest.find('-');
  if (first == std::string_view::npos) return false;
  size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos || rest.find('-', second + 1) != std::string_view::npos) return false;
  return all_of(rest.substr(0, first), is_digit) && all_of(rest.substr(first + 1, second - first - 1), is_hex) &&
         all_of(rest.substr(second + 1), is_hex);
}

// The FNV-1a 64 of exactly `expected.size` bytes of the file the walk saw.
// Every read asks for at most one chunk and is not retried: an interrupted
// read fails the identity like any other. A failure because the file moved
// sets `found` as `read_regular_source` does.
Result<uint64_t> hash_whole_file(const std::filesystem::path& path, const FileMetadata& expected, uint32_t& found) {
  auto file = open_regular_checked(path, expected, &found);
  if (!file) return fail(std::move(file).error());
  const int fd = file->handle.get();
  thread_local std::unique_ptr<char[]> buffer = std::make_unique<char[]>(HASH_CHUNK);
  Fnv1a64 hash;
  uint64_t remaining = expected.size;
  while (remaining > 0) {
    size_t want = remaining < HASH_CHUNK ? static_cast<size_t>(remaining) : HASH_CHUNK;
    ssize_t got = ::read(fd, buffer.get(), want);
    if (got < 0) return fail(Error::last_os());
    if (got == 0) {
      found = S_IFREG;
      return fail(Error(ErrorKind::unexpected_eof, "source shrank while hashing"));
    }
    hash.update(std::string_view(buffer.get(), static_cast<size_t>(got)));
    remaining -= static_cast<uint64_t>(got);
  }
  char extra;
  ssize_t more = ::read(fd, &extra, 1);
  if (more < 0) return fail(Error::last_os());
  if (more > 0) {
    found = S_IFREG;
    return fail(Error(ErrorKind::invalid_data, "source grew while hashing"));
  }
  if (auto same = recheck_regular_identity(path, fd, expected); !same) {
    if (same.error().kind() == ErrorKind::invalid_data) found = S_IFREG;
    return fail(std::move(same).error());
  }
  return hash.finish();
}

// The identity of a file with every field but the path, from its metadata
// alone; `path` is only shown in a failure.
std::expected<std::optional<SourceFile>, IdentityFailure> metadata_identity(std::string_view agent,
                                                                            const std::string& path,
                                                                            const FileMetadata& metadata) {
  if (!metadata.is_regular()) return std::nullopt;
  // Shown only in a failure: a scan takes this path thousands of times.
  const auto shown = [&] { return display_path(std::filesystem::path(path)); };
  if (!metadata.modified.valid()) {
    return std::unexpected(IdentityFailure{
        Error(ErrorKind::invalid_data, "invalid timestamp").context("cannot read modified time for " + shown())});
  }
  if (metadata.modified.sec < 0) {
    return std::unexpected(IdentityFailure{
        Error("second time provided was later than self").context("invalid modified time for " + shown()), true});
  }
  return SourceFile{std::string(agent),     {},
                    metadata.size,          static_cast<uint64_t>(metadata.modified.sec),
                    metadata.modified.nsec, metadata_change_token(metadata),
                    std::nullopt};
}

// The same with the SQLite freshness identity or the content hash where they
// apply, which read the file. The caller moves the path in: a scan takes
// thousands of them and a path copy is not cheap. A SQLite file's identity is
// read against the metadata the walk saw; a store being written moves in
// between, and is looked at again, its identity with it, while the
// snapshots' patience lasts (ingest/sqlite_snapshot.h).
std::expected<std::optional<SourceFile>, IdentityFailure> identity_without_path(std::string_view agent,
                                                                                const std::filesystem::path& path,
                                                                                bool hash_content, bool sqlite,
                                                                                const FileMetadata& walked) {
  FileMetadata metadata = walked;
  std::optional<StorePatience> patience;  // from the first change met
  for (;;) {
    auto identity = metadata_identity(agent, path.native(), metadata);
    if (!identity || !*identity) return identity;
    const auto shown = [&] { return display_path(path); };
    if (sqlite) {
      auto stable = sqlite_stable_change_token(path, metadata);
      if (!stable) {
        Error error = std::move(stable).error();
        // Invalid data is a file that changed while it was read.
        if (error.kind() == ErrorKind::invalid_data) {
          if (!patience) patience.emplace();
          if (patience->again()) {
            auto now = lstat_metadata(path);
            if (!now) return std::unexpected(IdentityFailure{std::move(now).error().context("cannot stat " + shown())});
            metadata = *now;
            continue;
          }
          error = Error(ErrorKind::invalid_data, mark_sqlite_store_busy(path, patience->attempts(), error.to_string()));
        }
        return std::unexpected(IdentityFailure{std::move(error).context("cannot read freshness identity")});
      }
      (*identity)->change_token = *stable;
    }
    if (hash_content) {
      // A file replaced while it is hashed is looked at again, its identity
      // with it (fs/moving_sources.h); one gone meanwhile has none.
      bool again = false, gone = false;
      auto hash = look_settled<uint64_t>(path, [&](uint32_t& found) -> Result<uint64_t> {
        if (std::exchange(again, true)) {
          auto now = lstat_metadata(path);
          if (!now) {
            gone = now.error().kind() == ErrorKind::not_found;
            return fail(std::move(now).error());
          }
          if (!now->is_regular()) {
            found = now->mode & S_IFMT;
            return fail(displaced_source(found));
          }
          metadata = *now;
        }
        return hash_whole_file(path, metadata, found);
      });
      if (gone) return std::optional<SourceFile>();
      if (!hash) return std::unexpected(IdentityFailure{std::move(hash).error().context("cannot read " + shown())});
      if (!same_identity(metadata, walked)) {
        identity = metadata_identity(agent, path.native(), metadata);
        if (!identity || !*identity) return identity;
      }
      (*identity)->content_hash = *hash;
    }
    return identity;
  }
}

// A source in whose place a look of the run found something else is held
// for the run: a later look that finds the file back fails as this one did,
// and its last good rows stand, as when the change came before the run.
void held_for_the_run(const std::string& path, mode_t type) {
  mark_source_moving(std::filesystem::path(path), displaced_source(type));
}

}  // namespace

SourceTreeVisitor::SourceTreeVisitor(std::string_view agent) : agent_(agent) {}

bool SourceTreeVisitor::enter(const ingest::TreeEntry& dir) {
  if (staging_name(dir.path)) return false;
  // A directory where a source would be, named as one (a store root that
  // is a file included), holds no source of its own: it is named as a file
  // that cannot be read would be, not taken for an empty store or for the
  // source it replaced being gone.
  if (wanted(std::filesystem::path(dir.path))) {
    record(std::filesystem::path(dir.path), UNSUPPORTED_FILE_TYPE,
           ingest_cache::sqlite_database(std::string_view(dir.path)) ? DATABASE_DIRECTORY_REASON : DIRECTORY_NOT_A_SOURCE);
    held_for_the_run(dir.path, S_IFDIR);
    return false;
  }
  return true;
}

bool SourceTreeVisitor::list_ahead(const ingest::TreeEntry& dir) const {
  return !staging_name(dir.path) && !wanted(dir.path);
}

void SourceTreeVisitor::leaf(ingest::TreeEntry& entry) {
  const mode_t mode = entry.metadata.mode;
  if (S_ISREG(mode)) {
    regular_file(entry);
  } else if (S_ISLNK(mode)) {
    ingest::warn_link_not_followed(agent_, entry.path);
    issues_.push_back(source_issue(agent_, entry.path, ingest::UNSUPPORTED_LINK, SYMLINK_REASON));
    held_for_the_run(entry.path, mode);
  } else if (entry.depth == 0 || wanted(entry.path)) {
    record(entry.path, UNSUPPORTED_FILE_TYPE, FILE_TYPE_REASON);
    held_for_the_run(entry.path, mode);
  }
}

void SourceTreeVisitor::regular_file(ingest::TreeEntry& entry) {
  std::filesystem::path path(std::move(entry.path));
  if (!wanted(path)) return;
  if (!is_valid_utf8(path.native())) return record_io(path, invalid_utf8_path_error());
  if (!sidecar_linked(path)) found(std::move(path), entry.metadata);
}

bool SourceTreeVisitor::sidecar_linked(const std::filesystem::path& path) {
  if (!ingest_cache::sqlite_database(path)) return false;
  std::vector<std::filesystem::path> links = ingest::linked_sqlite_sidecars(path);
  for (const std::filesystem::path& link : links) {
    ingest::warn_link_not_followed(agent_, link);
    issues_.push_back(source_issue(agent_, link, ingest::UNSUPPORTED_LINK, SYMLINK_REASON));
  }
  return !links.empty();
}


void SourceTreeVisitor::problem(const std::string& path, uint32_t depth, const Error& error) {
  // An entry that went between its listing and its stat, and that would not
  // have been watched, leaves no trace, as it would have had it stayed: a
  // SQLite writer's journal comes and goes with every commit.
  if (depth > 0 && error.kind() == ErrorKind::not_found && !wanted(std::filesystem::path(path))) return;
  if (depth == 0 && error.kind() == ErrorKind::permission_denied) return record_io(unsearchable_directory(path), error);
  record_io(path, error);
}

// The walk has warned already. Link warnings are printed once per process:
// one run looks at the same stores several times.
void SourceTreeVisitor::linked_root(const std::string& link) {
  issues_.push_back(source_issue(agent_, link, ingest::UNSUPPORTED_LINK, ingest::SYMLINK_SOURCES_NOT_FOLLOWED));
}

void SourceTreeVisitor::walk_root(const std::filesystem::path& root) {
  ingest::walk_tree(root, *this, ingest::TreeWalkOptions{.store_of = agent_});
}

void SourceTreeVisitor::record(const std::filesystem::path& path, std::string_view kind, std::string_view reason) {
  warn_source_skip(agent_, path, reason);
  issues_.push_back(source_issue(agent_, path, kind, reason));
}

// The warning and the issue say the same cause.
void SourceTreeVisitor::record_io(const std::filesystem::path& path, const Error& error) {
  SourceIssue issue = io_error_code(agent_, path, error);
  warn_source_skip(agent_, path, issue.reason);
  issues_.push_back(std::move(issue));
}

namespace {

// A regular file as the walk met it, judged after the walk.
struct Candidate {
  std::string path;
  FileMetadata metadata;
};

// The working state of one adapter's scan; owned by one task.
class Scanner final : public SourceTreeVisitor {
 public:
  Scanner(const Adapter& adapter, bool intake_tokens, bool keep_files)
      : SourceTreeVisitor(adapter.name()),
        adapter_(adapter),
        fingerprint_(adapter.fingerprint()),
        intake_tokens_(intake_tokens),
        keep_files_(keep_files) {}

  AdapterScan run() {
    for (const std::filesystem::path& root : adapter_.watch_roots()) scan_root(root);
    if (fingerprint_ == Fingerprint::Stat) add_wal_sidecars();
    // One root's files arrive sorted already; several roots need a merge.
    if (!std::is_sorted(out_.snapshot.files.begin(), out_.snapshot.files.end())) {
      std::sort(out_.snapshot.files.begin(), out_.snapshot.files.end());
    }
    out_.snapshot.files.erase(std::unique(out_.snapshot.files.begin(), out_.snapshot.files.end()),
                              out_.snapshot.files.end());
    if (fingerprint_ == Fingerprint::Token) take_token_census();
    auto& issues = out_.snapshot.issues;
    issues = std::move(issues_);
    std::sort(issues.begin(), issues.end());
    issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
    out_.snapshot.name = std::string(agent_);
    out_.snapshot.complete = issues.empty() && !census_unreadable_;
    return std::move(out_);
  }

 private:
  bool wanted(const std::filesystem::path& path) const override { return adapter_.is_watched(path); }

  // Whether the adapter watches the file is asked on the pool after the
  // walk: making a path of each name is most of a large store's walk.
  void regular_file(ingest::TreeEntry& entry) override {
    // Reserved generously: capacity never touched costs no memory, while
    // regrowing moves every record into fresh pages.
    if (candidates_.capacity() == 0) candidates_.reserve(CANDIDATE_RESERVE);
    candidates_.push_back(Candidate{std::move(entry.path), entry.metadata});
  }

  void record_identity_failure(const std::filesystem::path& path, const IdentityFailure& failure) {
    const Error& error = failure.error;
    if (failure.before_epoch) {
      record(path, "invalid-mtime", error.message());
    } else if (is_io_error(error)) {
      record_io(path, error);
    } else {
      record(path, "io-error", error.message());
    }
  }

  void scan_root(const std::filesystem::path& root) {
    auto traversal_start = Clock::now();
    std::vector<Candidate>& candidates = candidates_;
    candidates.clear();
    walk_root(root);
    auto by_path = [](const Candidate& a, const Candidate& b) {
      return compare_paths(std::string_view(a.path), std::string_view(b.path)) < 0;
    };
    if (!std::is_sorted(candidates.begin(), candidates.end(), by_path)) {
      std::sort(candidates.begin(), candidates.end(), by_path);
    }
    auto stamp_start = Clock::now();
    out_.traversal += stamp_start - traversal_start;

    // Judged on the pool; only files whose identity takes a read keep a
    // record from there, the rest is taken from the metadata in walk order.
    using Identity = std::expected<std::optional<SourceFile>, IdentityFailure>;
    enum class Verdict : uint8_t { Unwatched, NotUtf8, FromMetadata, Read };
    std::vector<Verdict> verdicts(candidates.size());
    tbb::concurrent_vector<std::pair<size_t, Identity>> read;
    const bool hash_content = fingerprint_ == Fingerprint::Always;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, candidates.size()), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        const Candidate& c = candidates[i];
        const std::filesystem::path path(c.path);  // only for the adapter's questions; the record keeps the bytes
        if (!wanted(path)) {
          verdicts[i] = Verdict::Unwatched;
        } else if (!is_valid_utf8(c.path)) {
          verdicts[i] = Verdict::NotUtf8;
        } else if (const bool sqlite = !hash_content && sqlite_named(path); sqlite || hash_content) {
          verdicts[i] = Verdict::Read;
          read.emplace_back(i, identity_without_path(agent_, path, hash_content, sqlite, c.metadata));
        } else {
          verdicts[i] = Verdict::FromMetadata;
        }
      }
    });
    std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Consumed in walk order, so the outcome does not depend on scheduling.
    if (keep_files_) out_.snapshot.files.reserve(out_.snapshot.files.size() + candidates.size());
    auto next_read = read.begin();
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (verdicts[i] == Verdict::Unwatched) continue;
      if (verdicts[i] == Verdict::NotUtf8) {
        record_io(candidates[i].path, invalid_utf8_path_error());
        continue;
      }
      if (verdicts[i] == Verdict::Read && ingest_cache::sqlite_database(std::string_view(candidates[i].path)) &&
          sidecar_linked(candidates[i].path)) {
        ++next_read;
        continue;
      }
      ++out_.files;
      Identity identity = verdicts[i] == Verdict::Read ? std::move((next_read++)->second)
                                                       : metadata_identity(agent_, candidates[i].path, candidates[i].metadata);
      if (!identity) {
        record_identity_failure(candidates[i].path, identity.error());
      } else if (*identity && (keep_files_ || verdicts[i] == Verdict::Read)) {
        // Without the file list, files read for their identity stay: the
        // SQLite databases among them bring their write-ahead logs.
        (*identity)->path = std::move(candidates[i].path);
        out_.snapshot.files.push_back(std::move(**identity));
      }
    }
    out_.stamp += Clock::now() - stamp_start;
  }

  // A Stat adapter's database is observed together with its write-ahead log,
  // which holds committed rows before a checkpoint moves them.
  void add_wal_sidecars() {
    auto stamp_start = Clock::now();
    auto& files = out_.snapshot.files;
    const size_t found = files.size();
    for (size_t i = 0; i < found; ++i) {
      if (!ingest_cache::sqlite_database(files[i].path)) continue;
      std::filesystem::path sidecar = sqlite_sidecar(files[i].path, "-wal");
      auto meta = lstat_metadata(sidecar);
      if (!meta) {
        if (meta.error().kind() == ErrorKind::not_found) continue;
        record_identity_failure(sidecar, {meta.error().context("cannot stat " + display_path(sidecar))});
        continue;
      }
      auto identity = freshness_identity(agent_, sidecar, false, true, *meta);
      if (!identity) {
        record_identity_failure(sidecar, identity.error());
      } else if (*identity) {
        files.push_back(std::move(**identity));
      }
    }
    out_.stamp += Clock::now() - stamp_start;
  }

  void take_token_census() {
    TokenSnapshot census = intake_tokens_ ? adapter_.intake_token_snapshot() : adapter_.token_snapshot();
    if (auto* tokens = std::get_if<TokenSnapshot::Tokens>(&census.form)) {
      auto& pairs = out_.snapshot.tokens;
      pairs.reserve(tokens->pairs.size());
      // The snapshot holds text; a token that is not UTF-8 is recorded lossily.
      for (auto& [id, token] : tokens->pairs) {
        pairs.emplace_back(is_valid_utf8(id) ? std::move(id) : lossy_utf8(id),
                           is_valid_utf8(token) ? std::move(token) : lossy_utf8(token));
      }
      std::sort(pairs.begin(), pairs.end());
    } else if (auto* unreadable = std::get_if<TokenSnapshot::Unreadable>(&census.form)) {
      // Not said here: the adapter's collection says it, with its cause.
      census_unreadable_ = true;
      for (const TokenSnapshot::Unreadable::Source& source : unreadable->pairs)
        issues_.push_back(source_issue(agent_, source.path, source.kind, source.reason));
    }
  }

  const Adapter& adapter_;
  Fingerprint fingerprint_;
  bool intake_tokens_;
  bool keep_files_;
  bool census_unreadable_ = false;
  std::vector<Candidate> candidates_;  // of the root being walked
  AdapterScan out_;
};

std::string format_ms(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(d.count()) / 1e6);
  return buf;
}

}  // namespace

SourceIssue source_issue(std::string_view agent, const std::filesystem::path& path, std::string_view kind,
                         std::string_view reason) {
  return SourceIssue{std::string(agent), display_path(path), std::string(kind), std::string(reason)};
}

namespace {

// A context that only names the path ("cannot read {path}") says nothing the
// issue's path does not.
std::string io_issue_reason(const std::filesystem::path& path, const Error& error) {
  const std::string shown = display_path(path);
  const std::string named = " " + shown;
  const std::string leading = shown + ": ";
  std::string out;
  for (const std::string& step : error.chain()) {
    if (step.ends_with(named) && &step != &error.chain().back()) continue;
    // The line names the path already: a step that begins with it says the
    // rest.
    std::string_view said = step;
    if (said.starts_with(leading) && said.size() > leading.size()) said.remove_prefix(leading.size());
    if (!out.empty()) out += ": ";
    out += said;
  }
  return out;
}

}  // namespace

std::filesystem::path unsearchable_directory(const std::filesystem::path& root) {
  if (lstat_metadata(root)) return root;
  for (std::filesystem::path dir = root.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    auto meta = lstat_metadata(dir);
    if (meta) return dir;
    if (meta.error().kind() != ErrorKind::permission_denied || dir == dir.parent_path()) break;
  }
  return root;
}

SourceIssue io_error_code(std::string_view agent, const std::filesystem::path& path, const Error& error) {
  // What a look found in a source's place is named as the walk names it there.
  if (auto displaced = displacement_of(error)) {
    switch (*displaced) {
      case Displacement::link: return source_issue(agent, path, ingest::UNSUPPORTED_LINK, SYMLINK_REASON);
      case Displacement::directory:
        return source_issue(agent, path, UNSUPPORTED_FILE_TYPE,
                            ingest_cache::sqlite_database(path) ? DATABASE_DIRECTORY_REASON : DIRECTORY_NOT_A_SOURCE);
      case Displacement::other: return source_issue(agent, path, UNSUPPORTED_FILE_TYPE, FILE_TYPE_REASON);
      case Displacement::busy: break;
    }
  }
  return source_issue(agent, path, io_issue_kind(error.kind()), io_issue_reason(path, error));
}

bool is_sqlite_staging_name(const std::filesystem::path& path) { return staging_name(path.native()); }

std::expected<std::optional<SourceFile>, IdentityFailure> freshness_identity(std::string_view agent,
                                                                             const std::filesystem::path& path,
                                                                             bool hash_content, bool sqlite,
                                                                             const FileMetadata& metadata) {
  auto identity = identity_without_path(agent, path, hash_content, sqlite, metadata);
  if (identity && *identity) (*identity)->path = path.native();
  return identity;
}

AdapterScan scan_adapter_sources(const Adapter& adapter, bool intake_tokens) {
  return Scanner(adapter, intake_tokens, true).run();
}

Result<std::string> discover_sources(std::string_view agent, std::string_view label, bool intake_tokens) {
  auto snapshot = observe_sources(agent, label, intake_tokens);
  if (!snapshot) return fail(std::move(snapshot).error());
  return encode_source_snapshot(*snapshot);
}

Result<SourceSnapshot> observe_sources(std::string_view agent, std::string_view label, bool intake_tokens,
                                       bool keep_files) {
  ingest::PinnedStoreEnv env(ingest::read_store_env());  // the store locations, read before the scans go to the pool
  const auto start = Clock::now();
  auto selected = select_adapters(agent);
  if (!selected) return fail(std::move(selected).error());
  std::vector<AdapterScan> scans(selected->size());
  tbb::parallel_for(size_t{0}, selected->size(),
                    [&](size_t i) { scans[i] = Scanner(*(*selected)[i], intake_tokens, keep_files).run(); });
  std::sort(scans.begin(), scans.end(),
            [](const AdapterScan& a, const AdapterScan& b) { return a.snapshot.name < b.snapshot.name; });

  SourceSnapshot snapshot;
  snapshot.label = is_valid_utf8(label) ? std::string(label) : lossy_utf8(label);
  std::chrono::nanoseconds traversal{0}, stamp{0};
  uint64_t files = 0;
  snapshot.adapters.reserve(scans.size());
  for (AdapterScan& scan : scans) {
    traversal += scan.traversal;
    stamp += scan.stamp;
    files += scan.files;
    snapshot.complete = snapshot.complete && scan.snapshot.complete;
    snapshot.adapters.push_back(std::move(scan.snapshot));
  }
  if (std::getenv("QUORL_DEBUG") != nullptr) {
    auto wall = std::max(Clock::now() - start, Clock::duration::zero());
    write_stderr("* [quorl source] snapshot " + format_ms(wall) + "ms \xC2\xB7 traversal-work " + format_ms(traversal) +
                 "ms \xC2\xB7 stamp-work " + format_ms(stamp) + "ms \xC2\xB7 " + std::to_string(files) + " file(s)\n");
  }
  return snapshot;
}

}  // namespace quorl
