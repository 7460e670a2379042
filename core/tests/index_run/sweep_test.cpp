/*
 * Exercises the housekeeping around an index run against temporary directories: sweeping staging
 * files left by dead writers, publishing a source snapshot from a staged file, removing reindex
 * artifacts and setting modification times. The sweep tests build names around a process id, so
 * that a dead pid marks a leftover and the test's own pid a file still in use. Symbolic links are
 * placed among the candidates to check that what lies behind them is unchanged. Outcomes are read
 * back from the file system, and warnings from captured stderr.
 */
#include "index_run/sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/lock_test_util.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace quorl::index_run {
namespace {

using quorl::testing::read_file;
using quorl::testing::TempDir;
using quorl::testing::write_bytes;

// Keeps the last path component of direct entries, without descending. The set makes comparisons
// independent of the iteration order, which the standard leaves unspecified.
std::set<std::string> names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

TEST(StagingSweep, RemovesOnlyPlainFilesOfDeadWritersUnderKnownNames) {
  const std::string dead = std::to_string(::lock_test::dead_pid());
  // This process is certainly alive during the sweep, so names that carry its pid have to survive.
  const std::string live = std::to_string(::getpid());
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  struct Case {
    std::string name;
    bool removed;
  };
  // The rejected rows alter a removable name to probe one rule at a time. A plus sign before the
  // pid is accepted, while a minus or a plus without digits is not. 4294967296 is 2^32, one more
  // than 32 unsigned bits can hold; cut down to 32 bits it would turn into pid 0 instead of being
  // refused.
  const std::vector<Case> files = {
      {"messages.jsonl.tmp." + dead + ".17", true},
      {".ingest_cache.bin.journal.tmp.+" + dead + ".17", true},
      {"corpus.db.tmp." + dead + ".17", true},
      {"corpus.db.tmp." + dead + ".17.3", true},  // a private copy with its counter
      {"corpus.db.tmp." + dead + ".17.3-wal", true},
      {"corpus.db.tmp." + dead + ".17-journal", true},
      {".embeddings." + dead + ".17.tmp", true},
      {".groups." + dead + ".17.tmp", true},
      {".indexd.lock.tmp." + dead + ".17", true},  // a claim file being written whole
      {".indexd.v2.lock.tmp." + dead + ".17", true},
      {"messages.jsonl.tmp." + live + ".17", false},          // writer alive
      {"messages.jsonl.tmp." + dead + ".17-wal", false},      // sidecars only for corpus.db
      {"messages.jsonl.tmp." + dead, false},                  // no timestamp
      {"messages.jsonl.tmp." + dead + ".17.3", false},        // counter only for corpus.db
      {"corpus.db.tmp." + dead + ".17.3.4", false},
      {"messages.jsonl.tmp.-" + dead + ".17", false},
      {"messages.jsonl.tmp.+.17", false},
      {"messages.jsonl.tmp.4294967296.17", false},            // pid overflows 32 bits
      {"notes.txt.tmp." + dead + ".17", false},               // not a derived name
      {".indexd.v3.lock.tmp." + dead + ".17", false},         // the daemon's own name
      {".index.lock.tmp." + dead + ".17", false},
      {"MESSAGES.jsonl.tmp." + dead + ".17", false},
  };
  for (const Case& c : files) write_bytes(dir / c.name, "x");
  // A link and a directory under a matching name stay, and so does the link's target.
  write_bytes(dir / "target", "keep");
  // Both names fit the pattern and carry a dead pid, so their file type alone can spare them.
  std::filesystem::create_symlink(dir / "target", dir / ("replies.jsonl.tmp." + dead + ".1"));
  std::filesystem::create_directory(dir / ("sessions.jsonl.tmp." + dead + ".1"));
  // The events store's leftovers: a rebuild tree and a set-aside store.
  std::filesystem::create_directories(dir / "events" / (".store-rebuild.tmp." + dead + ".5") / "events");
  // With content inside, the rebuild tree needs a recursive removal. The link in it leads to
  // `target`, whose text is read back later to show that the removal did not pass through.
  write_bytes(dir / "events" / (".store-rebuild.tmp." + dead + ".5") / "events" / ".store.sqlite3", "db");
  std::filesystem::create_symlink(dir / "target",
                                  dir / "events" / (".store-rebuild.tmp." + dead + ".5") / "link");
  write_bytes(dir / "events" / (".store.sqlite3.corrupt." + dead + ".5-wal"), "w");
  write_bytes(dir / "events" / (".store.sqlite3.corrupt." + live + ".5"), "w");
  std::filesystem::create_directory(dir / "events" / (".store-rebuild.tmp." + live + ".5"));

  sweep_stale_staging_files(dir);

  for (const Case& c : files) EXPECT_EQ(!std::filesystem::exists(dir / c.name), c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ("replies.jsonl.tmp." + dead + ".1")));
  EXPECT_TRUE(std::filesystem::is_directory(dir / ("sessions.jsonl.tmp." + dead + ".1")));
  EXPECT_EQ(read_file(dir / "target"), "keep");
  // Comparing the whole listing shows that exactly the two live entries remain. The dead `-wal`
  // sidecar went too, although no main file was ever created beside it.
  EXPECT_EQ(names(dir / "events"),
            (std::set<std::string>{".store.sqlite3.corrupt." + live + ".5", ".store-rebuild.tmp." + live + ".5"}));
}

