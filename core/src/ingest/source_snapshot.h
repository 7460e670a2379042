#pragma once
// The source snapshot: what discovery observed of the agents' stores, kept as
// canonical bytes. Every list is sorted before it is encoded, so two
// observations of unchanged stores give identical bytes and every comparison
// in the engine compares bytes, never decoded records.
//
// Layout (the engine's little-endian encoding, bytes.h), no magic, no checksum,
// nothing after the last field; bytes after it are ignored when decoding:
//
//   SourceSnapshot   u32 format version (11), u32 parse-cache schema
//                    (ingest_cache::CACHE_VERSION, 22),
//                    text label, list of AdapterSnapshot (sorted by name),
//                    flag complete
//   AdapterSnapshot  text name, list of SourceFile, list of (text id, text
//                    token), list of SourceIssue, flag complete
//   SourceFile       text agent, text path, u64 len, u64 modified seconds,
//                    u32 modified nanoseconds, ChangeToken, option u64
//                    content hash
//   SourceIssue      text agent, text path, text kind, text reason
//
// The snapshot with label "all" and no adapters is the 28 bytes
// 0b000000 16000000 0300000000000000 "all" 0000000000000000 01.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "ingest_cache/records.h"
#include "ingest_cache/snapshot_view.h"

namespace quorl {

inline constexpr uint32_t SOURCE_SNAPSHOT_VERSION = 11;

// The staged and the published snapshot in the data directory.
inline constexpr std::string_view INGEST_PENDING_FILE = ".ingest_pending.bin";
inline constexpr std::string_view SOURCE_SNAPSHOT_FILE = ".source_snapshot.bin";

// One observed source file. Records order field by field: agent by bytes,
// path component by component, numbers numerically, the change token by form
// then value, an absent content hash first.
struct SourceFile {
  std::string agent;
  // The watch root joined with the names below it, as bytes: a snapshot holds
  // thousands, and a path of parsed components costs several times as much.
  std::string path;
  uint64_t len = 0;
  uint64_t modified_sec = 0;   // since 1970-01-01T00:00:00Z
  uint32_t modified_nsec = 0;  // 0 to 999,999,999
  ChangeToken change_token;
  std::optional<uint64_t> content_hash;  // FNV-1a 64 of the content, whole-store adapters only

  friend std::strong_ordering operator<=>(const SourceFile& a, const SourceFile& b);
  friend bool operator==(const SourceFile& a, const SourceFile& b) { return (a <=> b) == 0; }
};

// One problem met while observing a store; `kind` is an issue code such as
// "unsupported-link", the path is text with invalid UTF-8 replaced.
struct SourceIssue {
  std::string agent;
  std::string path;
  std::string kind;
  std::string reason;

  auto operator<=>(const SourceIssue&) const = default;
  bool operator==(const SourceIssue&) const = default;
};

struct AdapterSnapshot {
  std::string name;
  std::vector<SourceFile> files;                            // sorted, no equal neighbours
  std::vector<std::pair<std::string, std::string>> tokens;  // (id, token), sorted, duplicates kept
  std::vector<SourceIssue> issues;                          // sorted, no equal neighbours
  bool complete = true;                                     // no issue and a token census that was not unreadable

  bool operator==(const AdapterSnapshot&) const = default;
};

struct SourceSnapshot {
  uint32_t format_version = SOURCE_SNAPSHOT_VERSION;
  uint32_t cache_schema = ingest_cache::CACHE_VERSION;
  std::string label;                      // the agent selection, or the audit's label
  std::vector<AdapterSnapshot> adapters;  // sorted by name
  bool complete = true;                   // every adapter's record is complete

