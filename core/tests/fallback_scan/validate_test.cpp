/*
 * Checks a request validator, its query tokenizer and the choice of prefilter anchors, each by
 * running a table of cases through one function. Validator cases start from a fresh sample
 * request, change one or more fields and compare the returned message with the expected one. Token
 * and anchor cases pass literal text straight to their functions, so they need no request.
 */
#include "fallback_scan/validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>

#include "fallback_scan/sample_request.h"

namespace quorl::fallback_scan {
namespace {

// These texts are compared whole with what the validator returns, so a change of wording there has
// to be made here too.
constexpr std::string_view PROTOCOL = "unsupported fallback-scan protocol";
constexpr std::string_view TOKENS = "fallback-scan requires supported ASCII keyword tokens";
constexpr std::string_view LIMIT = "fallback-scan limit is outside its exact frontier";
constexpr std::string_view CANDIDATES = "fallback-scan candidate limit is outside its bounded page";
constexpr std::string_view CONTINUATION = "fallback-scan continuation is invalid";
constexpr std::string_view NOW = "fallback-scan now_ms must be finite";
constexpr std::string_view PINNED = "fallback-scan requires pinned generations";
constexpr std::string_view RANGE = "fallback-scan time range is inverted";
constexpr std::string_view WINDOW = "fallback-scan caller window is invalid";
constexpr std::string_view CONTRACT = "fallback-scan score contract does not match this binary";
// Stands for a request that was accepted: value_or puts it in place of the absent message, so both
// outcomes compare as string views.
constexpr std::string_view PASSES = "";

// Fixes the match kind and both zero fields, so a cursor case varies only the upper bound and the
// session.
EnvelopeCursor cursor(double upper, std::string session) {
  return EnvelopeCursor{MatchKind::phrase, upper, 0, std::move(session), 0};
}

// Joins n one-letter tokens with single spaces and no leading one: words(3) is "x x x". This
// reaches the token count limit without touching any other token rule.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? " x" : "x";
  return s;
}

TEST(FallbackScanValidate, EachRuleRefusesWithItsMessageAndPassesAtItsFrontier) {
  const double inf = std::numeric_limits<double>::infinity();
  // Every ordered comparison with NaN is false, so a check that only looks for values below or
  // above a bound would let it through; the NaN cases guard against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Edit = std::function<void(ScanRequest&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string_view want;
  };
  // Limits are tried on both sides, such as 512 and 513 for limit. Short tokens fail only when
  // alone: "ab" is refused, "ab cd" and "a-b" pass. Vertical tab and no-break space are trimmed at
  // the ends but refused inside. The no-break space literal is in two parts because a hex escape
  // would swallow the b of "bar" as another digit. A half_life_days of 14.0000000000005 passes
  // while 14.000000000002 does not, so the contract comparison forgives only tiny differences.
  for (const Case& c : std::initializer_list<Case>{
           {"valid", [](ScanRequest&) {}, PASSES},
           {"protocol 1", [](ScanRequest& r) { r.protocol = 1; }, PROTOCOL},
           {"protocol 3", [](ScanRequest& r) { r.protocol = 3; }, PROTOCOL},
           {"first failing rule wins", [](ScanRequest& r) { r.protocol = 3; r.limit = 0; r.query = ""; }, PROTOCOL},
           {"non-ASCII inside", [](ScanRequest& r) { r.query = "caf\xc3\xa9s"; }, TOKENS},
           {"full stop", [](ScanRequest& r) { r.query = "foo.bar"; }, TOKENS},
           {"vertical tab inside", [](ScanRequest& r) { r.query = "foo\vbar"; }, TOKENS},
           {"no-break space inside", [](ScanRequest& r) { r.query = "foo\xc2\xa0" "bar"; }, TOKENS},
           {"empty", [](ScanRequest& r) { r.query = ""; }, TOKENS},
           {"only white space", [](ScanRequest& r) { r.query = " \t\xe3\x80\x80\n"; }, TOKENS},
           {"only separators", [](ScanRequest& r) { r.query = "-_ -"; }, TOKENS},
           {"lone short token", [](ScanRequest& r) { r.query = "ab"; }, TOKENS},
           {"lone short padded token", [](ScanRequest& r) { r.query = "  x  "; }, TOKENS},
           {"seventeen tokens", [](ScanRequest& r) { r.query = words(17); }, TOKENS},
           {"sixteen tokens", [](ScanRequest& r) { r.query = words(16); }, PASSES},
           {"two short tokens", [](ScanRequest& r) { r.query = "ab cd"; }, PASSES},
           {"two one-byte tokens", [](ScanRequest& r) { r.query = "a-b"; }, PASSES},
           {"lone three-byte token", [](ScanRequest& r) { r.query = "abc"; }, PASSES},
           {"white space at the ends", [](ScanRequest& r) { r.query = "\xc2\xa0\vfoo\tbar\n\x0b"; }, PASSES},
           {"limit 0", [](ScanRequest& r) { r.limit = 0; }, LIMIT},
           {"limit 513", [](ScanRequest& r) { r.limit = 513; }, LIMIT},
           {"limit 1", [](ScanRequest& r) { r.limit = 1; }, PASSES},
           {"limit 512", [](ScanRequest& r) { r.limit = 512; }, PASSES},
           {"candidate limit 0", [](ScanRequest& r) { r.candidate_limit = 0; }, CANDIDATES},
           {"candidate limit 32769", [](ScanRequest& r) { r.candidate_limit = 32769; }, CANDIDATES},
           {"candidate limit 32768", [](ScanRequest& r) { r.candidate_limit = 32768; }, PASSES},
           {"cursor above 1", [](ScanRequest& r) { r.after = cursor(1.0000001, "s"); }, CONTINUATION},
           {"cursor negative", [](ScanRequest& r) { r.after = cursor(-0.5, "s"); }, CONTINUATION},
           {"cursor NaN", [&](ScanRequest& r) { r.after = cursor(nan, "s"); }, CONTINUATION},
           {"cursor infinite", [&](ScanRequest& r) { r.after = cursor(inf, "s"); }, CONTINUATION},
           {"cursor empty session", [](ScanRequest& r) { r.after = cursor(0.5, ""); }, CONTINUATION},
           {"cursor long session", [](ScanRequest& r) { r.after = cursor(0.5, std::string(4097, 's')); }, CONTINUATION},
           {"cursor bounds", [](ScanRequest& r) { r.after = cursor(1, std::string(4096, 's')); }, PASSES},
           {"cursor minus zero", [](ScanRequest& r) { r.after = cursor(-0.0, "s"); }, PASSES},
           {"now infinite", [&](ScanRequest& r) { r.now_ms = -inf; }, NOW},
           {"now NaN", [&](ScanRequest& r) { r.now_ms = nan; }, NOW},
           {"now largest finite", [](ScanRequest& r) { r.now_ms = std::numeric_limits<double>::max(); }, PASSES},
           {"empty ingest generation", [](ScanRequest& r) { r.expected_ingest_generation.clear(); }, PINNED},
           {"empty event generation", [](ScanRequest& r) { r.expected_event_generation.clear(); }, PINNED},
           {"inverted range", [](ScanRequest& r) { r.since_ms = 10; r.until_ms = 9; }, RANGE},
           {"equal range", [](ScanRequest& r) { r.since_ms = 10; r.until_ms = 10; }, PASSES},
           {"only since", [](ScanRequest& r) { r.since_ms = 10; }, PASSES},
           {"only until", [](ScanRequest& r) { r.until_ms = -10; }, PASSES},
           {"window without session", [](ScanRequest& r) { r.caller_event_window = CallerEventWindow{"", 1, {}}; }, WINDOW},
           {"window with too many marks",
            [](ScanRequest& r) { r.caller_event_window = CallerEventWindow{"s", 1, std::vector<EventTurnMark>(1'000'001)}; },
            WINDOW},
           {"window with a million marks",
            [](ScanRequest& r) { r.caller_event_window = CallerEventWindow{"s", 1, std::vector<EventTurnMark>(1'000'000)}; },
            PASSES},
           {"contract within tolerance", [](ScanRequest& r) { r.score_contract.half_life_days = 14.0000000000005; }, PASSES},
           {"contract beyond tolerance", [](ScanRequest& r) { r.score_contract.half_life_days = 14.000000000002; }, CONTRACT},
           {"contract who_tool", [](ScanRequest& r) { r.score_contract.who_tool = 0.40000000001; }, CONTRACT},
           {"contract last field", [](ScanRequest& r) { r.score_contract.boundary_min = 0.13; }, CONTRACT},
           {"contract NaN", [&](ScanRequest& r) { r.score_contract.meta_min = nan; }, CONTRACT},
       }) {
    // A new request for each case keeps one edit from leaking into the next and hiding which rule
    // refused.
    ScanRequest r = sample_request();
    c.edit(r);
    auto got = validate_scan_request(r);
    EXPECT_EQ(got.value_or(PASSES), c.want) << c.name;
  }
}

