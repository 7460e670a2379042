#pragma once
// Source discovery: walks the watch roots of the selected adapters and records
// every watched file with its freshness identity, the conversation tokens of
// token-keyed stores and every problem met, as a canonical source snapshot
// (ingest/source_snapshot.h). Unchanged stores give byte-identical snapshots
// whatever the directory listing order or the scheduling of the pool.
//
// Discovery only reads: it never follows a symbolic link, reads file content
// only to hash a whole-store adapter's file or to take a SQLite file's stable
// identity, and never writes. A problem with one file never fails it: the file
// is left out, the problem becomes a SourceIssue with one warning line
// "  ! {agent}: skipping {path}: {reason}", and the adapter's record is
// incomplete. Issue kinds:
//
//   unsupported-link       a symbolic link anywhere under a watch root, the root, or
//                          one on the way to it (ingest/store_links.h); each link
//                          is warned about once per process
//   unsupported-file-type  a device, pipe or socket that is the root or is watched,
//                          or a directory named as a watched file ("source is a
//                          directory, not a file"; for a database "the database is
//                          a directory, not a file"), which is not entered
//   not-found, permission-denied, invalid-data, interrupted, unexpected-eof,
//   io-error               an input/output error, by its kind ("io-error" also
//                          for a failure that is no input/output error)
//   invalid-mtime          a modification time before 1970
//   source-unreadable      an unreadable token census, with the adapter's reason
//
// A watched file whose path is not valid UTF-8 cannot be recorded in the
// snapshot; it becomes an "invalid-data" issue ("path contains invalid UTF-8
// characters") instead of failing the whole observation.
//
// Under QUORL_DEBUG (any value, empty included) one line goes to standard
// error: "* [quorl source] snapshot {ms} · traversal-work {ms} · stamp-work
// {ms} · {n} file(s)".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fs/file_identity.h"
#include "ingest/adapter.h"
#include "ingest/source_snapshot.h"
#include "ingest/tree_walk.h"

namespace quorl {

// The encoded snapshot of the adapters `agent` selects ("all" or one name),
// recording `label`. With `intake_tokens` the token census is keyed by intake
// token ids instead of session ids. Fails only for an unknown agent.
Result<std::string> discover_sources(std::string_view agent, std::string_view label, bool intake_tokens);
// The same observation before it is encoded, for a caller that needs no bytes
// when it is complete. Without `keep_files` it records only the watched files that
// completeness depends on beyond their own identity (SQLite databases, whose
// write-ahead logs are observed with them): for a caller that only asks
// whether the observation is complete and holds no issue.
Result<SourceSnapshot> observe_sources(std::string_view agent, std::string_view label, bool intake_tokens,
                                       bool keep_files = true);

// One adapter's record and, for the debug line only, the number of watched
// regular files its walks found and the time spent walking and stamping.
struct AdapterScan {
  AdapterSnapshot snapshot;
  uint64_t files = 0;
  std::chrono::nanoseconds traversal{0};
  std::chrono::nanoseconds stamp{0};
};

// Scans the adapter's watch roots in order and takes its token census (Token
// adapters only). Never fails.
AdapterScan scan_adapter_sources(const Adapter& adapter, bool intake_tokens);

// Why an identity could not be taken; `before_epoch` marks a modification
// time before 1970, which is no input/output error of its own.
struct IdentityFailure {
  Error error;
  bool before_epoch = false;
};

// The SourceFile of a file from the metadata the walk obtained (no second
// stat): nothing when the metadata is not of a regular file. With `sqlite` the
// change token is the SQLite stable identity; a file that changes while it is
// taken is looked at again, with fresh metadata, while the snapshots'
// patience lasts (ingest/sqlite_snapshot.h), and one that keeps changing fails
// as busy and stays busy for the process. With `hash_content` the whole
// content is hashed (FNV-1a 64) against that metadata, and a file that grows,
// shrinks or is replaced meanwhile fails ("source grew while hashing",
// "source shrank while hashing", or the guarded read's re-check).
std::expected<std::optional<SourceFile>, IdentityFailure> freshness_identity(std::string_view agent,
                                                                             const std::filesystem::path& path,
                                                                             bool hash_content, bool sqlite,
                                                                             const FileMetadata& metadata);

// An issue with the path made text (invalid UTF-8 replaced).
SourceIssue source_issue(std::string_view agent, const std::filesystem::path& path, std::string_view kind,
                         std::string_view reason);

// The issue of an input/output error: the kind by the error's kind
// (not-found, permission-denied, invalid-data, interrupted, unexpected-eof,
// else io-error), the reason what the error says of its cause, as its warning
// line gives it: the chain joined by ": ", without the contexts that only name
// `path` ("cannot read {path}"). A verdict on a source in whose place a look
// found a link, a directory or another file type (fs/moving_sources.h) is
// that type's issue, as the walk names it.
SourceIssue io_error_code(std::string_view agent, const std::filesystem::path& path, const Error& error);

// What to name when `path` could not be looked at for want of permission:
// the directory above it that cannot be searched, one path for everything
// below it; `path` itself where it can be looked at (a directory that cannot
// be listed) or where no such directory is found.
std::filesystem::path unsearchable_directory(const std::filesystem::path& path);

// A store walked as discovery and `stores` see it: every directory is entered
// but private SQLite snapshot directories; a regular file that `wanted`
// accepts goes to `found`; a link is an "unsupported-link" issue, a root
// reached through a link the same issue for that link (ingest/store_links.h),
// a device, pipe or socket that is the root or that `wanted` accepts, or a
// directory that `wanted` accepts (one in a source's place, not entered), an
// "unsupported-file-type" issue, and whatever the walk could not look at an
// issue of its error's kind (a root that cannot be looked at for want of
// permission by the directory above it that cannot be searched, so that the
// roots below one such directory give one issue). Each issue comes with its
// warning line. A link or another file type met in a source's place is held
// for the run (fs/moving_sources.h).
class SourceTreeVisitor : public ingest::TreeVisitor {
 public:
  explicit SourceTreeVisitor(std::string_view agent);

  // Walks one root of the agent's store.
  void walk_root(const std::filesystem::path& root);

  bool enter(const ingest::TreeEntry& dir) final;
  bool list_ahead(const ingest::TreeEntry& dir) const final;
  void leaf(ingest::TreeEntry& entry) final;
  void problem(const std::string& path, uint32_t depth, const Error& error) final;
  void linked_root(const std::string& link) final;
  bool meets_names_not_utf8() const final { return true; }

 protected:
  // A regular file met by the walk: kept when `wanted` accepts it and its
  // path is UTF-8, else an "invalid-data" issue. A reader may instead take
  // every one as it is and judge them after the walk.
  virtual void regular_file(ingest::TreeEntry& entry);
  virtual bool wanted(const std::filesystem::path& path) const = 0;
  virtual void found(std::filesystem::path, const FileMetadata&) {}
  void record(const std::filesystem::path& path, std::string_view kind, std::string_view reason);
  void record_io(const std::filesystem::path& path, const Error& error);
  // Whether `path` is a SQLite database with a linked sidecar: such a
  // database is not read (ingest/store_links.h), and each link is warned
  // about and recorded as an "unsupported-link" issue.
  bool sidecar_linked(const std::filesystem::path& path);

  std::string_view agent_;
  std::vector<SourceIssue> issues_;  // in the order met
};

// The last name is that of a private SQLite snapshot directory:
// ".quorl-sqlite-{decimal}-{hex}-{hex}". Such directories are never entered.
bool is_sqlite_staging_name(const std::filesystem::path& path);

}  // namespace quorl
