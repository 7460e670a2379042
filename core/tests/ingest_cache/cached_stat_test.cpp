/*
 * Checks how source files are observed on disk: which paths under a store root may be read, and
 * what modification time, size and change tokens come back. A stat has three outcomes, a file,
 * absence or an error, and the path tests compare them as text. SourceStatter is held to the
 * answers of identified_file_stat, which takes the root and path afresh on each call. Later tests
 * cover time clamping, databases with their sidecar files, and observations built from a stamp
 * taken earlier.
 */
#include "ingest_cache/cached_stat.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "support/temp_tree.h"

namespace quorl::ingest_cache {
namespace {

namespace fs = std::filesystem;
using quorl::testing::TempDir;
using quorl::testing::set_mtime;
using quorl::testing::write_bytes;

// Throws std::bad_variant_access when the identity is not of the Source form. The reference points
// into the identity, which has to outlive it.
const std::vector<ChangeToken>& tokens(const CacheIdentity& id) { return std::get<CacheIdentity::Source>(id.value).tokens; }

// The outcome of a stat as one comparable text: "absent", "file", or the error.
template <class T>
std::string outcome(const Result<std::optional<T>>& r) {
  // The failure is handled first because the optional may be read only from a successful result.
  if (!r) return "error: " + r.error().message();
  return *r ? "file" : "absent";
}

TEST(SourceMetadata, StaysInsideTheRootWithoutFollowingLinks) {
  TempDir dir;
  // The store is one level below the temporary directory, which leaves room for files and link
  // targets that are outside the root but still get cleaned up.
  const fs::path root = dir / "store";
  fs::create_directories(root / "proj" / "sub");
  write_bytes(root / "proj" / "a.jsonl", "x");
  write_bytes(dir / "outside.jsonl", "y");
  fs::create_directories(dir / "elsewhere");
  write_bytes(dir / "elsewhere" / "b.jsonl", "z");
  fs::create_symlink(dir / "elsewhere", root / "linked");
  fs::create_symlink(root / "proj" / "a.jsonl", root / "proj" / "alias.jsonl");
  fs::create_symlink(root, dir / "root-link");
  write_bytes(root / "proj" / "notdir", "");

  struct Case {
    fs::path root;
    fs::path path;
    std::string want;
  };
  // Doubled slashes and "." parts are tolerated, but ".." is refused even where it would lead back
  // inside. Parts are judged in order: "proj/gone/../a.jsonl" is absent because the walk ends at
  // the missing "gone" before it meets the "..". Directories, the root included, count as absent
  // since they are not regular files.
  for (const auto& c : std::initializer_list<Case>{
           {root, root / "proj" / "a.jsonl", "file"},
           {root, root / "proj//./a.jsonl", "file"},
           {root, root, "absent"},
           {root, root / "proj", "absent"},
           {root, root / "proj" / "gone.jsonl", "absent"},
           {root, root / "proj" / "notdir" / "x.jsonl", "absent"},
           {root, root / "nowhere" / "x.jsonl", "absent"},
           {dir / "missing-root", dir / "missing-root" / "a", "absent"},
           {root, root / "linked" / "b.jsonl", "error: symlink source paths are not followed"},
           {root, root / "proj" / "alias.jsonl", "error: symlink source paths are not followed"},
           {dir / "root-link", dir / "root-link" / "proj" / "a.jsonl", "error: symlink source roots are not followed"},
           {root, dir / "outside.jsonl", "error: cached source escaped its store root"},
           {root, root / "proj" / ".." / "proj" / "a.jsonl", "error: cached source path is not normalized"},
           {root, root / "proj" / "gone" / ".." / "a.jsonl", "absent"},
           {root, root / "proj" / "a.jsonl", "file"},
           {root, root / "proj" / "sub" / ".." / "a.jsonl", "error: cached source path is not normalized"},
           {root, root / "proj" / "sub", "absent"},
       }) {
    EXPECT_EQ(outcome(source_metadata(c.root, c.path)), c.want) << c.path;
  }
}

TEST(SourceStatter, ObservesExactlyAsTheStatFromTheRootDown) {
  TempDir dir;
  const fs::path root = dir / "store";
  // The comma expression creates the parent directory first and then yields the path to write,
  // because write_bytes runs after its arguments are evaluated.
  for (const char* rel : {"p/a.jsonl", "p/b.jsonl", "p/s/subagents/x.jsonl", "q/c.jsonl", "top.jsonl"})
    write_bytes((fs::create_directories((root / rel).parent_path()), root / rel), "x");
  fs::create_directories(dir / "elsewhere");
  write_bytes(dir / "elsewhere" / "d.jsonl", "d");
  fs::create_symlink(dir / "elsewhere", root / "linked");
  fs::create_symlink(root / "p" / "a.jsonl", root / "p" / "alias.jsonl");
  write_bytes(root / "p" / "plain", "");
  fs::create_symlink(root, dir / "root-link");

  // One statter over a sequence that leaves and re-enters directories, so
  // that reused handles and fresh walks both answer.
  const std::vector<fs::path> sequence = {
      root / "p/a.jsonl",   root / "p/b.jsonl",        root / "p/alias.jsonl",       root / "p/gone.jsonl",
      root / "p//b.jsonl",  root / "p/s/subagents/x.jsonl", root / "p/a.jsonl",      root / "q/c.jsonl",
      root / "top.jsonl",   root / "linked/d.jsonl",   root / "linked/d.jsonl",      root / "p/plain/x.jsonl",
      root / "p/../p/a.jsonl", root / "p/a.jsonl/..",  root,                         root / "p",
      dir / "elsewhere/d.jsonl", root / "missing/x.jsonl", root / "p/a.jsonl",
  };
  // The link and the missing directory are used as roots too, so a statter must report a bad root
  // in the same way as the one-off stat.
  for (const fs::path& r : {root, dir / "root-link", dir / "missing-root"}) {
    // The statter is made outside the inner loop: what it keeps from one path to the next is what
    // is being tested.
    SourceStatter statter(r);
    for (const fs::path& p : sequence) {
      auto want = identified_file_stat(r, p);
      auto got = statter.observe(p);
      // Asserted, not just expected, because the block below dereferences both results after
      // checking only one of them.
      ASSERT_EQ(outcome(got), outcome(want)) << r << " " << p;
      if (got && *got) {
        EXPECT_EQ((*got)->key, (*want)->key);
        EXPECT_EQ((*got)->mtime, (*want)->mtime);
        EXPECT_EQ((*got)->size, (*want)->size);
        EXPECT_EQ((*got)->identity, (*want)->identity);
      }
    }
  }
  // A directory swapped for a link after it was walked: the held directory
  // still answers for what it holds, and a fresh walk refuses the link.
  SourceStatter statter(root);
  ASSERT_TRUE(statter.observe(root / "q/c.jsonl").value());
  // The directory stays alive under another name, and the link leads to that same directory. A
  // statter that followed the link would therefore find c.jsonl and answer "file".
  fs::rename(root / "q", dir / "q-moved");
  fs::create_symlink(dir / "q-moved", root / "q");
  // Looking under p in between takes the statter out of q, so the next line has to enter q again
  // by name.
  EXPECT_EQ(outcome(statter.observe(root / "p/a.jsonl")), "file");
  EXPECT_EQ(outcome(statter.observe(root / "q/c.jsonl")), "error: symlink source paths are not followed");
}

TEST(SourceMetadata, FileRootAdmitsOnlyItselfAndItsLog) {
  TempDir dir;
  const fs::path db = dir / "opencode.db";
  write_bytes(db, "db");
  write_bytes(dir / "other.db", "other");
  EXPECT_EQ(outcome(source_metadata(db, db)), "file");
  // The log is admitted by its name, the root's own name with "-wal" added, so a missing log is
  // absence and not an escape.
  EXPECT_EQ(outcome(source_metadata(db, dir / "opencode.db-wal")), "absent");
  EXPECT_EQ(outcome(source_metadata(db, dir / "other.db")), "error: cached source escaped its file root");
  // This file does not exist either, yet the answer is an error: the name is judged before the
  // disk is asked.
  EXPECT_EQ(outcome(source_metadata(db, dir / "opencode.db-shm")), "error: cached source escaped its file root");
  write_bytes(dir / "opencode.db-wal", "log");
  EXPECT_EQ(outcome(source_metadata(db, dir / "opencode.db-wal")), "file");
  fs::remove(dir / "opencode.db-wal");
  fs::create_symlink(dir / "other.db", dir / "opencode.db-wal");
  // The link's target is an existing plain file, so the refusal is for the link itself.
  EXPECT_EQ(outcome(source_metadata(db, dir / "opencode.db-wal")),
            "error: symlink SQLite sidecars are not followed");
}

TEST(SourceMtime, ClampsBeforeTheEpochAndSaturates) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  struct Case {
    FileTime t;
    int64_t want;
  };
  // Seconds times 10^9 plus nanoseconds: {1, 5} gives 1000000005. The largest int64_t is
  // 9223372036854775807, so 9223372036 seconds and 854775807 nanoseconds fit exactly, and one
  // nanosecond more saturates. {-1, 999999999} is one nanosecond before the epoch and becomes 0.
  for (const auto& c : std::initializer_list<Case>{
           {{0, 0}, 0},
           {{1, 5}, 1'000'000'005},
           {{-1, 999'999'999}, 0},
           {{5, 1'000'000'000}, 0},  // the platform could not represent it
           {{9'223'372'036, 854'775'807}, MAX},
           {{9'223'372'036, 854'775'808}, MAX},
           {{10'000'000'000, 0}, MAX},
       }) {
    EXPECT_EQ(source_mtime_ns(c.t), c.want) << c.t.sec << "." << c.t.nsec;
  }
  TempDir dir;
  write_bytes(dir / "old.jsonl", "x");
  // Repeats the clamp on a real file, through file_stat, with a time 100 seconds before the epoch.
  ASSERT_TRUE(set_mtime(dir / "old.jsonl", -100, 0));
  auto st = file_stat(dir.path(), dir / "old.jsonl");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->mtime, 0);
}

TEST(FileStat, FoldsTheWriteAheadLogIntoTheDatabase) {
  TempDir dir;
  const fs::path db = dir / "chat.db";
  write_bytes(db, std::string(100, 'd'));
  ASSERT_TRUE(set_mtime(db, 1000, 0));
  auto alone = file_stat(dir.path(), db);
  ASSERT_TRUE(alone && *alone) << (alone ? "" : alone.error().to_string());
  EXPECT_EQ((*alone)->size, 100u);
  EXPECT_EQ((*alone)->mtime, 1000'000'000'000);
  EXPECT_EQ(tokens((*alone)->identity).size(), 1u);

  write_bytes(dir / "chat.db-wal", std::string(3, 'w'));
  ASSERT_TRUE(set_mtime(dir / "chat.db-wal", 2000, 0));
  auto with_log = file_stat(dir.path(), db);
  ASSERT_TRUE(with_log && *with_log);
  // The log's size is rotated left by 7 bits before it is added: 3 becomes 384, for a total of
  // 484. Sizes of 99 and 4 would give 611, although both pairs have the plain sum 103.
  EXPECT_EQ((*with_log)->size, 100u + std::rotl(uint64_t{3}, 7));
  // The log was written at 2000 seconds and the database at 1000, so the newer time is reported.
  EXPECT_EQ((*with_log)->mtime, 2000'000'000'000);
  ASSERT_EQ(tokens((*with_log)->identity).size(), 2u);
  // The database's token comes first and is unchanged by the log, which adds a second one.
  EXPECT_EQ(tokens((*with_log)->identity)[0], tokens((*alone)->identity)[0]);

  // A plain file never looks for a log.
  write_bytes(dir / "notes.txt", "n");
  write_bytes(dir / "notes.txt-wal", "w");
  auto plain = file_stat(dir.path(), dir / "notes.txt");
  ASSERT_TRUE(plain && *plain);
  // Had the log been folded in, the size would be 1 + 128 = 129.
  EXPECT_EQ((*plain)->size, 1u);
  EXPECT_EQ(tokens((*plain)->identity).size(), 1u);

  // A database is observed with its sidecars or not at all: a linked one
  // refuses it, and names the link.
  fs::remove(dir / "chat.db-wal");
  // One link exists at a time, because links_refused is expected to list exactly the current one.
  // The removal at the end of the loop body keeps it that way.
  for (const char* sidecar : {"chat.db-wal", "chat.db-shm", "chat.db-journal"}) {
    fs::create_symlink(dir / "notes.txt", dir / sidecar);
    auto linked = file_stat(dir.path(), db);
    ASSERT_FALSE(linked) << sidecar;
    EXPECT_EQ(linked.error().message(), "symlink SQLite sidecars are not followed") << sidecar;
    EXPECT_TRUE(is_link_refusal(linked.error()));
    EXPECT_EQ(links_refused(dir.path(), db), std::vector<fs::path>{dir / sidecar});
    fs::remove(dir / sidecar);
  }
}

TEST(IdentifiedFileStat, KeysTheObservationByItsPath) {
  TempDir dir;
  write_bytes(dir / "a.jsonl", "abc");
  auto obs = identified_file_stat(dir.path(), dir / "a.jsonl");
  ASSERT_TRUE(obs && *obs);
  // The key is the path's native text, taken as it was given.
  EXPECT_EQ((*obs)->key, (dir / "a.jsonl").native());
  EXPECT_EQ((*obs)->size, 3u);
  auto meta = lstat_metadata(dir / "a.jsonl");
  ASSERT_TRUE(meta);
  // A plain file has a single token, derived from the metadata of the path itself, not of a link's
  // target.
  EXPECT_EQ(tokens((*obs)->identity), std::vector{metadata_change_token(*meta)});
  auto gone = identified_file_stat(dir.path(), dir / "b.jsonl");
  ASSERT_TRUE(gone);
  // A missing file is a successful result holding no observation, so callers have to check two
  // levels.
  EXPECT_FALSE(*gone);
}

TEST(PreflightFileStat, ServesOnlyMetadataStampsOfPlainFiles) {
  const SourceStatStamp stamp{.mtime_ns = 7, .len = 9, .change_token = ChangeToken::from_metadata(42)};
  // Differs from the stamp above in the flag alone, so the flag must be what gets it turned down.
  SourceStatStamp hashed = stamp;
  hashed.content_hashed = true;
  struct Case {
    fs::path path;
    SourceStatStamp stamp;
    bool served;
  };
  // None of these files is created, so a served observation can come from the stamp alone.
  // Databases are turned down because a stamp describes one file and says nothing of a log beside
  // it. The last extension decides: "chat.db.bak" counts as a plain file.
  for (const auto& c : std::initializer_list<Case>{
           {"/s/p/a.jsonl", stamp, true},
           {"/s/p/a.jsonl", hashed, false},
           {"/s/chat.db", stamp, false},
           {"/s/state.vscdb", stamp, false},
           {"/s/chat.db.bak", stamp, true},
       }) {
    auto obs = preflight_file_stat(c.path, c.stamp);
    // The assertion stops the test on a mismatch, so past the check below the observation is one
    // that should have been served.
    ASSERT_EQ(obs.has_value(), c.served) << c.path;
    if (!obs) continue;
    EXPECT_EQ(obs->key, c.path.native());
    EXPECT_EQ(obs->mtime, 7);
    EXPECT_EQ(obs->size, 9u);
    EXPECT_EQ(tokens(obs->identity), std::vector{ChangeToken::from_metadata(42)});
  }
}

}  // namespace
}  // namespace quorl::ingest_cache
