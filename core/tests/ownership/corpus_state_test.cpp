/*
 * Checks how the owner of corpus.db is read from the build_id row of its meta table and reported
 * as a kind and a message. The tests build a database family (the file with its WAL or journal) in
 * a temporary directory and call check_corpus_db_state with a writer identity. Reading can go
 * through a private copy beside the database, so they also check that no copy stays behind and
 * that an unchanged family is not copied twice. A lock held by another process must give a busy
 * result.
 */
#include "ownership/corpus_state.h"

#include <gtest/gtest.h>

#include "ownership/corpus_family.h"
#include "ownership/corpus_snapshot.h"
#include "ownership/ownership_fixture.h"
#include "support/lock_test_util.h"

namespace quorl::ownership {
namespace {

using namespace testing;
using Kind = CorpusOwnerProbe::Kind;
using quorl::testing::read_file;

// Names of the directory's entries that are staged copies.
size_t staged_leftovers(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
  return n;
}

TEST(CorpusDbState, ReadsTheOwnerRowOrSaysWhyNot) {
  AsOwnBuild build;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& db)> setup;
    Kind kind;
    std::string text;  // "{db}" stands for the database path
  };
  // An absent database is Missing only if no sidecar remains; even a zero-byte WAL makes it
  // Malformed. An owner must have 20 characters and no capitals: the uppercase row has the right
  // length and fails on case, the 19 and 21 character rows on length. A meta table without the row
  // is LegacyUnowned, kept apart from a row with an unusable value.
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, Kind::Missing, ""},
      {"only an empty WAL", [](auto& db) { write_bytes(with_suffix(db, "-wal"), ""); }, Kind::Malformed,
       "corpus.db is missing while a sidecar remains at {db}"},
      {"this build", [](auto& db) { make_owned_db(db, OWN); }, Kind::Current, ""},
      {"another build", [](auto& db) { make_owned_db(db, OTHER); }, Kind::Foreign, std::string(OTHER)},
      {"no build_id row", [](auto& db) { make_owned_db(db, ""); }, Kind::LegacyUnowned, ""},
      {"an empty journal is not live",
       [](auto& db) {
         make_owned_db(db, OWN);
         write_bytes(with_suffix(db, "-journal"), "");
       },
       Kind::Current, ""},
      {"a live journal",
       [](auto& db) {
         make_owned_db(db, OWN);
         // One byte is enough for the journal to count as live, and the owner is then not reported
         // although the row names this build.
         write_bytes(with_suffix(db, "-journal"), "x");
       },
       Kind::BusyOrMoving, "corpus.db has a live rollback journal at {db}-journal"},
      {"WAL format without a WAL file", [](auto& db) { make_owned_db(db, OWN, true); }, Kind::Current, ""},
      {"rollback format beside a non-empty WAL",
       [](auto& db) {
         make_owned_db(db, OTHER);
         // The database is in rollback format, so the WAL beside it plays no part and the owner
         // row is read as usual.
         write_bytes(with_suffix(db, "-wal"), "stale");
       },
       Kind::Foreign, std::string(OTHER)},
      {"NULL owner",
       [](auto& db) {
         sql(db, "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT); INSERT INTO meta VALUES('build_id', NULL);");
       },
       Kind::Malformed, "corpus.db schema is invalid at {db}: Invalid column type Null at index: 0, name: value"},
      {"integer owner",
       [](auto& db) { sql(db, "CREATE TABLE meta(key TEXT, value); INSERT INTO meta VALUES('build_id', 7);"); },
       Kind::Malformed, "corpus.db schema is invalid at {db}: Invalid column type Integer at index: 0, name: value"},
      {"two ownership rows",
       [](auto& db) {
         // key has no PRIMARY KEY here, or the second row could not be inserted. Both rows name
         // this build and the result is still Malformed, so agreeing duplicates are not accepted.
         sql(db, "CREATE TABLE meta(key TEXT, value TEXT); INSERT INTO meta VALUES('build_id','" + std::string(OWN) +
                     "'),('build_id','" + std::string(OWN) + "');");
       },
       Kind::Malformed, "corpus.db has multiple ownership records at {db}"},
      {"uppercase owner", [](auto& db) { make_owned_db(db, "0123456789ABCDEF0123"); }, Kind::Malformed,
       "corpus.db ownership schema is malformed at {db}"},
      {"19 characters", [](auto& db) { make_owned_db(db, OWN.substr(1)); }, Kind::Malformed,
       "corpus.db ownership schema is malformed at {db}"},
      {"21 characters", [](auto& db) { make_owned_db(db, std::string(OWN) + "0"); }, Kind::Malformed,
       "corpus.db ownership schema is malformed at {db}"},
      {"a link to a database",
       [](auto& db) {
         make_owned_db(with_suffix(db, ".real"), OWN);
         // The target is a database owned by this build, so the refusal comes from the link alone.
         std::filesystem::create_symlink(with_suffix(db, ".real"), db);
       },
       Kind::Unreadable, "corpus.db ownership is unreadable at {db}: source is not a plain regular file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto db = dir / "corpus.db";
    c.setup(db);
    // Taken after setup and compared after the check, so a staged copy or a sidecar left by
    // opening the database fails the row.
    const auto before = quorl::testing::tree_fingerprint(dir.path());
    CorpusOwnerProbe got = check_corpus_db_state(db, OWN);
    std::string want = c.text;
    if (auto at = want.find("{db}"); at != std::string::npos) want.replace(at, 4, db.string());
    EXPECT_EQ(got, (CorpusOwnerProbe{c.kind, want})) << c.name;
    EXPECT_EQ(quorl::testing::tree_fingerprint(dir.path()), before) << c.name << ": nothing changed or left";
  }
}

