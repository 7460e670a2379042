/*
 * Checks how derived stores written by one build are taken over by another. The CorpusTakeover
 * tests drive corpus.db alone: the checkpoint check, the stamped copy renamed into place, the
 * build id swap and the identity guard. The DerivedAdoption tests call adopt_derived_stores on a
 * whole directory holding an owner anchor, a parse cache and a database. Tests build foreign
 * stores in a TempDir under an AsOwnBuild, then compare results with file bytes and directory
 * listings, because a declined or retained store must stay exactly as it was.
 */
#include "ownership/derived_adoption.h"

#include <gtest/gtest.h>

#include "ingest_cache/base_journal.h"
#include "ingest_cache/writer_identity.h"
#include "ownership/corpus_family.h"
#include "ownership/corpus_takeover.h"
#include "ownership/ownership_fixture.h"
#include "ownership/verdict.h"
#include "printable.h"
#include "support/lock_test_util.h"

namespace quorl::ownership {
namespace {

using namespace testing;
using quorl::testing::read_file;
using CorpusKind = CorpusOwnerProbe::Kind;

// adopt_derived_stores puts this text at the head of both its stderr summary and its refusal, so
// the expected strings below are built from it.
constexpr std::string_view REASON = "derived stores belong to writer build fedcba9876543210fedc";

// Everything in the directory but the files a test put there: staged copies,
// sidecars and other leftovers.
std::set<std::string> names(const std::filesystem::path& dir) {
  // Every entry goes in, the test's own files included, so callers compare whole listings. A set
  // is used because directory iteration has no defined order.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Opens a new read-only connection on each call, so the answer comes from the file now at that
// path and the check itself writes nothing. The text is copied into a string before the statement
// that owns it goes away.
std::string query_text(const std::filesystem::path& db, const char* q) {
  auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READONLY, 0);
  EXPECT_TRUE(c);
  auto st = c->prepare(q);
  EXPECT_TRUE(st && st->step().value_or(false));
  return std::string(st->column_text(0));
}

// The last two fields stay empty, so the anchor says only that OTHER owns the directory.
void write_foreign_anchor(const std::filesystem::path& dir) {
  write_bytes(derived_owner_path(dir), encode_derived_owner_record({DERIVED_OWNER_VERSION, std::string(OTHER), {}, {}}));
}

// Encodes an empty base under OTHER's id. The file is well formed but holds no sources, which is
// why a successful adoption reports "0 sources".
void write_foreign_cache(const std::filesystem::path& dir) {
  write_bytes(dir / ingest_cache::INGEST_CACHE_FILE,
              ingest_cache::encode_cache_base_for({}, *ingest_cache::WriterBuildId::parse(OTHER)));
}

// Takes one path through successive states. A missing or non-SQLite file is an error, while a real
// database gives true or false depending on its sidecars and journal mode.
TEST(CorpusTakeover, CheckpointedDeleteFamilyTable) {
  AsOwnBuild build;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const auto db = dir / "corpus.db";
  EXPECT_EQ(is_checkpointed_delete_family(db).error().message,
            "corpus.db adoption declined: " + display_path(db) + " disappeared");
  // The length is passed because the literal contains a zero byte: 15 characters, the zero and
  // "abc" make 19. The magic is right, but the file ends long before SQLite's 100-byte header
  // does, so the magic alone must not be enough.
  write_bytes(db, std::string("SQLite format 3\0abc", 19));
  auto short_file = is_checkpointed_delete_family(db);
  EXPECT_EQ(short_file.error().kind, AdoptionError::Kind::Rebuild);
  EXPECT_EQ(short_file.error().message, "corpus.db adoption declined: " + display_path(db) + " is not a SQLite database");
  std::filesystem::remove(db);
  make_search_db(db, OTHER);
  write_bytes(with_suffix(db, "-wal"), "");
  write_bytes(with_suffix(db, "-shm"), "");
  EXPECT_EQ(is_checkpointed_delete_family(db), true);  // empty sidecars are not live
  // A single byte turns the answer: sidecars count by having content, not by existing.
  write_bytes(with_suffix(db, "-shm"), "x");
  EXPECT_EQ(is_checkpointed_delete_family(db), false);
  // Both sidecars go first, so the leftover byte cannot cause the last result. WAL mode is stored
  // in the database header and outlasts the connection that set it.
  std::filesystem::remove(with_suffix(db, "-shm"));
  std::filesystem::remove(with_suffix(db, "-wal"));
  sql(db, "PRAGMA journal_mode=WAL;");
  EXPECT_EQ(is_checkpointed_delete_family(db), false);
}

TEST(CorpusTakeover, StampsAVerifiedCopyAndPutsItInPlaceByOneRename) {
  AsOwnBuild build;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const auto db = dir / "corpus.db";
  make_search_db(db, OTHER);
  const auto inode = std::filesystem::status(db);
  const auto before = names(dir);

  // The arguments are the database, the new owner and the owner it is expected to have. The last
  // one makes this a compare-and-set.
  CorpusTakeover taken = adopt_foreign_corpus_db(db, OWN, OTHER);
  ASSERT_TRUE(std::holds_alternative<CorpusAdopted>(taken))
      << (std::holds_alternative<AdoptionError>(taken) ? std::get<AdoptionError>(taken).message : "retained");
  EXPECT_EQ(check_corpus_db_state(db, OWN).kind, CorpusKind::Current);
  EXPECT_EQ(query_text(db, "PRAGMA quick_check"), "ok");
  // The generation stamp has to come through the copy unchanged, since adoption changes who owns
  // the database and not what it holds.
  EXPECT_EQ(query_text(db, "SELECT value FROM meta WHERE key='stamp'"), "gen-7");
  EXPECT_EQ(names(dir), before);  // no staged copy, no sidecar

  // A second takeover finds this build's stamp, not the foreign one.
  CorpusTakeover again = adopt_foreign_corpus_db(db, OWN, OTHER);
  ASSERT_TRUE(std::holds_alternative<AdoptionError>(again));
  EXPECT_EQ(std::get<AdoptionError>(again).message, "corpus.db adoption declined: owner changed while it was copied");
  // A declined attempt must not leave its staged copy behind either.
  EXPECT_EQ(names(dir), before);
}

// Spoils one property of a good foreign database per case. A database whose owner and stamp can be
// read but whose schema does not fit is retained; one in WAL mode, without a stamp or with an
// unreadable owner is sent to rebuild. In no case may the live file change.
TEST(CorpusTakeover, UnfitPreviousAndChangedDatabasesAreNotPublished) {
  AsOwnBuild build;
  struct Case {
    const char* name;
    // SQL handed to make_search_db to spoil the database; empty for none.
    std::string edit;
    bool wal;
    std::string expect;  // "rebuild: ...", "decline: ..." or "retain: ..."
  };
  // The malformed owner comes from upper(): a build id with its hex letters in upper case is not
  // accepted as one.
  const std::vector<Case> cases = {
      {"WAL format", "", true, "rebuild: corpus.db adoption declined: WAL or rollback-journal families rebuild safely"},
      {"previous schema", "UPDATE meta SET value='14' WHERE key='schema';", false,
       "retain: corpus.db adoption declined: search schema is not 15"},
      {"a missing index, which readers do not need", "DROP INDEX msgs_session;", false,
       "retain: corpus.db adoption declined: search schema inventory failed: Query returned no rows"},
      {"no stamp", "DELETE FROM meta WHERE key='stamp';", false,
       "rebuild: corpus.db adoption declined: search generation stamp is missing"},
      {"malformed owner", "UPDATE meta SET value=upper(value) WHERE key='build_id';", false,
       "rebuild: corpus.db adoption declined: malformed build_id row"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
  const std::filesystem::path dir = tmp.path();
    const auto db = dir / "corpus.db";
    make_search_db(db, OTHER, c.edit);
    if (c.wal) sql(db, "PRAGMA journal_mode=WAL;");
    // Read after the edit and the WAL switch, so the later comparison is with the file exactly as
    // the takeover found it.
    const std::string bytes = read_file(db);
    const auto before = names(dir);
    // The owner as the state check would have read it from the live file.
    CorpusTakeover taken = adopt_foreign_corpus_db(db, OWN, OTHER);
    // Folds the three result types into one string whose prefix names the outcome, so a case that
    // ends the wrong way shows which way it went.
    std::string got;
    if (auto* e = std::get_if<AdoptionError>(&taken))
      got = (e->kind == AdoptionError::Kind::Rebuild ? "rebuild: " : "decline: ") + e->message;
    else if (auto* r = std::get_if<CorpusRetain>(&taken)) {
      got = "retain: " + r->message;
      EXPECT_EQ(r->candidate.build_id, OTHER);
      EXPECT_EQ(r->candidate.proof.name, "corpus.db");
      // The identity is read again after the call, so it matches only if the candidate describes
      // the file still in place.
      EXPECT_EQ(r->candidate.reader_identity, **regular_file_reader_identity(db));
    } else
      got = "adopted";
    EXPECT_EQ(got, c.expect) << c.name;
    EXPECT_EQ(read_file(db), bytes) << c.name;
    EXPECT_EQ(names(dir), before) << c.name;
  }
}

// Tests the two guards separately: the owner swap inside the database and the file identity check
// before the rename.
TEST(CorpusTakeover, CompareAndSetAndIdentityGuard) {
  AsOwnBuild build;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const auto db = dir / "corpus.db";
  make_search_db(db, OTHER);
  {
    auto c = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE, 0);
    ASSERT_TRUE(c);
    // The result is the number of rows changed. A wrong expected owner changes 0 and leaves OTHER
    // in place, which the next call needs in order to change 1.
    EXPECT_EQ(swap_build_id(*c, OWN, "00000000000000000000"), 0);
    EXPECT_EQ(swap_build_id(*c, OWN, OTHER), 1);
  }
  // The staged file is not a database at all, so the refusal below has to come from the identity
  // of the live file.
  const auto staged = dir / "staged";
  write_bytes(staged, "copy");
  auto identity = **regular_file_reader_identity(db);
  // One nanosecond of difference is enough to count as another file state.
  identity.modified_ns += 1;
  auto moved = takeover_corpus_db(staged, db, identity);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "corpus.db changed before atomic takeover");
  // A refused takeover leaves the staged file where it is, so removing it is up to the caller.
  EXPECT_TRUE(std::filesystem::exists(staged));
}

// Both visible results of one adoption. An empty refusal means the takeover went ahead, and
// stderr_line then holds its summary.
struct AdoptionCase {
  std::string stderr_line;
  std::optional<std::string> refusal;
};

// Runs the adoption with stderr captured. The refusal is stored first because fetching the
// captured text ends the capture.
AdoptionCase adopt(const std::filesystem::path& dir) {
  ::testing::internal::CaptureStderr();
  auto refusal = adopt_derived_stores(dir, REASON);
  return {::testing::internal::GetCapturedStderr(), refusal};
}

TEST(DerivedAdoption, TakesOverAForeignCacheAndCorpusDb) {
  AsOwnBuild build;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  write_foreign_anchor(dir);
  write_foreign_cache(dir);
  make_search_db(dir / "corpus.db", OTHER);
  // Confirms the starting state, so the takeover below really begins from a foreign directory.
  ASSERT_EQ(verify_derived_ownership(dir).kind, DerivedOwnership::Kind::Foreign);

  AdoptionCase r = adopt(dir);
  ASSERT_FALSE(r.refusal) << *r.refusal;
  EXPECT_EQ(r.stderr_line, std::string(REASON) +
                               "; no live writer holds them - this build took over: foreign parse cache verified and "
                               "adopted (0 sources), search db verified and adopted, published transcripts kept\n");
  // The anchor is missing from this set: a complete takeover removes it, which is why the next
  // check finds Unanchored and not Owned.
  EXPECT_EQ(names(dir), (std::set<std::string>{".ingest_cache.bin", "corpus.db"}));
  EXPECT_EQ(verify_derived_ownership(dir).kind, DerivedOwnership::Kind::Unanchored);
}

// Runs the whole adoption for stores that are absent, kept or discarded. A database without an
// owner is legacy and is kept, while a WAL database and a damaged cache are removed so that they
// can be rebuilt.
TEST(DerivedAdoption, OutcomesForEachStateOfTheStores) {
  AsOwnBuild build;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> setup;
    std::string outcomes;  // the summary's two outcomes
    // The exact listing afterwards. The anchor is in none of these sets, so each case also checks
    // that it was removed.
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"neither store", [](auto&) {}, "parse cache absent, search db absent", {}},
      {"legacy search db", [](auto& d) { make_search_db(d / "corpus.db", ""); },
       "parse cache absent, legacy search db kept", {"corpus.db"}},
      {"WAL search db",
       [](auto& d) {
         make_search_db(d / "corpus.db", OTHER);
         sql(d / "corpus.db", "PRAGMA journal_mode=WAL;");
       },
       "parse cache absent, search db discarded for rebuild (corpus.db adoption declined: WAL or rollback-journal "
       "families rebuild safely)",
       {}},
      {"damaged foreign cache",
       [](auto& d) {
         write_foreign_cache(d);
         std::string b = read_file(d / ingest_cache::INGEST_CACHE_FILE);
         // Flips the lowest bit of the last byte. Length and header stay the same, so only a check
         // of the content can notice the damage.
         b.back() ^= 1;
         write_bytes(d / ingest_cache::INGEST_CACHE_FILE, b);
         // A journal beside the cache has to go with it, as the empty listing expected for this
         // case shows.
         write_bytes(d / ingest_cache::INGEST_CACHE_JOURNAL_FILE, "j");
       },
       "foreign parse cache discarded, search db absent", {}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
  const std::filesystem::path dir = tmp.path();
    write_foreign_anchor(dir);
    c.setup(dir);
    AdoptionCase r = adopt(dir);
    ASSERT_FALSE(r.refusal) << c.name << ": " << *r.refusal;
    EXPECT_EQ(r.stderr_line, std::string(REASON) + "; no live writer holds them - this build took over: " +
                                 c.outcomes + ", published transcripts kept\n")
        << c.name;
    EXPECT_EQ(names(dir), c.left) << c.name;
  }
}

