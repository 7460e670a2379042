/*
 * Publishes derived stores in temporary directories and checks both the result and what remains on
 * disk. The cases pin an order: a daemon objection leaves event markers and cache untouched,
 * markers are revoked before the staged cache is committed, and the ownership verdict and anchor
 * come after that commit. A late failure therefore leaves the new cache in place without undoing
 * it. An AsOwnBuild must be alive before anything is staged, because the cache takes its stamp
 * from the identity in force at that moment. The last test kills a publishing child process to
 * check that the anchor is replaced whole.
 */
#include "ownership/publication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "ingest_cache/ingest_cache.h"
#include "ownership/corpus_family.h"
#include "ownership/corpus_state.h"
#include "ownership/ownership_fixture.h"
#include "ownership/verdict.h"
#include "support/lock_test_util.h"

namespace quorl::ownership {
namespace {

using namespace testing;
using Kind = DerivedOwnership::Kind;
using CacheKind = ingest_cache::CacheOwnerProbe::Kind;
using quorl::testing::read_file;

// A whole new cache base staged beside `.ingest_cache.bin`, stamped with the
// writer identity in force now.
ingest_cache::StagedCache staged_cache(const std::filesystem::path& dir) {
  auto staged = IngestCache::base({}, IngestCache::CacheBacking{IngestCache::CacheBacking::Rewrite{}})
                    .stage_save(dir / ingest_cache::INGEST_CACHE_FILE);
  EXPECT_TRUE(staged) << staged.error().to_string();
  return std::move(*staged);
}

// Stages a fresh cache on every call, so repeated calls on one directory also replace the cache.
// The staging happens while the arguments are evaluated, before publication begins its own checks.
Status publish(const std::filesystem::path& dir, std::vector<std::string> agents = {}, bool clear = false) {
  return publish_derived_ownership(dir, dir / "events", agents, staged_cache(dir), clear);
}

CacheKind cache_kind(const std::filesystem::path& dir) {
  return ingest_cache::probe_cache_owner(dir / ingest_cache::INGEST_CACHE_FILE).kind;
}

// Looks at the top level of the directory only. A count of zero means that staged files were
// either renamed into place or removed.
size_t temp_files(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
  return n;
}

// Compared byte for byte, so this has to stay equal to the encoding of a version 1 record for OWN
// without evidence.
const std::string BARE_ANCHOR = R"({"version":1,"build_id":"0123456789abcdef0123"})";

TEST(DerivedOwnershipPublication, AnchorsAnUnanchoredStore) {
  AsOwnBuild build;
  TempDir dir;
  ASSERT_TRUE(publish(dir.path()));
  EXPECT_EQ(read_file(dir / DERIVED_OWNER_FILE), BARE_ANCHOR);
  struct stat st {};
  ::lstat((dir / DERIVED_OWNER_FILE).c_str(), &st);
  // The mask drops the file type bits. Had lstat failed, the zeroed struct would give 0 and the
  // check would still fail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cache_kind(dir.path()), CacheKind::Current);
  EXPECT_EQ(verify_derived_ownership(dir.path()).kind, Kind::Owned);
  // An owned store is confirmed, not rewritten.
  const auto before = quorl::testing::tree_fingerprint(dir.path());
  // Stages and commits another cache, yet the anchor bytes must stay the same and no temporary
  // file may remain.
  ASSERT_TRUE(publish(dir.path()));
  EXPECT_EQ(read_file(dir / DERIVED_OWNER_FILE), BARE_ANCHOR);
  EXPECT_EQ(temp_files(dir.path()), 0u);

  // A corpus.db without owner is recorded as the one legacy database.
  TempDir legacy;
  make_owned_db(legacy / "corpus.db", "");
  ASSERT_TRUE(publish(legacy.path()));
  auto anchor = decode_derived_owner_record(read_file(legacy / DERIVED_OWNER_FILE));
  ASSERT_TRUE(anchor);
  // The proof is computed again after publication, so equality also shows that publishing left
  // corpus.db as it was.
  EXPECT_EQ(anchor->legacy_corpus_db, *prove_data_file(legacy.path(), "corpus.db"));
  EXPECT_EQ(verify_derived_ownership(legacy.path()).kind, Kind::Owned);

  // A dangling link is no corpus.db; a directory is one that cannot be proved.
  // (Neither can be read, so only a store whose cache is already this build's
  // gets as far as anchoring.)
  TempDir dangling;
  std::filesystem::create_symlink(dangling / "nowhere.db", dangling / "corpus.db");
  ASSERT_FALSE(publish(dangling.path())) << "an unreadable corpus.db and no cache of this build";
  // Commits directly, without publication, to give the store a cache of this build; the same call
  // that was refused above then succeeds.
  ASSERT_TRUE(staged_cache(dangling.path()).commit());
  ASSERT_TRUE(publish(dangling.path()));
  EXPECT_EQ(read_file(dangling / DERIVED_OWNER_FILE), BARE_ANCHOR);
  TempDir directory;
  std::filesystem::create_directory(directory / "corpus.db");
  ASSERT_TRUE(staged_cache(directory.path()).commit());
  auto failed = publish(directory.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("cannot read " + (directory / "corpus.db").string() + ": "))
      << failed.error().to_string();
  EXPECT_EQ(cache_kind(directory.path()), CacheKind::Current) << "the commit stands";
  // The unprovable corpus.db stops publication before an anchor is written, so the store stays
  // unanchored instead of gaining an anchor without evidence.
  EXPECT_FALSE(std::filesystem::exists(directory / DERIVED_OWNER_FILE));
}

TEST(DerivedOwnershipPublication, RefusesBeforeTheCommitWhenTheDaemonObjects) {
  AsOwnBuild build;
  // The daemon's lock blocks both kinds of store; the anchor changes just the end of the message,
  // from a refused adoption to a refused publication.
  for (bool anchored : {true, false}) {
    TempDir dir;
    if (anchored) write_bytes(dir / DERIVED_OWNER_FILE, BARE_ANCHOR);
    write_bytes(dir / ".indexd.lock", "state=serving\n");
    write_bytes(dir / ".events_complete.json", "{}");
    // Clearing is requested, so the surviving marker below proves that the daemon check runs
    // before revocation.
    auto failed = publish(dir.path(), {"claude"}, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              std::string("legacy or ambiguous freshness-daemon ownership is present (.indexd.lock); ") +
                  (anchored ? "refusing derived publication after source parsing"
                            : "refusing legacy adoption after source parsing"));
    EXPECT_EQ(cache_kind(dir.path()), CacheKind::Missing);
    EXPECT_EQ(temp_files(dir.path()), 0u) << "the staged cache is gone";
    EXPECT_TRUE(std::filesystem::exists(dir / ".events_complete.json")) << "nothing revoked";
  }
}

TEST(DerivedOwnershipPublication, RevokesEventMarkersBeforeTheCommit) {
  AsOwnBuild build;
  TempDir dir;
  for (const char* f : {".events_complete.json", ".events_complete.claude.json", ".events_complete.codex.json"})
    write_bytes(dir / f, "{}");
  // Removes the general marker and the one for the listed agent. The marker for codex stays
  // because that agent is not in the list.
  ASSERT_TRUE(publish(dir.path(), {"claude"}, true));
  EXPECT_FALSE(std::filesystem::exists(dir / ".events_complete.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".events_complete.claude.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".events_complete.codex.json"));

  TempDir unsafe;
  // The second name would lead out of the events directory when put into a marker path. It fails
  // the whole publication before the commit, although the first name is acceptable.
  auto failed = publish(unsafe.path(), {"claude", "../x"}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "unsafe event agent name");
  EXPECT_EQ(cache_kind(unsafe.path()), CacheKind::Missing);
  EXPECT_EQ(temp_files(unsafe.path()), 0u);
}

TEST(DerivedOwnershipPublication, ReportsAVerdictThatMovedWithTheCommit) {
  AsOwnBuild build;
  TempDir dir;
  // A cache staged under another identity makes the store foreign once committed.
  build.env().set("QUORL_RUNTIME_BUILD_ID", std::string(OTHER));
  // The stamp is fixed at staging, so restoring OWN afterwards does not change it. The local
  // helper cannot be used for the publication because it would stage a new cache under OWN.
  ingest_cache::StagedCache foreign = staged_cache(dir.path());
  build.env().set("QUORL_RUNTIME_BUILD_ID", std::string(OWN));
  auto failed = publish_derived_ownership(dir.path(), dir / "events", {}, std::move(foreign), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "parse cache owned-by " + std::string(OTHER) + "; this build is " +
                                            std::string(OWN) + "; refusing to replace derived-store ownership");
  EXPECT_EQ(cache_kind(dir.path()), CacheKind::Foreign) << "the commit stands";
  EXPECT_FALSE(std::filesystem::exists(dir / DERIVED_OWNER_FILE));

  TempDir clobbered;
  // An anchor without legacy evidence beside a corpus.db without owner is the clobbered state;
  // publication must not adopt that database by writing new evidence.
  write_bytes(clobbered / DERIVED_OWNER_FILE, BARE_ANCHOR);
  make_owned_db(clobbered / "corpus.db", "");
  failed = publish(clobbered.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().ends_with("; refusing reclobbered publication after source parsing"));
}

TEST(RetainedAuthority, IsConsumedOnceCorpusDbAndCacheNameThisBuild) {
  AsOwnBuild build;
  TempDir dir;
  const auto db = dir / "corpus.db";
  make_owned_db(db, OTHER);
  auto proof = prove_data_file(dir.path(), "corpus.db");
  auto identity = regular_file_reader_identity(db);
  // The reader identity is an optional inside a result, hence the two dereferences. Proof and
  // identity both describe the file as it is now, so they are taken after the database is made.
  DerivedOwnerRecord retained{1, std::string(OWN), {}, RetainedCorpusDb{std::string(OTHER), *proof, **identity}};
  const std::string retained_bytes = encode_derived_owner_record(retained);
  write_bytes(dir / DERIVED_OWNER_FILE, retained_bytes);

  ASSERT_TRUE(publish(dir.path()));
  EXPECT_EQ(read_file(dir / DERIVED_OWNER_FILE), retained_bytes) << "corpus.db still names the other build";

  // Now corpus.db names this build, and the publication above already left a cache of this build.
  // With both in place the retained evidence can be dropped and the anchor shrinks to its bare
  // form.
  sql(db, "UPDATE meta SET value='" + std::string(OWN) + "' WHERE key='build_id';");
  ASSERT_TRUE(consume_retained_authority(dir.path()));
  EXPECT_EQ(read_file(dir / DERIVED_OWNER_FILE), BARE_ANCHOR);
  EXPECT_EQ(verify_derived_ownership(dir.path()).kind, Kind::Owned);

  // Nothing to consume: missing anchor, plain anchor.
  TempDir empty;
  EXPECT_TRUE(consume_retained_authority(empty.path()));
  EXPECT_FALSE(std::filesystem::exists(empty / DERIVED_OWNER_FILE));
  // A missing anchor counts as nothing to do, but one that cannot be decoded is an error.
  write_bytes(empty / DERIVED_OWNER_FILE, "{");
  EXPECT_FALSE(consume_retained_authority(empty.path()));
}

// A publication killed at any moment leaves a store this build owns or one it
// has not anchored yet, never a torn anchor.
TEST(DerivedOwnershipPublication, AKilledPublicationNeverLeavesAMalformedAnchor) {
  AsOwnBuild build;
  // The fixed seed repeats the same sequence of delays on a given standard library, though
  // scheduling still varies where the kill lands.
  std::mt19937 random(20240611);
  for (int round = 0; round < 30; ++round) {
    TempDir dir;
    make_owned_db(dir / "corpus.db", "");
    lock_test::Pipe started;
    // The child removes the anchor before each publication, so every pass has to write it again
    // and the kill has many chances to hit that write. It exits with 1 if a publication fails.
    const pid_t child = lock_test::spawn([&] {
      lock_test::send_byte(started.write);
      for (;;) {
        ::unlink((dir / DERIVED_OWNER_FILE).c_str());
        if (!publish(dir.path())) return 1;
      }
    });
    // Without this handshake a short delay could kill the child before it reached the loop.
    ASSERT_TRUE(lock_test::wait_byte(started.read));
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
    ::kill(child, SIGKILL);
    // A child ended by the signal is reported as -1; an exit code of 1 would mean that a
    // publication had failed by itself.
    ASSERT_EQ(lock_test::wait_exit(child), -1) << "round " << round << ": the child stopped by itself";
    forget_corpus_state_reads();
    const DerivedOwnership v = verify_derived_ownership(dir.path());
    // Unanchored is legitimate when the kill falls between the unlink and the new anchor. A torn
    // anchor would show as Unverifiable.
    EXPECT_TRUE(v.kind == Kind::Owned || v.kind == Kind::Unanchored) << "round " << round << ": " << v.reason;
  }
}

}  // namespace
}  // namespace quorl::ownership