// Files that are no database are read from a private copy, whose name the
// message carries; they are never reported as unowned.
TEST(CorpusDbState, ContentThatIsNoDatabaseIsMalformedNeverUnowned) {
  AsOwnBuild build;
  struct Case {
    const char* name;
    std::string bytes;
    std::string cause;
  };
  // SQLite opens a zero-byte file as an empty database, so that row fails only at the query for
  // meta and must not pass for an unowned one. The magic row gives its length because the literal
  // ends in a NUL that a plain C string would drop.
  for (const Case& c : std::initializer_list<Case>{
           {"empty", "", "no such table: meta"},
           {"short garbage", "not a database", "file is not a database"},
           {"magic only", std::string("SQLite format 3\0", 16), "file is not a database"}}) {
    TempDir dir;
    write_bytes(dir / "corpus.db", c.bytes);
    CorpusOwnerProbe got = check_corpus_db_state(dir / "corpus.db", OWN);
    EXPECT_EQ(got.kind, Kind::Malformed) << c.name << ": " << got.text;
    EXPECT_TRUE(got.text.starts_with("corpus.db schema is invalid at " + (dir / "corpus.db.tmp.").string()))
        << c.name << ": " << got.text;
    EXPECT_TRUE(got.text.ends_with(": " + c.cause)) << c.name << ": " << got.text;
    EXPECT_EQ(staged_leftovers(dir.path()), 0u) << c.name;
  }
}

TEST(CorpusDbState, ReusesAReadWhileTheFamilyIsUnchanged) {
  AsOwnBuild build;
  TempDir dir;
  const auto db = dir / "corpus.db";
  make_owned_db(db, OWN, true);
  auto copies = [] { return staging_counter().load(); };
  const uint64_t start = copies();
  EXPECT_EQ(check_corpus_db_state(db, OWN).kind, Kind::Current);
  EXPECT_EQ(copies(), start + 1);
  EXPECT_EQ(check_corpus_db_state(db, OWN).kind, Kind::Current);
  EXPECT_EQ(copies(), start + 1) << "an unchanged family is not copied again";
  EXPECT_EQ(check_corpus_db_state(db, OTHER).kind, Kind::Foreign) << "reads are kept per writer identity";

  // The write changes the family, so the Current result kept from the first read must not be
  // returned again.
  sql(db, "UPDATE meta SET value='" + std::string(OTHER) + "' WHERE key='build_id';");
  EXPECT_EQ(check_corpus_db_state(db, OWN), (CorpusOwnerProbe{Kind::Foreign, std::string(OTHER)}));
  // Same bytes, another inode: read afresh.
  const uint64_t before_move = copies();
  // Copying and renaming puts the same bytes under the same name with a new inode, so equal
  // contents alone do not allow reuse.
  std::filesystem::copy_file(db, dir / "copy");
  std::filesystem::rename(dir / "copy", db);
  EXPECT_EQ(check_corpus_db_state(db, OWN).kind, Kind::Foreign);
  EXPECT_EQ(copies(), before_move + 1);
}

TEST(CorpusDbState, ALockHeldByAWriterIsBusyAtOnce) {
  AsOwnBuild build;
  TempDir dir;
  const auto db = dir / "corpus.db";
  make_owned_db(db, OWN);
  lock_test::Pipe held, release;
  // POSIX file locks belong to a process, so a separate one has to hold the lock.
  const pid_t writer = lock_test::spawn([&] {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // Takes the exclusive lock without changing data. The byte is sent only once the lock is held,
    // so the parent cannot check too early.
    if (sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
    lock_test::send_byte(held.write);
    lock_test::wait_byte(release.read);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    return 0;
  });
  ASSERT_TRUE(lock_test::wait_byte(held.read));
  // The writer lets go only after the byte sent below, so waiting here for the lock could not
  // succeed.
  EXPECT_EQ(check_corpus_db_state(db, OWN),
            (CorpusOwnerProbe{Kind::BusyOrMoving, "corpus.db ownership is busy or moving at " + db.string() +
                                                      ": database is locked"}));
  lock_test::send_byte(release.write);
  EXPECT_EQ(lock_test::wait_exit(writer), 0);
  // The writer has exited, so its lock is gone, and the earlier busy result must not be reused.
  EXPECT_EQ(check_corpus_db_state(db, OWN).kind, Kind::Current);
}

}  // namespace
}  // namespace quorl::ownership