// Schema 14 where 15 is wanted: the old file stays byte for byte, and a new anchor in this build's
// name records whose database it is.
TEST(DerivedAdoption, RetainsAPreviousSchemaDatabaseUnderThisBuildsAnchor) {
  AsOwnBuild build;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  write_foreign_anchor(dir);
  make_search_db(dir / "corpus.db", OTHER, "UPDATE meta SET value='14' WHERE key='schema';");
  const std::string bytes = read_file(dir / "corpus.db");
  AdoptionCase r = adopt(dir);
  ASSERT_FALSE(r.refusal) << *r.refusal;
  EXPECT_NE(r.stderr_line.find("search db retained read-only for atomic rebuild (corpus.db adoption declined: search "
                               "schema is not 15)"),
            std::string::npos)
      << r.stderr_line;
  EXPECT_EQ(read_file(dir / "corpus.db"), bytes);
  auto anchor = decode_derived_owner_record(read_file(derived_owner_path(dir)));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->build_id, OWN);
  // The anchor carries the old owner, so the directory can belong to this build while the database
  // inside it still names OTHER.
  ASSERT_TRUE(anchor->retained_corpus_db);
  EXPECT_EQ(anchor->retained_corpus_db->build_id, OTHER);
  EXPECT_EQ(verify_derived_ownership(dir).kind, DerivedOwnership::Kind::Owned);
}