// A link in place of `events` is never swept through: what lies behind it
// stays, one warning names the link, and the data directory itself is swept.
TEST(StagingSweep, ALinkedEventsDirectoryIsLeftAloneWithAWarning) {
  const std::string dead = std::to_string(::lock_test::dead_pid());
  TempDir tmp, outside;
  write_bytes(tmp / ("messages.jsonl.tmp." + dead + ".17"), "x");
  std::filesystem::create_directories(outside / (".store-rebuild.tmp." + dead + ".5") / "events");
  write_bytes(outside / (".store.sqlite3.corrupt." + dead + ".5"), "w");
  std::filesystem::create_symlink(outside.path(), tmp / "events");
  // The names behind the link carry a dead pid and would qualify for removal, so an unchanged
  // fingerprint means the sweep stayed out.
  const std::string before = quorl::testing::tree_fingerprint(outside.path());

  ::testing::internal::CaptureStderr();
  sweep_stale_staging_files(tmp.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: could not sweep stale ingest staging files in " + (tmp / "events").string() + ": " +
                     (tmp / "events").string() + " is a symbolic link; links inside the data directory are not followed\n");
  EXPECT_EQ(quorl::testing::tree_fingerprint(outside.path()), before);
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"events"}));
}

TEST(StagingSweep, AMissingDirectoryIsQuietAndAnUndeletableFileWarnsOnce) {
  QUORL_RUN_UNPRIVILEGED();
  ::testing::internal::CaptureStderr();
  sweep_stale_staging_files("/nonexistent/quorl-sweep");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  TempDir tmp;
  const std::string dead = std::to_string(::lock_test::dead_pid());
  // Unlinking needs write permission on the directory. Under mode 0500 both files can be listed
  // but neither deleted, and still one line is expected, not two.
  write_bytes(tmp / ("messages.jsonl.tmp." + dead + ".1"), "x");
  write_bytes(tmp / ("replies.jsonl.tmp." + dead + ".1"), "x");
  ::chmod(tmp.path().c_str(), 0500);
  ::testing::internal::CaptureStderr();
  sweep_stale_staging_files(tmp.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::chmod(tmp.path().c_str(), 0700);
  EXPECT_TRUE(err.starts_with("warning: could not sweep stale ingest staging files in ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(SourceSnapshotPromotion, RenamesAMatchingStagedFileOtherwiseWrites) {
  TempDir tmp;
  const auto snap = tmp / ".source_snapshot.bin", policy = tmp / ".harness_prefixes.snapshot",
             pending = tmp / ".ingest_pending.bin";
  const ValidatedSnapshot v{"snapshot-bytes", "policy-id"};

  // The staged bytes equal the validated ones, so the staged file itself becomes the snapshot.
  write_bytes(pending, "snapshot-bytes");
  auto first = publish_source_snapshot(v, snap, policy, pending);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->policy_written);
  EXPECT_TRUE(first->snapshot_promoted);
  EXPECT_FALSE(std::filesystem::exists(pending));

  // The staged bytes differ now, so they are dropped instead of promoted. The policy file already
  // holds this id from the first call and is not written again.
  write_bytes(pending, "older-bytes");
  auto second = publish_source_snapshot(v, snap, policy, pending);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->policy_written);
  EXPECT_FALSE(second->snapshot_promoted);
  EXPECT_EQ(read_file(snap), "snapshot-bytes");
  EXPECT_FALSE(std::filesystem::exists(pending));

  write_bytes(pending, "staged");
  // Without a validated snapshot nothing is published: the staged file stays, and so does the
  // snapshot from the first call.
  auto held = publish_source_snapshot(std::nullopt, snap, policy, pending);
  ASSERT_TRUE(held);
  EXPECT_EQ(read_file(pending), "staged");
  EXPECT_EQ(read_file(snap), "snapshot-bytes");
}

TEST(ReindexArtifacts, RemovedInsideTheDataDirectoryNeverThroughALink) {
  TempDir tmp, outside;
  write_bytes(tmp / "emotions.jsonl", "e");
  write_bytes(tmp / ".reindex.sig", "s");
  write_bytes(outside / "index.json", "not ours");
  std::filesystem::create_symlink(outside.path(), tmp / "vibe");
  ASSERT_TRUE(remove_reindex_artifacts(tmp.path()));
  EXPECT_EQ(read_file(outside / "index.json"), "not ours");
  EXPECT_FALSE(std::filesystem::exists(tmp / "emotions.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(tmp / ".reindex.sig"));

  // Once a real directory replaces the link, the same call does delete index.json, so the file
  // outside survived because of the link and not because the path is ignored.
  std::filesystem::remove(tmp / "vibe");
  std::filesystem::create_directory(tmp / "vibe");
  write_bytes(tmp / "vibe" / "index.json", "stale");
  ASSERT_TRUE(remove_reindex_artifacts(tmp.path()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "vibe" / "index.json"));
  EXPECT_TRUE(remove_reindex_artifacts(tmp.path()));  // nothing left is fine
}

TEST(SetFileMtime, SetsOnlyWhenEnabledWithNanoseconds) {
  TempDir tmp;
  const auto f = tmp / "f";
  write_bytes(f, "x");
  ASSERT_TRUE(set_file_mtime(f, 1000, 5, true));
  struct stat st{};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  // Neither call may touch the file, the first for want of nanoseconds, the second because it is
  // disabled. Both still succeed, and a stray write would show as 2000 below.
  ASSERT_TRUE(set_file_mtime(f, 2000, std::nullopt, true));
  ASSERT_TRUE(set_file_mtime(f, 2000, 1, false));
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_FALSE(set_file_mtime(tmp / "missing", 1, 1, true));
}

}  // namespace
}  // namespace quorl::index_run
