/*
 * Checks the JSON line that carries a scan's outcome back to the caller. append_scan_reply is
 * compared byte for byte, which fixes the order of members, the escaping and the way numbers are
 * written. The last test closes the loop: the next_after cursor taken from a reply is put into a
 * new request, which must read back to the same cursor and pass validation.
 */
#include "fallback_scan/reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fallback_scan/validate.h"
#include "json/reader.h"

namespace quorl::fallback_scan {
namespace {

std::string reply(const ScanOutcome& o) {
  std::string out;
  append_scan_reply(out, o);
  return out;
}

// The reply names protocol 2, the one served, even though the request asked for 3. Non-ASCII text
// in a generation is written as plain UTF-8 and not escaped.
TEST(FallbackScanReply, RefusedRequestEchoesTheGenerationsAndZeroesEverythingElse) {
  ScanRequest r;
  r.protocol = 3;
  r.expected_ingest_generation = "ig-1";
  r.expected_event_generation = "eg-\xc3\xa9";
  EXPECT_EQ(reply(unsupported_outcome(r, "unsupported fallback-scan protocol")),
            R"({"protocol":2,"state":"unsupported","ingest_generation":"ig-1","event_generation":"eg-)"
            "\xc3\xa9"
            R"(","scanned":{"sessions":0,"events":0,"bytes":0,"candidate_sessions":0,"candidate_events":0,)"
            R"("candidate_bytes":0,"refined_matches":0,"conservative_matches":0},"matches":{"tools":0,)"
            R"("phrase_tools":0,"all_terms_tools":0,"all_terms_additions":0,"matched_sessions":0,)"
            R"("eligible_sessions":0,"matched_owner_bitmap":"","phrase_owner_bitmap":"","owner_order_sha256":""},)"
            R"("candidates":[],"best_omitted":null,"next_after":null,"envelope_complete":false,)"
            R"("detail":"unsupported fallback-scan protocol"})"
            "\n");
}

TEST(FallbackScanReply, OkOutcomeWritesCandidatesCursorsAndNoDetail) {
  // JSON has no NaN or infinity, so such scores have to come out as null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ScanOutcome o;
  o.ingest_generation = "ig";
  o.event_generation = "eg";
  // All values differ, so two swapped members would show up. UINT64_MAX must be written in full,
  // which a detour through double would not manage.
  o.scanned = {1, 2, 3, 4, 5, 6, 7, UINT64_MAX};
  o.matches = {8, 9, 10, 11, 12, 13, "AQ", "Ag", "ab12"};
  // The two scores are given as upper, then lower: the first candidate has a NaN upper score and
  // the lower score 0.1. The whole score 1 is written as 1.0, so it stays a float in the text.
  o.candidates = {
      {"claude", "line\nbreak", 1, 2, -3, MatchKind::all_terms, 4, nan, 0.1, true},
      {"codex", "s\"2", 5, 6, 7, MatchKind::phrase, 8, 1, std::numeric_limits<double>::infinity(), false},
  };
  o.best_omitted = EnvelopeCursor{MatchKind::phrase, 0.30000000000000004, 9, "b", 10};
  o.next_after = EnvelopeCursor{MatchKind::all_terms, nan, -11, "n", 12};
  o.envelope_complete = true;
  const std::string got = reply(o);
  EXPECT_EQ(got,
            R"({"protocol":2,"state":"ok","ingest_generation":"ig","event_generation":"eg",)"
            R"("scanned":{"sessions":1,"events":2,"bytes":3,"candidate_sessions":4,"candidate_events":5,)"
            R"("candidate_bytes":6,"refined_matches":7,"conservative_matches":18446744073709551615},)"
            R"("matches":{"tools":8,"phrase_tools":9,"all_terms_tools":10,"all_terms_additions":11,)"
            R"("matched_sessions":12,"eligible_sessions":13,"matched_owner_bitmap":"AQ","phrase_owner_bitmap":"Ag",)"
            R"("owner_order_sha256":"ab12"},"candidates":[)"
            R"({"agent":"claude","session":"line\nbreak","ordinal":1,"event_ordinal":2,"ts":-3,"matched":"all_terms",)"
            R"("occurrences":4,"upper_score":null,"lower_score":0.1,"refined_score":true},)"
            R"({"agent":"codex","session":"s\"2","ordinal":5,"event_ordinal":6,"ts":7,"matched":"phrase",)"
            R"("occurrences":8,"upper_score":1.0,"lower_score":null,"refined_score":false}],)"
            R"("best_omitted":{"matched":"phrase","upper_score":0.30000000000000004,"ts":9,"session":"b","ordinal":10},)"
            R"("next_after":{"matched":"all_terms","upper_score":null,"ts":-11,"session":"n","ordinal":12},)"
            R"("envelope_complete":true})"
            "\n");
  // One line, whatever the texts hold.
  EXPECT_EQ(got.find('\n'), got.size() - 1);

  // States other than ok carry a detail, which comes after all other members, and the envelope is
  // left incomplete.
  for (ScanState s : {ScanState::generation_moved, ScanState::integrity_error}) {
    ScanOutcome d;
    d.state = s;
    d.detail = "why";
    const std::string line = reply(d);
    EXPECT_NE(line.find(R"("state":")" + std::string(scan_state_text(s)) + "\""), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(R"("envelope_complete":false,"detail":"why"})" "\n")) << line;
  }
}

TEST(FallbackScanReply, WrittenCursorIsAValidContinuation) {
  ScanOutcome o;
  // Each value is one that a careless writer would damage: 0.1 + 0.2 needs 17 digits, the two
  // integers lie beyond what double holds exactly, and the session has a non-ASCII letter and a
  // line break.
  o.next_after = EnvelopeCursor{MatchKind::all_terms, 0.1 + 0.2, INT64_MIN, "sess\xc3\xa9\n", UINT64_MAX};
  std::string line = reply(o);
  json::Parser parser;
  auto doc = parser.parse(line);
  ASSERT_TRUE(doc) << doc.error().to_string();
  // The raw text is passed on as written, so the reader sees what a caller would send back and not
  // a second encoding.
  auto cursor_text = doc->find("next_after")->raw();

  std::string request =
      R"({"protocol":2,"expected_ingest_generation":"ig","expected_event_generation":"eg","query":"network",)"
      R"("boundary_context":"cold_prior","now_ms":1,"limit":20,"after":)" +
      std::string(cursor_text) +
      R"(,"score_contract":{"half_life_days":14,"who_tool":0.4,"source_tool":0.55,"meta_min":0.45,"boundary_min":0.12}})";
  auto r = read_scan_request(request);
  ASSERT_TRUE(r) << r.error().to_string();
  // Equality is exact on purpose: a cursor changed in its last digit could repeat or skip
  // candidates on the next page.
  EXPECT_EQ(r->after, o.next_after);
  EXPECT_EQ(validate_scan_request(*r), std::nullopt);
}

}  // namespace
}  // namespace quorl::fallback_scan
