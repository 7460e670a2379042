/*
 * Runs whole fallback scans against a temporary data directory and checks the outcome they return:
 * state, detail, counts, owner bitmaps, candidates and paging cursors. The fixture writes a
 * transcript signature, publish builds an event store, and request pins the generations that the
 * scan must find unchanged. Tests then alter a file, a proof or the index lock between building
 * the request and scanning, to see which state results. The last test skips the store and drives a
 * scan context by hand up to finish_scan_envelope.
 */
#include "fallback_scan/scan_driver.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "cache/event_layout.h"
#include "cache/event_store_fixtures.h"
#include "digest.h"
#include "fallback_scan/sample_request.h"
#include "ownership/index_lock.h"

namespace quorl::fallback_scan {
namespace {

namespace fs = std::filesystem;
using testing::tool_event;

// The exact bytes written as .ingest.sig. The request pins their SHA-256, newline included.
constexpr std::string_view SIG = "4:0123abcd\n";

// Gives each test its own directories with a transcript signature in place. Call publish before
// request, because request copies the event generation that is on disk at that moment; a later
// publication makes the request stale.
class ScanDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(dirs_.data / ".ingest.sig", SIG); }

  void publish(const std::vector<Event>& events) {
    // Many events share an agent, so the set reduces them to one name each.
    std::set<std::string> agents;
    for (const Event& e : events) agents.emplace(e.agent);
    ASSERT_TRUE(testing::publish(dirs_.events, {events, testing::names_of(events), {agents.begin(), agents.end()}}));
  }

  ScanRequest request(std::string query, std::vector<SessionOwner> owners) {
    ScanRequest r = sample_request();
    r.query = std::move(query);
    r.now_ms = 1e12;
    r.expected_ingest_generation = sha256_hex(SIG);
    std::error_code ec;
    // Without a published generation file the request pins "none" instead of trying to read the
    // file.
    r.expected_event_generation = fs::exists(event_generation_path(dirs_.events), ec)
                                      ? testing::read_file(event_generation_path(dirs_.events))
                                      : "none";
    r.eligible_sessions = std::move(owners);
    return r;
  }

  testing::EventDirs dirs_;
};

// The owner digest computed apart from the code under test.
std::string owner_digest(const std::vector<SessionOwner>& owners) {
  std::string bytes;
  auto field = [&](const std::string& s) {
    // Each field is preceded by its length as eight bytes, lowest first, so a length of 300
    // (0x12C) starts 2C 01. The prefix keeps neighbouring fields apart: "ab","c" and "a","bc" give
    // different digests.
    for (int k = 0; k < 8; ++k) bytes.push_back(char(uint64_t(s.size()) >> (8 * k)));
    bytes += s;
  };
  for (const SessionOwner& o : owners) {
    field(o.agent);
    field(o.session);
    field(o.project);
  }
  return sha256_hex(bytes);
}

// With no eligible session there are no rows to look for, but the empty answer still stands for
// the pinned generations. A change must therefore be reported as a move and not as a successful
// scan with no matches.
TEST_F(ScanDriverTest, EmptyScanProvesThePublishedGenerationsWithoutTheStore) {
  publish({tool_event("claude", "s1", 1, "Bash")});
  ScanRequest r = request("network", {});
  ScanOutcome ok = scan_fallback_events(dirs_.data, r);
  EXPECT_EQ(ok.state, ScanState::ok) << ok.detail.value_or("");
  EXPECT_EQ(ok.matches.eligible_sessions, 0u);
  EXPECT_EQ(ok.matches.matched_owner_bitmap, "");
  // No owners means no bytes to hash.
  EXPECT_EQ(ok.matches.owner_order_sha256, sha256_hex(""));
  EXPECT_TRUE(ok.envelope_complete);
  EXPECT_FALSE(ok.detail);

  const std::string generation = r.expected_event_generation;
  // One added newline is enough to count as another generation, so the file's text is compared
  // without trimming.
  testing::write_file(event_generation_path(dirs_.events), generation + "\n");
  ScanOutcome moved = scan_fallback_events(dirs_.data, r);
  EXPECT_EQ(moved.state, ScanState::generation_moved);
  EXPECT_EQ(moved.detail, "published generations moved during the empty event scan");

  // A generation that has vanished is reported in the same way as one that changed.
  fs::remove_all(dirs_.events);
  EXPECT_EQ(scan_fallback_events(dirs_.data, r).detail, "published generations moved during the empty event scan");
}

