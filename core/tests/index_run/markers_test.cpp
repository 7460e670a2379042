/*
 * Checks the markers kept beside the derived files: the list of changed sessions, the proof of the
 * derived files and the ingest signature. The first tests cover the parts, namely merging the
 * list, encoding the proof and matching it against the files on disk. The last two run
 * publish_index_markers, which uses them together. The changed sessions are saved even if the
 * proof then fails, so a failed run leaves its sessions marked while the old proof and signature
 * stay paired.
 */
#include "index_run/markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ownership/owner_record.h"
#include "ownership/ownership_fixture.h"
#include "support/lock_test_util.h"

namespace quorl::index_run {
namespace {

using ownership::testing::AsOwnBuild;
using quorl::testing::read_file;
using quorl::testing::TempDir;
using quorl::testing::write_bytes;

// Gives each derived file content of its own, so that proofs differ between files.
void write_derived_files(const std::filesystem::path& dir) {
  for (std::string_view name : DERIVED_FILES) write_bytes(dir / name, std::string(name) + " content");
}

// Nanoseconds let a rewrite within the same second show up as a new time.
int64_t mtime_ns(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

TEST(ChangedSessions, MergeTable) {
  struct Case {
    const char* name;
    std::string old;
    std::set<std::string> added;
    bool full;
    // No value means that the old list is left as it stands, because its star already covers
    // whatever would be added.
    std::optional<std::string> out;
  };
  // An id with a line break would read back as two ids, and an id "*" would read as the mark for
  // everything, so both turn the whole list into the star.
  const std::vector<Case> cases = {
      {"full resets whatever was there", "a\nb\n", {"c"}, true, "*\n"},
      {"nothing from nothing is an empty file", "", {}, false, ""},
      {"added and old sorted without duplicates", "b\r\na\n", {"c", "a"}, false, "a\nb\nc\n"},
      {"a last line without line feed is kept", "b", {}, false, "b\n"},
      {"an empty line comes first", "b\n\nc\n", {}, false, "\nb\nc\n"},
      {"a star among lines stays", "a\n*\n", {"z"}, false, std::nullopt},
      {"an id with a line break marks everything", "a\n", {"x\ny"}, false, "*\n"},
      {"an id equal to the star marks everything", "", {"*"}, false, "*\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_changed_sessions(c.old, c.added, c.full), c.out) << c.name;
}

TEST(DerivedProofFile, EncodesCompactlyAndReadsStrictly) {
  DerivedFileProof f{"messages.jsonl", 3, 4, ChangeToken::from_metadata(5), 6};
  const DerivedProof proof{6, "12:345", {f}};
  const std::string bytes = encode_derived_proof(proof);
  EXPECT_EQ(bytes,
            R"({"version":6,"signature":"12:345","files":[{"name":"messages.jsonl","len":3,"modified_ns":4,)"
            R"("change_token":{"Metadata":5},"edge_hash":6}]})");
  // White space around the document is accepted, and so is an array with the fields in order.
  // Unknown, missing or repeated keys, a negative version and trailing text make the reader give
  // no proof.
  EXPECT_EQ(read_derived_proof(" " + bytes + "\n"), proof);
  EXPECT_EQ(read_derived_proof(R"([6,"12:345",[]])")->files.size(), 0u);
  for (const char* bad : {R"({"version":6,"signature":"s","files":[],"x":1})", R"({"version":6,"files":[]})",
                          R"({"version":6,"version":6,"signature":"s","files":[]})", R"({"version":-1,"signature":"s","files":[]})",
                          R"({"version":6,"signature":"s","files":[]} x)"})
    EXPECT_FALSE(read_derived_proof(bad)) << bad;
}

TEST(DerivedGenerationChecks, MatchOnlyTheFilesAndSignatureTheProofRecorded) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  write_derived_files(dir);
  // The signature is recorded and compared without its surrounding white space, so "12:345\n" and
  // "  12:345" both match.
  write_bytes(dir / DERIVED_GENERATION_FILE, encode_derived_proof(*derived_file_set(dir, "12:345\n")));
  EXPECT_TRUE(derived_generation_matches(dir, "12:345\n"));
  EXPECT_TRUE(derived_generation_matches(dir, "  12:345"));
  EXPECT_FALSE(derived_generation_matches(dir, "12:346"));
  EXPECT_FALSE(legacy_publication_matches(dir, "12:345"));

  // Positional: the same proofs in another order do not match.
  auto reordered = *derived_file_set(dir, "12:345");
  std::swap(reordered.files[0], reordered.files[1]);
  write_bytes(dir / DERIVED_GENERATION_FILE, encode_derived_proof(reordered));
  EXPECT_FALSE(derived_generation_matches(dir, "12:345"));

  write_bytes(dir / DERIVED_GENERATION_FILE, encode_derived_proof(*derived_file_set(dir, "12:345")));
  write_bytes(dir / "sessions.jsonl", "sessions.jsonl CONTENT");  // same length, other bytes
  EXPECT_FALSE(derived_generation_matches(dir, "12:345"));
  // A derived file that is gone counts as a mismatch, not as an error.
  std::filesystem::remove(dir / "event_stats.json");
  EXPECT_FALSE(derived_generation_matches(dir, "12:345"));
}

TEST(DerivedGenerationChecks, LegacyPublicationWithAndWithoutItsEventStatistics) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  write_derived_files(dir);
  // The legacy set can be proved while this file is absent; the current check does not accept the
  // result.
  std::filesystem::remove(dir / "session_family.meta.json");
  write_bytes(dir / DERIVED_GENERATION_FILE, encode_derived_proof(*derived_file_set_legacy(dir, "7:1")));
  EXPECT_TRUE(legacy_publication_matches(dir, "7:1"));
  EXPECT_TRUE(legacy_publication_matches_except_event_stats(dir, "7:1"));
  EXPECT_FALSE(derived_generation_matches(dir, "7:1"));

  // New event statistics break the full legacy match, while the variant that leaves them out still
  // holds.
  write_bytes(dir / "event_stats.json", "rewritten by the event refresh");
  EXPECT_FALSE(legacy_publication_matches(dir, "7:1"));
  EXPECT_TRUE(legacy_publication_matches_except_event_stats(dir, "7:1"));

  write_bytes(dir / "session_family.meta.json", "{}");
  EXPECT_FALSE(legacy_publication_matches(dir, "7:1"));
}

TEST(IndexMarkers, WritesInOrderAndKeepsTheOldGenerationOnAFailure) {
  AsOwnBuild build;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  write_derived_files(dir);
  std::vector<Message> messages(2);
  messages[0].agent = "kimi";
  messages[0].session = SharedStr("k1");
  // The agent name is compared with its case: k1 from "kimi" enters the list below, k2 from "Kimi"
  // does not.
  messages[1].agent = "Kimi";
  messages[1].session = SharedStr("k2");
  const std::set<std::string> touched{"t1"}, renumbered{"r1"};
  const std::vector<std::string> entered_or_left{"e1", "t1"};
  // The changed list is the union of these sources: e1 and t1, k1 from the messages, r1 and t1
  // again, which gives e1, k1, r1, t1. The two sets are passed by address and must outlive the
  // request.
  MarkerRequest req{dir, "12:345\n", messages, &touched, &renumbered, false, false, entered_or_left};

  auto wrote = publish_index_markers(req);
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  // True says that the signature file was written; with reuse_signature the call succeeds with
  // false.
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_file(dir / CHANGED_SESSIONS_FILE), "e1\nk1\nr1\nt1\n");
  EXPECT_EQ(read_file(dir / INGEST_SIGNATURE_FILE), "12:345\n");
  EXPECT_EQ(read_derived_proof(read_file(dir / DERIVED_GENERATION_FILE))->signature, "12:345");
  EXPECT_TRUE(derived_generation_matches(dir, read_file(dir / INGEST_SIGNATURE_FILE)));

  // Reused signature: the file keeps its time.
  const int64_t sig_time = mtime_ns(dir / INGEST_SIGNATURE_FILE);
  req.reuse_signature = true;
  ASSERT_EQ(publish_index_markers(req), false);
  EXPECT_EQ(mtime_ns(dir / INGEST_SIGNATURE_FILE), sig_time);

  // A missing derived file: the changed sessions are merged, proof and signature stay.
  const std::string old_proof = read_file(dir / DERIVED_GENERATION_FILE);
  std::filesystem::remove(dir / "event_stats.json");
  const std::set<std::string> more{"t2"};
  req.touched = &more;
  req.signature = "13:1\n";
  auto failed = publish_index_markers(req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("derived output is missing: ")) << failed.error().to_string();
  // t2 joins the earlier ids although the run failed, so its change is not lost.
  EXPECT_EQ(read_file(dir / CHANGED_SESSIONS_FILE), "e1\nk1\nr1\nt1\nt2\n");
  EXPECT_EQ(read_file(dir / DERIVED_GENERATION_FILE), old_proof);
  EXPECT_EQ(read_file(dir / INGEST_SIGNATURE_FILE), "12:345\n");

  // Full: "*".
  write_derived_files(dir);
  req.full = true;
  ASSERT_TRUE(publish_index_markers(req));
  EXPECT_EQ(read_file(dir / CHANGED_SESSIONS_FILE), "*\n");
}

TEST(IndexMarkers, RefusesBeforeWritingWhenAnotherBuildOwnsTheStore) {
  AsOwnBuild build;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  write_derived_files(dir);
  write_bytes(dir / ".derived-owner.json",
              ownership::encode_derived_owner_record({1, std::string(ownership::testing::OTHER), {}, {}}));
  MarkerRequest req{dir, "1:2\n", {}, nullptr, nullptr, true, false, {}};
  // The ownership check has to come before the changed sessions are written, as that step is not
  // undone when a later one fails.
  EXPECT_FALSE(publish_index_markers(req));
  EXPECT_FALSE(std::filesystem::exists(dir / CHANGED_SESSIONS_FILE));
  EXPECT_FALSE(std::filesystem::exists(dir / INGEST_SIGNATURE_FILE));
}

}  // namespace
}  // namespace quorl::index_run
