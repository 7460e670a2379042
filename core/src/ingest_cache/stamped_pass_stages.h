#pragma once
// The parts of the stamped pass (stamped_pass.h) that run on the shared
// worker pool, and the small path sets they share with it. Each stage is one
// parallel map over an indexed list whose results land at the position of
// their input, so nothing downstream depends on scheduling. During a stage the
// workers only read the cache; the pass changes it between stages, on its own
// thread.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "ingest_cache/cached_stat.h"
#include "ingest_cache/ingest_cache.h"
#include "ingest_cache/stamped_pass.h"
#include "text_hash.h"

namespace quorl::ingest_cache {

// The text of a path with every component-wise difference removed: repeated
// and trailing separators and inner "." components dropped. Two paths are
// equal component by component exactly when these texts are equal. Nothing
// when the path is already in that form.
std::optional<std::string> normalized_path_text(std::string_view path);
// Exactly the texts `normalized_path_text` leaves unchanged.
bool path_text_is_normalized(std::string_view path);
// Whether `path` lies within the root whose normalized text is `root`,
// component by component (a path lies within itself).
bool within_normalized_root(std::string_view path, std::string_view root);

// Hash sets for membership tests only: no output order ever comes from them.
// `TextHashSet` owns its texts; `ViewSet` holds views of texts that outlive it.

// Open addressing over views with their hashes: one table allocation instead
// of a node per text, since a pass inserts every source path and key.
class ViewSet {
 public:
  void reserve(size_t n);
  // False when an equal text is already in.
  bool insert(std::string_view text);
  bool contains(std::string_view text) const;
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    uint64_t hash = 0;  // 0 marks an empty slot
    std::string_view text;
  };
  static uint64_t hash_of(std::string_view text);
  // The slot holding `text`, or the empty slot where it belongs.
  size_t find_slot(std::string_view text, uint64_t hash) const;
  void grow(size_t slots);

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// A set of paths compared component by component. Holds views of the texts
// inserted, which must outlive it.
class PathSet {
 public:
  void reserve(size_t n);
  bool insert(std::string_view path);
  bool contains(std::string_view path) const;

 private:
  ViewSet texts_;
  std::deque<std::string> normalized_;
};

// The paths a pass observes, for membership by components. A listing already
// in strictly ascending component order (the preflight's) is searched in
// place; every other path goes into a `PathSet`.
class ListedPaths {
 public:
  // Whether `paths` ascend strictly by `compare_paths`, so that no two of them
  // name the same path.
  static bool strictly_ascending(std::span<const std::string_view> paths);
  // Takes a strictly ascending listing, whose texts must outlive this, as the
  // set's first members.
  void assign_ascending(std::span<const std::string_view> paths) { ascending_ = paths; }
  void reserve(size_t n) { others_.reserve(n); }
  // False when an equal path is already in.
  bool insert(std::string_view path);
  bool contains(std::string_view path) const;

 private:
  bool in_ascending(std::string_view path) const;

  std::span<const std::string_view> ascending_;
  PathSet others_;
};

// Finds the cache entry whose key names a path equal to a given one.
class CachedPathIndex {
 public:
  explicit CachedPathIndex(const EntryMap& entries);
  // The entry, or the end of the map. `after`, when not the end, is tried
  // first: the entry that follows it is usually the one.
  EntryMap::const_iterator find(std::string_view path, EntryMap::const_iterator after) const;

 private:
  const EntryMap& entries_;
  // Keys whose text is not in normalized form, by their normalized text; built
  // on the first path that no key spells exactly.
  mutable std::once_flag irregular_built_;
  mutable TextMap<EntryMap::const_iterator> irregular_;
};

// What a source was seen to be: a preflight stamp's change token, which stands
// for the identity of a plain file until an entry is made of it, or the
// identity a stat built.
using SeenIdentity = std::variant<ChangeToken, CacheIdentity>;
// Whether a cached identity is the one seen.
bool same_identity(const CacheIdentity& cached, const SeenIdentity& seen);
// The identity an entry records for what was seen.
CacheIdentity cache_identity(SeenIdentity&& seen);

// One source as seen: mostly keyed by its own path text, so that a store of
// many files costs no key string per file.
struct SourceSeen {
  std::optional<std::string> key;  // nothing when the path text is the key
  int64_t mtime = 0;
  uint64_t size = 0;
  SeenIdentity identity;
};

// One observed source. `stat` holds the observation, nothing when the source
// is gone or no longer a regular file below the root, or the stat's error.
struct Observation {
  // The entry whose path equals this path, before the pass moved anything.
  const CacheKey* cached_key = nullptr;
  Result<std::optional<SourceSeen>> stat = std::optional<SourceSeen>();
  // The entry under the observed key, when there is one.
  const Entry* entry = nullptr;
};

// A cached entry with its key, as the cache's map holds it.
using CachedEntry = EntryMap::value_type;

// For every path, the cached entry whose key names an equal path
// (`CachedPathIndex`), or null; in input order.
std::vector<const CachedEntry*> cached_stage(const EntryMap& entries, std::span<const std::string_view> paths);

// The observation of every path, in input order; `cached` is `cached_stage`'s
// answer for the same paths.
std::vector<Observation> stat_stage(const IngestCache& cache, const std::filesystem::path& root,
                                    std::span<const std::string_view> paths,
                                    std::span<const CachedEntry* const> cached);

// A source with its observation and the entry it had before this pass.
struct StatRow {
  std::string_view path;  // the listed text, which outlives the pass
  std::string_view key;   // the path text, or a key the pass keeps
  int64_t mtime = 0;
  uint64_t size = 0;
  SeenIdentity identity;
  const Entry* entry = nullptr;
};

// One parse and the rows the pass serves for it: the entry's last good rows
// when the read was refused or came back empty after the entry had material;
// over what an earlier partial read published, a partial read's rows
// followed by those earlier rows that it did not give again.
struct ParsedFile {
  ParsedRead read;
  std::optional<std::vector<Message>> last_good;
};

// Whether an entry still owns something a parse must not silently drop.
bool has_material(const Entry& entry);
// An entry without an identity: what a read that refused replacement
// published, read again on every run until the source reads whole.
bool is_unconfirmed(const Entry& entry);

// The entry's messages as live messages, sharing their texts.
std::vector<Message> cached_messages(const Entry& entry);
// Messages in their stored form, sharing their texts.
std::vector<CMsg> stored_messages(std::span<const Message> messages);

// Parses every row and streams each file's served rows and progress line as
// it finishes (completion order); the results are in row order.
std::vector<ParsedFile> parse_stage(std::span<StatRow* const> rows, const SourceParse& parse);

// Cached rows of unchanged files, converted in chunks of 256 consecutive hits.
inline constexpr size_t MATERIALIZE_CHUNK = 256;
// Appends the cached rows of the hits not in `skip` to `into` in hit order,
// each chunk converted in parallel straight into its place, leaving room for
// `room_after` more; returns where each chunk's rows begin, and the end.
std::vector<size_t> materialize_stage(std::span<StatRow* const> hits, const ViewSet& skip, std::vector<Message>& into,
                                      size_t room_after);

}  // namespace quorl::ingest_cache