TEST_F(ScanDriverTest, TranscriptGenerationIsPinnedAndBounded) {
  publish({tool_event("claude", "s1", 1, "network")});
  ScanRequest r = request("network", {{"claude", "s1", ""}});
  r.expected_ingest_generation = sha256_hex("3:older\n");
  ScanOutcome older = scan_fallback_events(dirs_.data, r);
  EXPECT_EQ(older.state, ScanState::generation_moved);
  EXPECT_EQ(older.detail, "transcript generation moved before the event scan");
  // The outcome carries the generation the request asked for, not the one found on disk.
  EXPECT_EQ(older.ingest_generation, r.expected_ingest_generation);

  // 4097 bytes is one over the limit, and the 4096 below is the largest size still accepted.
  testing::write_file(dirs_.data / ".ingest.sig", std::string(4097, 'x'));
  ScanOutcome big = scan_fallback_events(dirs_.data, r);
  EXPECT_EQ(big.state, ScanState::integrity_error);
  EXPECT_EQ(big.detail, "transcript generation cannot be read: source exceeds 4096 bytes");

  testing::write_file(dirs_.data / ".ingest.sig", std::string(4096, 'x'));
  // Read directly, because the request still pins the older digest and a scan would report a move.
  EXPECT_EQ(read_transcript_generation(dirs_.data), sha256_hex(std::string(4096, 'x')));
  fs::remove(dirs_.data / ".ingest.sig");
  EXPECT_EQ(scan_fallback_events(dirs_.data, r).detail, "transcript generation is missing");

  // The signature is still missing here and the limit is now 0, yet the protocol is what gets
  // reported, so it is checked before the transcript is read.
  r.protocol = 3;
  r.limit = 0;
  ScanOutcome refused = scan_fallback_events(dirs_.data, r);
  EXPECT_EQ(refused.state, ScanState::unsupported);
  EXPECT_EQ(refused.detail, "unsupported fallback-scan protocol");
}

TEST_F(ScanDriverTest, ScanFillsTheEnvelopeAndPagesThroughEveryCandidateOnce) {
  std::vector<Event> events;
  // Each round adds one claude event holding the query as a phrase and one codex event holding
  // both words apart, which counts only as all_terms. Six rounds give the 6 phrase matches and 6
  // additions expected below.
  for (int i = 0; i < 6; ++i) {
    events.push_back(tool_event("claude", "s1", 1000 + i, "Bash", i % 2 == 0, "curl network timeout", "ok"));
    events.push_back(tool_event("codex", "c1", 1000 + i, "shell", std::nullopt, "timeout then network"));
  }
  // An eligible session without a match: it counts as scanned but adds no candidate and no bitmap
  // bit.
  events.push_back(tool_event("claude", "s2", 5, "Read", true, "nothing here"));
  events.push_back(tool_event("kimi", "k1", 5, "network timeout"));
  publish(events);
  // Listed out of order; kimi is not eligible.
  const std::vector<SessionOwner> owners = {{"codex", "c1", "p"}, {"claude", "s2", ""}, {"claude", "s1", "q"}};
  ScanRequest r = request("network timeout", owners);
  // Large enough to leave nothing out, so this single page is the reference for the paged run.
  r.candidate_limit = 32768;
  ScanOutcome all = scan_fallback_events(dirs_.data, r);
  ASSERT_EQ(all.state, ScanState::ok) << all.detail.value_or("");
  EXPECT_EQ(all.scanned.sessions, 3u);
  // 6 claude, 6 codex and the one event in s2; the kimi event is not counted.
  EXPECT_EQ(all.scanned.events, 13u);
  EXPECT_EQ(all.matches.tools, 12u);
  EXPECT_EQ(all.matches.phrase_tools, 6u);
  EXPECT_EQ(all.matches.all_terms_additions, 6u);
  EXPECT_EQ(all.matches.matched_sessions, 2u);
  EXPECT_EQ(all.matches.eligible_sessions, 3u);
  // Owner order: (claude, s1), (claude, s2), (codex, c1).
  EXPECT_EQ(all.matches.matched_owner_bitmap, "05");
  EXPECT_EQ(all.matches.phrase_owner_bitmap, "01");
  EXPECT_EQ(all.matches.owner_order_sha256,
            owner_digest({{"claude", "s1", "q"}, {"claude", "s2", ""}, {"codex", "c1", "p"}}));
  // Only the sum is fixed, so the split between refined and conservative matches may change
  // without failing this test.
  EXPECT_EQ(all.scanned.refined_matches + all.scanned.conservative_matches, 12u);
  ASSERT_EQ(all.candidates.size(), 12u);
  EXPECT_TRUE(all.envelope_complete);
  EXPECT_FALSE(all.next_after);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(all.candidates[i].matched, MatchKind::phrase);
  for (size_t i = 1; i < 6; ++i) EXPECT_GE(all.candidates[i - 1].ts, all.candidates[i].ts);

  // One candidate per page, following next_after, gives the same list.
  r.candidate_limit = 1;
  std::vector<ScanCandidate> paged;
  // Twelve candidates need twelve pages. The cap of 20 ends the loop if a cursor fails to advance,
  // and the size check below then fails.
  for (int page = 0; page < 20; ++page) {
    ScanOutcome o = scan_fallback_events(dirs_.data, r);
    ASSERT_EQ(o.state, ScanState::ok);
    ASSERT_LE(o.candidates.size(), 1u);
    paged.insert(paged.end(), o.candidates.begin(), o.candidates.end());
    if (o.envelope_complete) {
      EXPECT_FALSE(o.next_after);
      break;
    }
    ASSERT_TRUE(o.next_after && o.best_omitted);
    // The cursor is exclusive, so the next page starts strictly after the last candidate of this
    // one.
    r.after = o.next_after;
  }
  ASSERT_EQ(paged.size(), all.candidates.size());
  for (size_t i = 0; i < paged.size(); ++i) {
    // Scores are compared too: a candidate's upper_score must not depend on the page it is found
    // on.
    EXPECT_EQ(std::tie(paged[i].session, paged[i].ordinal, paged[i].upper_score),
              std::tie(all.candidates[i].session, all.candidates[i].ordinal, all.candidates[i].upper_score));
  }
}

