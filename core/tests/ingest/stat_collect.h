#pragma once
// Running a Stat adapter's collect the way the index run does, for the
// adapters' collect tests: one collect with its output captured and the home
// proven unchanged, the cache the next run would load, and the complete
// preflight that stands in for a walk of the store.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "fs/file_identity.h"
#include "ingest/adapter.h"
#include "ingest_cache/base_journal.h"
#include "ingest_cache/cached_stat.h"
#include "ingest_cache/ingest_cache.h"
#include "intake.h"
#include "process_capture.h"
#include "support/pass_summary.h"
#include "support/temp_tree.h"

namespace quorl::testing {

struct Collected {
  CollectResult result;
  std::string summary;  // the counts of the pass's summary line, without its "[label] "
  std::string out;      // all of standard output: one summary line per pass
  std::string err;
};

// One collect, checking that it left everything below `home` as it found it.
inline Collected collect_checked(const std::filesystem::path& home, std::string_view label,
                                 const std::function<CollectResult()>& collect) {
  const std::string before = tree_fingerprint(home);
  Collected c;
  std::string out;
  c.err = capture_fd(2, [&] { out = capture_fd(1, [&] { c.result = collect(); }); });
  EXPECT_EQ(tree_fingerprint(home), before) << "the store changed";
  c.summary = pass_summary(out);
  c.out = out;
  const std::string prefix = "[" + std::string(label) + "] ";
  if (c.summary.starts_with(prefix)) c.summary.erase(0, prefix.size());
  return c;
}

// The next run's cache: this run's entries, committed (to a file beside
// `home`) and loaded again.
inline IngestCache next_run_cache(const std::filesystem::path& home, const IngestCache& cache) {
  const std::filesystem::path base = home.parent_path() / (home.filename().string() + ".cache");
  write_bytes(base, ingest_cache::encode_cache_base(cache.entries()));
  IngestCache next = IngestCache::load(base);
  std::filesystem::remove(base);
  return next;
}

// A complete preflight of `agent` that saw `files` as they are now.
inline ingest_cache::SourceSnapshotView complete_preflight(std::string_view agent,
                                                           std::span<const std::filesystem::path> files) {
  ingest_cache::SourceSnapshotView snapshot;
  ingest_cache::SnapshotAgentView view{.agent = std::string(agent), .files = {}, .tokens = {}, .problems = 0,
                                       .finished = true};
  for (const std::filesystem::path& p : files) {
    auto m = lstat_metadata(p);
    if (!m) continue;
    view.files.emplace_back(snapshot.keep(p.native()), ingest_cache::SourceStatStamp{.mtime_ns = ingest_cache::source_mtime_ns(m->modified),
                                                              .len = m->size,
                                                              .change_token = metadata_change_token(*m),
                                                              .content_hashed = false});
  }
  snapshot.agents.push_back(std::move(view));
  snapshot.complete_flag = true;
  return snapshot;
}

struct StampedCollect {
  CollectResult result;
  std::string intake;  // intake_stats.json after the collect
};

// A collect of the one source `file` whose complete preflight recorded it
// with a modification time before the epoch, and the intake records it left:
// the parser must register the file under that recorded stamp ("s:0:{size}"),
// not under a stat of its own.
inline StampedCollect collect_with_recorded_stamp(const std::filesystem::path& home, std::string_view agent,
                                                  const std::filesystem::path& file,
                                                  const std::function<CollectResult(IngestCache&)>& collect) {
  StampedCollect out;
  auto meta = lstat_metadata(file);
  EXPECT_TRUE(meta);
  if (!meta) return out;
  ingest_cache::SourceSnapshotView view;
  view.complete_flag = true;
  view.agents.push_back({.agent = std::string(agent),
                         .files = {{view.keep(file.native()), {.mtime_ns = -5'000'000, .len = meta->size,
                                           .change_token = metadata_change_token(*meta), .content_hashed = false}}},
                         .tokens = {},
                         .problems = 0,
                         .finished = true});
  const std::filesystem::path stats = home.parent_path() / (home.filename().string() + ".intake.json");
  EXPECT_TRUE(flush_intake_stats(stats));  // drains what earlier tests registered
  IngestCache cache = IngestCache::cold();
  cache.set_current_source_snapshot(view);
  capture_fd(1, [&] { out.result = collect(cache); });
  EXPECT_TRUE(flush_intake_stats(stats));
  out.intake = read_file(stats);
  std::filesystem::remove(stats);
  return out;
}

}  // namespace quorl::testing
