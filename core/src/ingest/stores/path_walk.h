#pragma once
// The store path walk behind `stores` and `stores --paths`: every content
// file under an adapter's source roots with its modification time, and the
// problems met on the way. The walk never follows a symbolic link and never
// reads a file's content; a problem never fails it but becomes a SourceIssue
// and one warning line "  ! {agent}: skipping {path}: {reason}". A root that
// does not exist is no problem at all.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/adapter.h"
#include "ingest/source_snapshot.h"

namespace quorl {

struct StorePaths {
  std::string name;
  Fingerprint fingerprint = Fingerprint::Stat;
  // (path text with invalid UTF-8 replaced, mtime_ms), in path order component
  // by component on the native bytes, one entry per path. mtime_ms is 0 for a
  // time before 1970 or an invalid one.
  std::vector<std::pair<std::string, uint64_t>> paths;
  std::vector<SourceIssue> issues;  // sorted, no duplicates
};

// Milliseconds since the epoch of a time in seconds and nanoseconds, the
// largest u64 for a time beyond it.
uint64_t saturating_epoch_ms(uint64_t sec, uint32_t nsec);

// The walk of one adapter's `source_roots` with its `is_source`; nothing when
// it found neither a content file nor an issue.
std::optional<StorePaths> walk_store_paths(const Adapter& adapter);

// `walk_store_paths` of every registered adapter, registry order, the absent
// ones left out.
std::vector<StorePaths> probe_store_paths();

}  // namespace quorl