TEST_F(ScanDriverTest, RefusalsAndIntegrityFailuresKeepTheirEnvelopes) {
  publish({tool_event("claude", "s1", 1, "network"), tool_event("codex", "c1", 1, "network")});
  // The two owners have different agents but the same session, and that alone makes them
  // duplicates.
  ScanOutcome dup = scan_fallback_events(dirs_.data, request("network", {{"codex", "s1", ""}, {"claude", "s1", ""}}));
  EXPECT_EQ(dup.state, ScanState::unsupported);
  EXPECT_EQ(dup.detail, "eligible sessions contain duplicate owners");

  ScanOutcome unsafe = scan_fallback_events(dirs_.data, request("network", {{"bad agent", "s1", ""}}));
  EXPECT_EQ(unsafe.state, ScanState::unsupported);
  EXPECT_EQ(unsafe.detail, "event scan requires one or more safe agent names");

  ScanRequest r = request("network", {{"claude", "s1", ""}, {"codex", "c1", ""}});
  // Well formed, but not the generation that was published.
  r.expected_event_generation = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(scan_fallback_events(dirs_.data, r).detail, "event generation moved before the scan");
}

// A publication rewrites the sessions before their proof and withdraws the
// store's proofs while it writes: what reads as a refusal is a move while an
// index run holds the data directory.
TEST_F(ScanDriverTest, RefusalsSeenWhileAnIndexRunPublishesAreMoves) {
  publish({tool_event("claude", "s1", 1, "network")});
  ScanRequest census = request("network", {});
  census.eligibility = ScanEligibility::published_sessions;
  ScanRequest unproven = request("network", {{"claude", "s1", ""}});
  fs::remove(event_proof_path(dirs_.events, "claude"));
  const fs::path lock_path = dirs_.data / INDEX_LOCK_FILE;
  // Each request fails on a different proof, and both must be reclassified in the same way while
  // the detail text stays unchanged.
  for (const auto& [r, detail] : {std::pair{census, "derived generation proof is missing"},
                                  std::pair{unproven, "event scan requires current trusted proofs"}}) {
    SCOPED_TRACE(detail);
    ScanOutcome refused = scan_fallback_events(dirs_.data, r);
    EXPECT_EQ(refused.state, ScanState::unsupported);
    EXPECT_EQ(refused.detail, detail);

    // A zero timeout means the test does not wait. The label marks the holder as an index run.
    auto lock = acquire_index_lock(lock_path, INDEX_LOCK_LABEL, LockTimeout::from_millis(0));
    ASSERT_TRUE(lock) << lock.error().to_string();
    ScanOutcome moved = scan_fallback_events(dirs_.data, r);
    EXPECT_EQ(moved.state, ScanState::generation_moved);
    EXPECT_EQ(moved.detail, detail);
    // Released so that the next acquisition, which does not wait either, can succeed.
    ASSERT_TRUE(release_index_lock(*lock));

    // Another holder (the front end's search updates) publishes neither.
    auto other = acquire_index_lock(lock_path, "corpusdb", LockTimeout::from_millis(0));
    ASSERT_TRUE(other) << other.error().to_string();
    // The same lock file is held, but under another label, so the label decides and not the lock
    // alone.
    EXPECT_EQ(scan_fallback_events(dirs_.data, r).state, ScanState::unsupported);
    ASSERT_TRUE(release_index_lock(*other));
  }
}

