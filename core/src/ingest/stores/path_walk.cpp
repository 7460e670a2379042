/*
 * Gathers one adapter's content files and issues into a sorted, duplicate-free result, or repeats
 * that for the whole registry. The base visitor drives the traversal of each root and calls back
 * to filter paths and record files. Ordering and merging wait until all roots are walked, since
 * roots may overlap.
 */
#include "ingest/stores/path_walk.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "ingest/discovery.h"
#include "ingest/registry.h"
#include "printable.h"

namespace quorl {

namespace {

uint64_t mtime_ms(const FileTime& t) {
  // Checked before the cast, which would turn -1 into a huge unsigned value and saturate to the
  // newest possible time.
  if (!t.valid() || t.sec < 0) return 0;
  return saturating_epoch_ms(static_cast<uint64_t>(t.sec), t.nsec);
}

class StoreWalk final : public SourceTreeVisitor {
 public:
  explicit StoreWalk(const Adapter& adapter) : SourceTreeVisitor(adapter.name()), adapter_(adapter) {}

  std::optional<StorePaths> run() {
    for (const std::filesystem::path& root : adapter_.source_roots()) walk_root(root);
    if (files_.empty() && issues_.empty()) return std::nullopt;

    // Brings equal paths next to each other, which the merge below relies on.
    std::stable_sort(files_.begin(), files_.end(), [](const Found& a, const Found& b) {
      return compare_paths(std::string_view(a.path), std::string_view(b.path)) < 0;
    });
    // Moves the collected issues out, so a walk object is good for one run.
    StorePaths out{std::string(agent_), adapter_.fingerprint(), {}, std::move(issues_)};
    out.paths.reserve(files_.size());
    // Neighbours are compared by native bytes, not by the display text, where two different
    // invalid names could look alike.
    for (size_t i = 0; i < files_.size(); ++i) {
      // A file reached through two roots is one file; the later time wins.
      if (i > 0 && compare_paths(std::string_view(files_[i - 1].path), std::string_view(files_[i].path)) == 0) {
        out.paths.back().second = std::max(out.paths.back().second, files_[i].mtime_ms);
        continue;
      }
      out.paths.emplace_back(display_path(std::filesystem::path(files_[i].path)), files_[i].mtime_ms);
    }
    std::sort(out.issues.begin(), out.issues.end());
    out.issues.erase(std::unique(out.issues.begin(), out.issues.end()), out.issues.end());
    return out;
  }

 private:
  struct Found {
    std::string path;
    uint64_t mtime_ms;
  };

  bool wanted(const std::filesystem::path& path) const override { return adapter_.is_source(path); }

  void found(std::filesystem::path path, const FileMetadata& metadata) override {
    files_.push_back({path.native(), mtime_ms(metadata.modified)});
  }

  const Adapter& adapter_;
  std::vector<Found> files_;
};

}  // namespace

uint64_t saturating_epoch_ms(uint64_t sec, uint32_t nsec) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  if (sec > MAX / 1000) return MAX;
  const uint64_t ms = sec * 1000;
  const uint64_t frac = nsec / 1'000'000u;
  // At sec = 18446744073709551 the product leaves room for 615 ms, so a fraction of 700 saturates.
  return ms > MAX - frac ? MAX : ms + frac;
}

std::optional<StorePaths> walk_store_paths(const Adapter& adapter) { return StoreWalk(adapter).run(); }

std::vector<StorePaths> probe_store_paths() {
  std::vector<StorePaths> out;
  for (const Adapter* adapter : ADAPTERS) {
    if (auto found = walk_store_paths(*adapter)) out.push_back(std::move(*found));
  }
  return out;
}

}  // namespace quorl
