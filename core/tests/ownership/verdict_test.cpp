/*
 * Lays out anchors, parse caches and corpus.db files in temporary directories and compares the
 * whole verdict, kind and reason, with a table. The rows show which witness wins when several
 * disagree: an anchor of another build decides even when the cache is unreadable, while a live
 * journal refuses a store whose other witnesses all agree. A second test changes the database
 * after its evidence was recorded and expects the verdict to fall. Evidence is computed from the
 * file on disk, so the database has to exist before the anchor that describes it.
 */
#include "ownership/verdict.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ownership/corpus_family.h"
#include "ownership/ownership_fixture.h"

namespace quorl::ownership {
namespace {

using namespace testing;
using Kind = DerivedOwnership::Kind;

// Encoding does not judge meaning, so this can also write records that the verdict must reject,
// such as version 2 or an upper-case build_id.
void anchor(const std::filesystem::path& dir, const DerivedOwnerRecord& r) {
  write_bytes(dir / DERIVED_OWNER_FILE, encode_derived_owner_record(r));
}

DerivedOwnerRecord own_anchor() { return {1, std::string(OWN), {}, {}}; }

// The owner is taken from the caller and not read from the database, which lets a case record a
// build that differs from the one corpus.db names.
RetainedCorpusDb retained_of(const std::filesystem::path& dir, std::string_view owner) {
  auto proof = prove_data_file(dir, "corpus.db");
  auto identity = regular_file_reader_identity(dir / "corpus.db");
  EXPECT_TRUE(proof && identity && *identity);
  return {std::string(owner), *proof, **identity};
}

std::string fill(std::string text, const std::filesystem::path& dir) {
  // Each pass replaces one placeholder of five characters and searches again from the start, so a
  // reason that names the directory twice is filled completely. The loop ends because the path
  // itself does not contain the placeholder.
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
  return text;
}

TEST(DerivedOwnershipVerdict, FollowsTheWitnessesInOrder) {
  AsOwnBuild build;
  const std::string owner_other = "derived stores owned-by " + std::string(OTHER) + "; this build is " + std::string(OWN);
  // The directory is not known until the case runs, so the table stores a placeholder that is
  // filled in just before the comparison.
  const std::string malformed = "derived-store ownership record {dir}/.derived-owner.json is malformed";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> setup;
    Kind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty directory", [](auto&) {}, Kind::Unanchored, ""},
      {"only this build's parse cache", [](auto& d) { write_bytes(d / ".ingest_cache.bin", cache_header(OWN)); },
       Kind::Unanchored, ""},
      {"another build's parse cache", [](auto& d) { write_bytes(d / ".ingest_cache.bin", cache_header(OTHER)); },
       Kind::Foreign, "parse cache owned-by " + std::string(OTHER) + "; this build is " + std::string(OWN)},
      {"anchor of this build", [](auto& d) { anchor(d, own_anchor()); }, Kind::Owned, ""},
      {"anchor of another build before an unreadable cache",
       [](auto& d) {
         anchor(d, {1, std::string(OTHER), {}, {}});
         // A directory under the cache's name makes the cache unreadable. The verdict must still
         // be Foreign, which shows that the anchor is consulted first.
         std::filesystem::create_directory(d / ".ingest_cache.bin");
       },
       Kind::Foreign, owner_other},
      {"anchor version 2", [](auto& d) { anchor(d, {2, std::string(OWN), {}, {}}); }, Kind::Unverifiable, malformed},
      {"anchor upper-case", [](auto& d) { anchor(d, {1, "0123456789ABCDEF0123", {}, {}}); }, Kind::Unverifiable,
       malformed},
      {"anchor of 19 characters", [](auto& d) { anchor(d, {1, std::string(OWN.substr(1)), {}, {}}); },
       Kind::Unverifiable, malformed},
      {"anchor with both pieces of evidence",
       [](auto& d) {
         make_owned_db(d / "corpus.db", OTHER);
         // Each piece of evidence is true by itself, but a record may carry legacy or retained
         // evidence, not both.
         anchor(d, {1, std::string(OWN), *prove_data_file(d, "corpus.db"), retained_of(d, OTHER)});
       },
       Kind::Unverifiable, malformed},
      {"retained proof of another name",
       [](auto& d) {
         make_owned_db(d / "corpus.db", OTHER);
         RetainedCorpusDb r = retained_of(d, OTHER);
         // The recorded facts still describe corpus.db; the name alone makes the anchor malformed.
         r.proof.name = "corpus.db-wal";
         anchor(d, {1, std::string(OWN), {}, r});
       },
       Kind::Unverifiable, malformed},
      {"retained proof disagreeing with its identity",
       [](auto& d) {
         make_owned_db(d / "corpus.db", OTHER);
         RetainedCorpusDb r = retained_of(d, OTHER);
         // The proof and the reader identity both carry the length. For a file of 8192 bytes they
         // would now say 8192 and 8193, and a record that contradicts itself is rejected before it
         // is compared with the file.
         r.reader_identity.len += 1;
         anchor(d, {1, std::string(OWN), {}, r});
       },
       Kind::Unverifiable, malformed},
      {"anchor that is no JSON", [](auto& d) { write_bytes(d / DERIVED_OWNER_FILE, "{"); }, Kind::Unverifiable,
       malformed},
      {"anchor of 4097 bytes",
       [](auto& d) {
         std::string bytes = encode_derived_owner_record(own_anchor());
         // Trailing spaces are valid JSON white space, so size is the sole reason for refusal. The
         // bare record takes 47 bytes, and 4050 spaces bring it to 4097, one over the limit.
         write_bytes(d / DERIVED_OWNER_FILE, bytes + std::string(4097 - bytes.size(), ' '));
       },
       Kind::Unverifiable,
       "derived-store ownership record {dir}/.derived-owner.json is unreadable: cannot read "
       "{dir}/.derived-owner.json: source exceeds 4096 bytes"},
      {"anchor of 4096 bytes",
       [](auto& d) {
         std::string bytes = encode_derived_owner_record(own_anchor());
         // With 4049 spaces the record is exactly 4096 bytes and is still read and accepted, so
         // the limit is inclusive.
         write_bytes(d / DERIVED_OWNER_FILE, bytes + std::string(4096 - bytes.size(), ' '));
       },
       Kind::Owned, ""},
      {"anchor with a legacy cache",
       [](auto& d) {
         anchor(d, own_anchor());
         // An empty owner with storage version 3 stands for a cache from before owners were
         // stamped. Next to an anchor it contradicts the claim, while without one it merely leaves
         // the store unanchored.
         write_bytes(d / ".ingest_cache.bin", cache_header("", 3));
       },
       Kind::Unverifiable,
       "derived stores owned-by " + std::string(OWN) + ", but parse cache has no writing-build identity at "
                                                        "{dir}/.ingest_cache.bin"},
      {"legacy cache without an anchor", [](auto& d) { write_bytes(d / ".ingest_cache.bin", cache_header("", 3)); },
       Kind::Unanchored, ""},
      {"anchor with an unreadable cache",
       [](auto& d) {
         anchor(d, own_anchor());
         std::filesystem::create_directory(d / ".ingest_cache.bin");
       },
       Kind::Unverifiable, "parse cache ownership is unreadable at {dir}/.ingest_cache.bin"},
      {"malformed cache without an anchor",
       [](auto& d) { write_bytes(d / ".ingest_cache.bin", cache_header(OWN, 1)); }, Kind::Unverifiable,
       "parse cache ownership is malformed at {dir}/.ingest_cache.bin"},
      {"anchor without evidence, corpus.db without owner",
       [](auto& d) {
         anchor(d, own_anchor());
         // The anchor carries no legacy proof, so this database cannot be the one that was
         // authorised, and the verdict is Clobbered instead of Owned.
         make_owned_db(d / "corpus.db", "");
       },
       Kind::Clobbered,
       "derived stores owned-by " + std::string(OWN) +
           ", but corpus.db has no writing-build identity and does not match the one legacy publication authorized "
           "by the ownership anchor; automatic repair is disabled because replacing corpus.db could destroy the "
           "last-good searchable snapshot; run quorl doctor for the safe backup-and-reindex remedy"},
      {"anchor with the legacy proof of that corpus.db",
       [](auto& d) {
         make_owned_db(d / "corpus.db", "");
         // The same kind of database is accepted here because its proof was taken after it was
         // made and nothing has touched it since.
         anchor(d, {1, std::string(OWN), *prove_data_file(d, "corpus.db"), {}});
       },
       Kind::Owned, ""},
      {"corpus.db of another build", [](auto& d) { make_owned_db(d / "corpus.db", OTHER); }, Kind::Foreign,
       "corpus.db owned-by " + std::string(OTHER) + "; this build is " + std::string(OWN)},
      {"retained corpus.db of another build",
       [](auto& d) {
         make_owned_db(d / "corpus.db", OTHER);
         anchor(d, {1, std::string(OWN), {}, retained_of(d, OTHER)});
       },
       Kind::Owned, ""},
      {"retained for a third build",
       [](auto& d) {
         make_owned_db(d / "corpus.db", OTHER);
         // The file matches its proof and identity, but the database names OTHER while the
         // evidence names a third build, so the evidence does not cover it.
         anchor(d, {1, std::string(OWN), {}, retained_of(d, "aaaaaaaaaaaaaaaaaaaa")});
       },
       Kind::Foreign, "corpus.db owned-by " + std::string(OTHER) + "; this build is " + std::string(OWN)},
      {"a live journal refuses even an owned store",
       [](auto& d) {
         anchor(d, own_anchor());
         write_bytes(d / ".ingest_cache.bin", cache_header(OWN));
         make_owned_db(d / "corpus.db", OWN);
         // SQLite removed its own journal when the setup finished, so one is written by hand.
         // While a journal is present the database may be halfway through a change, and its owner
         // row cannot be relied on.
         write_bytes(d / "corpus.db-journal", "x");
       },
       Kind::Unverifiable, "corpus.db has a live rollback journal at {dir}/corpus.db-journal"},
      {"several ownership rows under an anchor",
       [](auto& d) {
         anchor(d, own_anchor());
         // This meta table has no primary key, which is what allows two build_id rows. The next
         // cases repeat the database to show that an anchor or a cache of this build outweighs the
         // ambiguity, and that without either it is Unverifiable.
         sql(d / "corpus.db", "CREATE TABLE meta(key, value); INSERT INTO meta VALUES('build_id','a'),('build_id','b');");
       },
       Kind::Owned, ""},
      {"several ownership rows, this build's cache",
       [](auto& d) {
         write_bytes(d / ".ingest_cache.bin", cache_header(OWN));
         sql(d / "corpus.db", "CREATE TABLE meta(key, value); INSERT INTO meta VALUES('build_id','a'),('build_id','b');");
       },
       Kind::Unanchored, ""},
      {"several ownership rows, no cache",
       [](auto& d) {
         sql(d / "corpus.db", "CREATE TABLE meta(key, value); INSERT INTO meta VALUES('build_id','a'),('build_id','b');");
       },
       Kind::Unverifiable, "corpus.db has multiple ownership records at {dir}/corpus.db"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.setup(dir.path());
    // The reason is compared along with the kind, so a right verdict reached through the wrong
    // witness also fails.
    EXPECT_EQ(verify_derived_ownership(dir.path()), (DerivedOwnership{c.kind, fill(c.reason, dir.path())})) << c.name;
  }
}

TEST(DerivedOwnershipVerdict, EvidenceHoldsOnlyForTheFileItRecorded) {
  AsOwnBuild build;
  TempDir dir;
  const auto db = dir / "corpus.db";
  make_owned_db(db, "");
  anchor(dir.path(), {1, std::string(OWN), *prove_data_file(dir.path(), "corpus.db"), {}});
  EXPECT_EQ(verify_derived_ownership(dir.path()).kind, Kind::Owned);
  // One more row changes the file, so the legacy proof no longer matches, although the database
  // still has no owner.
  sql(db, "INSERT INTO meta VALUES('note','x');");
  EXPECT_EQ(verify_derived_ownership(dir.path()).kind, Kind::Clobbered) << "rewritten legacy database";

  // The helper creates its meta table unconditionally and would fail on the existing database, so
  // the file is removed first.
  std::filesystem::remove(db);
  make_owned_db(db, OTHER);
  anchor(dir.path(), {1, std::string(OWN), {}, retained_of(dir.path(), OTHER)});
  EXPECT_EQ(verify_derived_ownership(dir.path()).kind, Kind::Owned);
  // A new inode change time, nothing else (repeated until the clock shows it).
  const uint64_t changed = (*regular_file_reader_identity(db))->changed_ns;
  // The mode alternates between 0640 and 0644, which updates the inode change time but leaves
  // contents, length and modification time alone. Several passes may be needed when the file
  // system clock is coarse.
  for (mode_t mode = 0640; (*regular_file_reader_identity(db))->changed_ns == changed; mode ^= 0004) {
    ::usleep(1000);
    ::chmod(db.c_str(), mode);
  }
  // The reader identity includes the change time, so the retained evidence lapses and the owner
  // named in corpus.db decides again.
  EXPECT_EQ(verify_derived_ownership(dir.path()).kind, Kind::Foreign) << "touched retained database";
}

}  // namespace
}  // namespace quorl::ownership