TEST(ScanDriverEnvelope, BitmapsCountsAndCursorsOfAFinishedContext) {
  ScanRequest r = sample_request();
  std::vector<SessionOwner> owners;
  // Ten owners need a second bitmap byte, and s0 to s9 are already in owner order.
  for (int i = 0; i < 10; ++i) owners.push_back({"a", "s" + std::to_string(i), ""});
  auto ctx = build_scan_context(r, owners, std::nullopt);
  ASSERT_TRUE(ctx);
  set_owner_bit(ctx->matched_owner_bitmap, 0);
  set_owner_bit(ctx->matched_owner_bitmap, 9);
  set_owner_bit(ctx->phrase_owner_bitmap, 9);
  for (uint64_t i = 0; i < 3; ++i) {
    ctx->request.candidate_limit = 1;
    // Only ts and ordinal differ, so the newest wins: 11 displaces 10, then 12 displaces 11, and
    // best_omitted rises from 10 to 11.
    offer_scan_candidate(*ctx, ScanCandidate{"a", "s0", i, 0, int64_t(10 + i), MatchKind::phrase, 1, 0.5, 0.5, true});
  }
  ScanOutcome o = finish_scan_envelope(*ctx, "ig", "eg");
  EXPECT_EQ(o.state, ScanState::ok);
  // Owner 9 is bit 1 of the second byte (9 = 8 + 1), hence 02 after the first byte's 01.
  EXPECT_EQ(o.matches.matched_owner_bitmap, "0102");
  EXPECT_EQ(o.matches.phrase_owner_bitmap, "0002");
  EXPECT_EQ(o.matches.matched_sessions, 2u);
  EXPECT_EQ(o.matches.eligible_sessions, 10u);
  ASSERT_EQ(o.candidates.size(), 1u);
  EXPECT_EQ(o.candidates[0].ts, 12);
  ASSERT_TRUE(o.best_omitted && o.next_after);
  EXPECT_EQ(o.best_omitted->ts, 11);
  // next_after names the last candidate returned, not the omitted one. Resuming strictly after 12
  // yields 11, whereas a cursor at 11 would skip it.
  EXPECT_EQ(o.next_after->ts, 12);
  EXPECT_FALSE(o.envelope_complete);

  auto single = build_scan_context(r, {{"a", "s", ""}}, std::nullopt);
  ASSERT_TRUE(single);
  // The explicit sizes keep the zero bytes, which would otherwise end the literal early. The empty
  // project still contributes its eight length bytes.
  std::string bytes = std::string("\x01\0\0\0\0\0\0\0", 8) + "a" + std::string("\x01\0\0\0\0\0\0\0", 8) + "s" +
                      std::string(8, '\0');
  EXPECT_EQ(finish_scan_envelope(*single, "ig", "eg").matches.owner_order_sha256, sha256_hex(bytes));

  record_integrity_failure(*single, "event row filename does not match its owner identity");
  // Both problems are now set, and the integrity failure must take precedence. Clearing it further
  // down lets the surrogate refusal show.
  single->legacy_surrogates = true;
  ScanOutcome bad = finish_scan_envelope(*single, "ig", "eg");
  EXPECT_EQ(bad.state, ScanState::integrity_error);
  EXPECT_EQ(bad.detail, "event row filename does not match its owner identity");
  // A failed outcome still fills in the owner counts.
  EXPECT_EQ(bad.matches.eligible_sessions, 1u);
  single->integrity_failure.reset();
  ScanOutcome legacy = finish_scan_envelope(*single, "ig", "eg");
  EXPECT_EQ(legacy.state, ScanState::unsupported);
  EXPECT_EQ(legacy.detail, "the event store contains legacy surrogate escapes");
}

}  // namespace
}  // namespace quorl::fallback_scan