// A refusal has to come before any store is changed. The first block makes the database busy, the
// second makes the owner of the cache unreadable.
TEST(DerivedAdoption, RefusesBeforeTouchingAnythingWhenBusyOrUnprovable) {
  AsOwnBuild build;
  {
    // A writer in the middle of a transaction: the live journal makes it busy.
    TempDir tmp;
  const std::filesystem::path dir = tmp.path();
    write_foreign_anchor(dir);
    write_foreign_cache(dir);
    const auto db = dir / "corpus.db";
    make_search_db(db, OTHER);
    auto writer = SqliteConnection::open(db.string(), SQLITE_OPEN_READWRITE, 0);
    ASSERT_TRUE(writer);
    // With a page cache this small SQLite writes changed pages out before the commit, so the
    // rollback journal is on disk while adopt() runs. The connection has to stay open until then.
    ASSERT_TRUE(writer->execute("PRAGMA cache_size=1; BEGIN IMMEDIATE; UPDATE msgs SET turn = turn + 1;"));
    const std::string cache = read_file(dir / ingest_cache::INGEST_CACHE_FILE);
    // Taken after the writer has started, so its own writes do not count as a change made by the
    // adoption.
    const auto db_identity = **regular_file_reader_identity(db);
    AdoptionCase r = adopt(dir);
    ASSERT_TRUE(r.refusal);
    EXPECT_TRUE(r.refusal->starts_with(std::string(REASON) + "; takeover declined: corpus.db")) << *r.refusal;
    // No summary is printed on a refusal, since nothing was taken over.
    EXPECT_EQ(r.stderr_line, "");
    EXPECT_EQ(read_file(dir / ingest_cache::INGEST_CACHE_FILE), cache);
    EXPECT_EQ(**regular_file_reader_identity(db), db_identity);
    EXPECT_TRUE(std::filesystem::exists(derived_owner_path(dir)));
  }
  {
    TempDir tmp;
  const std::filesystem::path dir = tmp.path();
    write_foreign_anchor(dir);
    // G is not a hex digit, so the header names no valid writer. Such a cache might be anyone's
    // and is refused, unlike the damaged cache above, whose header still names OTHER and which is
    // discarded.
    const std::string garbled = cache_header("GGGGGGGGGGGGGGGGGGGG");
    write_bytes(dir / ingest_cache::INGEST_CACHE_FILE, garbled);
    AdoptionCase r = adopt(dir);
    EXPECT_EQ(r.refusal, std::string(REASON) + "; takeover declined: parse cache ownership is not provably foreign at " +
                             display_path(dir / ingest_cache::INGEST_CACHE_FILE));
    EXPECT_EQ(read_file(dir / ingest_cache::INGEST_CACHE_FILE), garbled);
  }
}

}  // namespace
}  // namespace quorl::ownership