// The tokenizer returns plain token lists and leaves judgement to the validator: a lone "x" and an
// empty list are both proper results here, though the validator refuses such queries.
TEST(FallbackScanValidate, TokenizerTrimsAndSplitsAtSeparators) {
  using Tokens = std::vector<std::string_view>;
  struct Case {
    std::string_view query;
    Tokens want;
  };
  // Runs of separators yield no empty tokens. In the third case the line separator U+2028 in front
  // and the next-line character U+0085 at the end are trimmed as white space, and what lies
  // between splits into a, b and c.
  for (const auto& [query, want] : std::initializer_list<Case>{
           {"foo-bar_baz", {"foo", "bar", "baz"}},
           {"  x  ", {"x"}},
           {"\xe2\x80\xa8 a\t\tb\r\n\fc -_ \xc2\x85", {"a", "b", "c"}},
           {"", {}},
           {"---", {}},
       }) {
    EXPECT_EQ(tokenize_scan_query(query), want) << query;
  }
}

TEST(FallbackScanValidate, PrefilterAnchors) {
  struct Case {
    std::vector<std::string_view> tokens;
    std::vector<std::string> want;
  };
  // In these cases a token is lowercased, cut at the letters i, k and s, and gives its longest
  // piece: "Timeout" leaves "t" and "meout", so "meout" is kept. Length comes before byte order,
  // which is why "aaaa" beats "zzz". Pieces of two bytes are too short, so "ssh" and "key" give
  // nothing.
  for (const auto& [tokens, want] : std::initializer_list<Case>{
           {{"network"}, {"networ"}},
           {{"Timeout"}, {"meout"}},
           // The only long piece lies inside the synthetic text.
           {{"failed"}, {}},
           {{"agent"}, {}},
           {{"ssh", "key"}, {}},
           // Equal lengths: the greatest in byte order wins; lowercased first.
           {{"ABCkXYZ"}, {"xyz"}},
           {{"zzzsAAAA"}, {"aaaa"}},
           // Tokens without an anchor are skipped, order kept, duplicates left to the caller.
           {{"Network", "ab", "networks"}, {"networ", "networ"}},
       }) {
    // Only the first token labels a failure, and the empty check keeps tokens[0] from being read
    // when there is none.
    EXPECT_EQ(query_prefilter_anchors(tokens), want) << (tokens.empty() ? "" : tokens[0]);
  }
}

}  // namespace
}  // namespace quorl::fallback_scan
