#pragma once
// What a loaded cache may extend on disk. Staging writes either a whole new
// base (`Rewrite`) or a journal frame onto the base it was loaded from
// (`Delta`); commit first proves that the base and the journal are still
// exactly what loading saw (the witness and the journal cursor).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "fs/file_identity.h"
#include "ingest_cache/base_journal.h"

namespace quorl::ingest_cache {

using KeySet = std::set<std::string, std::less<>>;

// Where the journal of the loaded base stands.
struct JournalCursor {
  uint64_t sequence = 0;      // `to` of the last frame replayed; 0 when none
  uint64_t observed_len = 0;  // the journal's length as read (0 when absent)
  uint64_t valid_len = 0;     // header plus the good frames; 0 without a valid header
  // The journal is absent, empty, unreadable or belongs to another base: the
  // next journal write replaces the file instead of appending.
  bool reset = false;
  uint64_t frames = 0;
  // Keys last written / last deleted by a replayed frame; a key stands in at
  // most one of them.
  KeySet upserts;
  KeySet deletes;

  bool operator==(const JournalCursor&) const = default;
};

// The cursor shared by a loaded cache and every result staged from it. Commits
// take the process-wide commit lock before this one.
struct SharedJournalCursor {
  std::mutex lock;
  JournalCursor cursor;
};

// What was seen of the base when it was decoded.
struct BaseWitness {
  struct Wrapped {
    uint64_t len = 0;
    std::optional<FileTime> modified;  // absent when the platform gives none
    BaseHeader header;
    bool operator==(const Wrapped&) const = default;
  };
  // A bare payload without header, whose instance is the MD5 of the whole file.
  struct Legacy {
    uint64_t len = 0;
    std::optional<FileTime> modified;
    bool operator==(const Legacy&) const = default;
  };
  std::variant<Wrapped, Legacy> value;

  bool operator==(const BaseWitness&) const = default;
};

// The modification time a witness records: absent when the platform gives none.
inline std::optional<FileTime> witness_time(const FileMetadata& m) {
  return m.modified.valid() ? std::optional<FileTime>(m.modified) : std::nullopt;
}

struct CacheBacking {
  // No on-disk generation this cache may extend: the next save writes a base.
  struct Rewrite {};
  struct Delta {
    CacheInstance instance;
    BaseWitness witness;
    std::shared_ptr<SharedJournalCursor> cursor;
  };
  std::variant<Rewrite, Delta> value;

  bool is_rewrite() const { return std::holds_alternative<Rewrite>(value); }
  const Delta* delta() const { return std::get_if<Delta>(&value); }
};

}  // namespace quorl::ingest_cache