  bool operator==(const SourceSnapshot&) const = default;
};

// Appends one SourceFile. Fails only for a path that is not valid UTF-8
// ("path contains invalid UTF-8 characters").
Status serialize_source_file(std::string& out, const SourceFile& file);
// Encodes the records exactly as given; discovery sorts them first.
Result<std::string> encode_source_snapshot(const SourceSnapshot& snapshot);
// Decodes without checking either version word; readers do. A short input,
// a text that is not UTF-8, a flag or option byte other than 0 or 1 and an
// unknown change-token form are errors (kind invalid data).
Result<SourceSnapshot> decode_source_snapshot(std::string_view bytes);

// Readers treat bytes that do not decode as an absent snapshot: no issues,
// not complete, no agents and no paths.

// Every issue, adapter by adapter in snapshot order.
std::vector<SourceIssue> snapshot_issues(std::string_view bytes);
// The bytes decode, carry format version 11 and the complete flag.
bool snapshot_complete(std::string_view bytes);

struct SnapshotAgentsAndPaths {
  bool decoded = false;
  std::set<std::string> agents;
  std::set<std::string, PathTextLess> paths;
  // The agents the snapshot holds a record of, observed or not: a scoped
  // run's snapshot holds its own agents only.
  std::set<std::string> recorded;
};
// The agents holding a file or a token and their source paths, SQLite
// sidecars ("-wal", "-shm", "-journal") left out.
SnapshotAgentsAndPaths snapshot_agents_and_paths(std::string_view bytes);

// A source (a file, a directory or a store) that a run could not read and
// published past.
struct UnreadSource {
  std::string agent;
  std::string path;
  bool served = false;  // its last good rows are in the publication
  // It read in part: the rows it gave are in the publication, and the
  // observation's record of it stands.
  bool read_in_part = false;
  // Found by reading, where the preflight saw nothing wrong: recorded as an
  // issue of its agent, so that the inventory differs from the next
  // observation and the source is read again until it reads whole.
  std::optional<SourceIssue> read_issue;
};

// The inventory of a publication made past unread sources: the confirmed
// preflight snapshot `candidate`, where below each unread source the files
// are those the last published inventory `previous` lists there when its
// last good rows were served, and none otherwise; those of `candidate` stay
// too where the source read in part. Issues never stand for
// rows: the files alone say what the publication holds. Of an agent with an
// unread source, the files `previous` lists outside its unread sources that
// `candidate` lacks stay as `previous` lists them while something is at
// their path (or a link on the way may hide it): a problem met on the way
// to a source (a project list that cannot be read) is no proof that it is
// gone, and its rows stay published. None when a served
// source's agent has no record in `previous` (a scoped run's inventory, or
// none that decodes): what the publication holds of it is then not known.
std::optional<std::string> publication_inventory(std::string_view candidate, std::optional<std::string_view> previous,
                                                 std::span<const UnreadSource> unread);

// The inventory of a publication whose sources were observed only after they
// were read (a run with rows on): the sources of `observation`, each with the
// identity (or conversation token) the last inventory `previous` recorded for
// it, else one no source has. An identity taken after the read may be newer
// than what was read: the next run would take a change it never read for one
// it did, and skip it.
std::string listed_as_before(std::string_view observation, std::optional<std::string_view> previous);

// A scoped run reads only its own agents' sources, and publishes nothing new
// of the others: the last inventory's records of them stay true, and with
// them the proof that nothing of a source was ever published. The scoped
// inventory `own` with the records of `previous` for every agent `own` has
// none of, under `own`'s label; complete when every record is. `own` as it is
// where `previous` does not decode or has another format version.
std::string with_others_carried(std::string own, std::string_view previous);
// The inventory of a publication that holds nothing: an empty, complete
// record of every agent. What a data directory's first publication, made by
// a scoped run, carries for the agents it did not read.
std::string empty_publication_inventory();
// The records of the agents `inventory`'s label selects, complete when they
// are: what the run that published it observed, where a scoped run's
// inventory also carries the others' records from older runs. The bytes as
// they are where they hold no other record, do not decode, have another
// format version or a label that selects no agent.
std::string observed_records(std::string_view inventory);

// The stamp the parse cache takes from a SourceFile instead of a new stat.
using SourceStatStamp = ingest_cache::SourceStatStamp;
SourceStatStamp source_stat_stamp(const SourceFile& file);

// The parse cache's read view of a snapshot's bytes: per adapter its files
// with their stamps, its tokens, its problem count, and whether its
// observation finished cleanly. Bytes that do not decode, or carry another
// format version, give a view with the snapshot-wide failure set. The view
// shares the bytes and its paths point into them.
ingest_cache::SourceSnapshotView source_snapshot_view(std::shared_ptr<const std::string> bytes);
// The same for bytes the view takes over.
ingest_cache::SourceSnapshotView source_snapshot_view(std::string bytes);

}  // namespace quorl
