#pragma once
// Persisting the parse cache in two steps. Staging decides what to write
// (nothing, a whole new base, or one journal frame), encodes it and writes it
// to a temporary sibling of its target; no reader sees it yet. Commit then,
// under the process-wide commit lock, proves that the base and the journal are
// still exactly the ones the cache was loaded from, and only then publishes the
// staged bytes by a rename (a base, a replaced journal) or an append (a frame).
// A staged result dropped without commit removes its temporary file.
//
// Durability: a staged file is synced before it is renamed into place and the
// directory after the rename; an appended frame is synced before the commit
// counts. A cache lost to a power cut would come back cold and could no longer
// keep a transient read failure from being published as a deletion.
//
// Staged files are "{name}.tmp.{pid}.{nanos}" beside their target, created
// exclusively with mode 0600 (the cache holds every transcript), so the index
// run's sweep of dead writers' leftovers recognises them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "ingest_cache/backing.h"
#include "ingest_cache/records.h"

namespace quorl::ingest_cache {

// The journal is compacted once it has reached this length or frame count ...
inline constexpr uint64_t JOURNAL_COMPACT_AT = uint64_t{16} << 20;
inline constexpr uint64_t JOURNAL_COMPACT_FRAMES = 1024;
// ... and replaced by a new base when the compacted form would exceed this.
inline constexpr uint64_t JOURNAL_COMPACT_BUDGET = uint64_t{4} << 20;
// Largest single write into a staged file.
inline constexpr size_t STAGED_WRITE_CHUNK = size_t{256} << 10;

// The journal cursor's values that a staged write relies on.
struct CursorState {
  uint64_t sequence = 0;
  uint64_t observed_len = 0;
  uint64_t valid_len = 0;
  bool reset = false;
  uint64_t frames = 0;

  bool operator==(const CursorState&) const = default;
};
CursorState cursor_state(const JournalCursor& c);

// What a base replacement over a loaded generation expects to find at commit.
struct BaseExpectation {
  CacheInstance instance{};
  BaseWitness witness;
  std::shared_ptr<SharedJournalCursor> cursor;
  CursorState state;  // the cursor as it was when staging decided
};

enum class JournalWrite : uint8_t {
  Append,   // one frame at the end of the valid journal prefix
  Replace,  // the whole journal file
};

class StagedCache {
 public:
  struct Noop {};
  struct Base {
    std::filesystem::path tmp;
    std::filesystem::path path;
    std::filesystem::path journal;
    std::optional<BaseExpectation> expected;
  };
  struct Journal {
    std::filesystem::path tmp;
    std::filesystem::path base;
    std::filesystem::path journal;
    CacheInstance instance{};
    BaseWitness witness;
    std::shared_ptr<SharedJournalCursor> cursor;
    CursorState expected;      // the cursor as staging saw it
    uint64_t next_sequence = 0;  // the cursor's sequence after commit
    JournalWrite mode = JournalWrite::Append;
    KeySet upserts;  // the key sets the staged bytes carry
    KeySet deletes;
  };
  using Kind = std::variant<Noop, Base, Journal>;

  explicit StagedCache(Kind kind) : kind_(std::move(kind)) {}
  StagedCache(StagedCache&& other) noexcept;
  StagedCache& operator=(StagedCache&& other) noexcept;
  StagedCache(const StagedCache&) = delete;
  StagedCache& operator=(const StagedCache&) = delete;
  // An uncommitted result removes its staged file.
  ~StagedCache();

  const Kind& kind() const { return kind_; }
  bool committed() const { return committed_; }

  // Publishes the staged bytes when the base and journal on disk are still the
  // ones staging worked from; otherwise fails and changes nothing. A failed
  // commit removes the staged file like a drop.
  Status commit() &&;

 private:
  void discard();

  Kind kind_;
  bool committed_ = false;
};

// True only when the base on disk is still the one decoded: for a wrapped base
// its header and metadata, for a bare payload its content digest. The payload
// of a wrapped base is not re-read.
bool base_matches(const std::filesystem::path& base_path, const CacheInstance& instance, const BaseWitness& witness);

// True when the open journal carries the instance's header and its valid
// prefix ends with the commit footer of frame `sequence` (or is the bare
// header for sequence 0).
bool journal_cursor_matches(int fd, const CacheInstance& instance, uint64_t sequence, uint64_t valid_len);

// A cheap upper estimate of the compacted frame of these keys, which stops
// counting once it passes JOURNAL_COMPACT_BUDGET.
uint64_t compact_size_bound(const EntryMap& entries, const KeySet& upserts, const KeySet& deletes);

// The frame payload of these keys: upserts with copies of their current entries
// (keys without one are skipped) and deletes, both in ascending key order.
JournalDelta make_delta(const EntryMap& entries, const KeySet& upserts, const KeySet& deletes);

// Creates a staged sibling of `target` holding `bytes`, synced to stable
// storage; the path of the new file. Nothing remains on failure.
Result<std::filesystem::path> write_staged_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quorl::ingest_cache
