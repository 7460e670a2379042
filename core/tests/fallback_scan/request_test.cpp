/*
 * Checks how the text of a scan request becomes a ScanRequest. Records may be written as objects,
 * with members in any order, or as arrays in a fixed order, and both must give the same result.
 * request_object and with_member build a valid request and change one part of it, so that a case
 * differs from a good request only in what it tests. Reading covers syntax, types and required
 * members; whether the values are acceptable, such as the protocol number, is left to validation.
 */
#include "fallback_scan/request.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "fallback_scan/sample_request.h"

namespace quorl::fallback_scan {
namespace {

// The member order is also the order of the array form, [14,0.4,0.55,0.45,0.12].
constexpr std::string_view CONTRACT = R"({"half_life_days":14,"who_tool":0.4,"source_tool":0.55,"meta_min":0.45,"boundary_min":0.12})";

// The seven leading required members, then `rest`, then the contract.
std::string request_object(std::string_view rest) {
  // The text before rest ends with a comma and the contract follows directly, so rest must be
  // empty or a list of members that ends with a comma itself.
  std::string s =
      R"({"protocol":2,"expected_ingest_generation":"ig","expected_event_generation":"eg","query":"network timeout",)"
      R"("boundary_context":"cold_prior","now_ms":1700000000000.5,"limit":20,)";
  s += rest;
  s += R"("score_contract":)";
  s += CONTRACT;
  s += "}";
  return s;
}

// Gives "(read)" for a request that was accepted, so it can be called without knowing the outcome.
std::string error_of(std::string_view text) {
  auto r = read_scan_request(text);
  return r ? std::string("(read)") : r.error().to_string();
}

// Members are compared one by one so that a failure names the one that differs. A member added to
// ScanRequest needs a line here, or the tests will not notice when it is read wrongly.
void expect_same(const ScanRequest& got, const ScanRequest& want, std::string_view text) {
  EXPECT_EQ(got.protocol, want.protocol) << text;
  EXPECT_EQ(got.expected_ingest_generation, want.expected_ingest_generation) << text;
  EXPECT_EQ(got.expected_event_generation, want.expected_event_generation) << text;
  EXPECT_EQ(got.query, want.query) << text;
  EXPECT_EQ(got.boundary_context, want.boundary_context) << text;
  EXPECT_EQ(got.now_ms, want.now_ms) << text;
  EXPECT_EQ(got.limit, want.limit) << text;
  EXPECT_EQ(got.candidate_limit, want.candidate_limit) << text;
  EXPECT_EQ(got.after, want.after) << text;
  EXPECT_EQ(got.eligible_sessions, want.eligible_sessions) << text;
  EXPECT_EQ(got.eligibility, want.eligibility) << text;
  EXPECT_EQ(got.owner_filter, want.owner_filter) << text;
  EXPECT_EQ(got.caller_event_window, want.caller_event_window) << text;
  EXPECT_EQ(got.since_ms, want.since_ms) << text;
  EXPECT_EQ(got.until_ms, want.until_ms) << text;
  EXPECT_EQ(got.score_contract, want.score_contract) << text;
}

// The empty rest must give the same request as sample_request, so the two have to be changed
// together. Null stands for an absent member only for after, caller_event_window, since_ms and
// until_ms; other members refuse it, as the malformed cases show.
TEST(FallbackScanRequest, MissingAndNullOptionalMembersTakeTheirDefaults) {
  const ScanRequest want = sample_request();
  // Pins the default itself, since the comparisons below would also pass if sample_request and the
  // reader shared another value.
  ASSERT_EQ(want.candidate_limit, 4096u);
  for (std::string text : {
           request_object(""),
           " \t\r\n" + request_object("") + "\n ",
           request_object(R"("after":null,"caller_event_window":null,"since_ms":null,"until_ms":null,)"),
           // Unknown members are skipped with their whole value.
           request_object(R"("extra":{"a":[1,{"b":null}],"c":"d"},"more":[[],{}],)"),
       }) {
    auto r = read_scan_request(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    expect_same(*r, want, text);
  }
}

// Every optional member gets a value other than its default, so a member that was dropped or read
// into the wrong place cannot go unnoticed.
TEST(FallbackScanRequest, ObjectAndArrayFormsOfEveryRecordAgree) {
  ScanRequest want = sample_request();
  want.candidate_limit = 7;
  want.after = EnvelopeCursor{MatchKind::all_terms, 0.25, -5, "s-1", 9};
  // The first session has no project in either text, so its empty string comes from the default.
  want.eligible_sessions = {{"claude", "s1", ""}, {"codex", "s2", "proj"}};
  want.eligibility = ScanEligibility::published_sessions;
  want.owner_filter = {"cl", "pr", "ch", {"x", "y"}};
  want.caller_event_window = CallerEventWindow{"me", -3, {{10, 1}, {-20, 2}}};
  want.since_ms = -100;
  want.until_ms = 100;

  // The members are out of order here, also inside the nested records, because names and not
  // positions decide. An enum may be a plain string or an object with its name and null, as in
  // {"published_sessions":null}.
  const std::string object_form = request_object(
      R"("until_ms":100,"since_ms":-100,"candidate_limit":7,)"
      R"("after":{"ordinal":9,"session":"s-1","ts":-5,"upper_score":0.25,"matched":"all_terms"},)"
      R"("eligible_sessions":[{"agent":"claude","session":"s1"},{"session":"s2","agent":"codex","project":"proj"}],)"
      R"("eligibility":{"published_sessions":null},)"
      R"("owner_filter":{"excluded_sessions":["x","y"],"chat_prefix":"ch","agent_contains":"cl","project_contains":"pr"},)"
      R"("caller_event_window":{"session":"me","boundary":-3,"marks":[{"ts":10,"turn":1},{"turn":2,"ts":-20}]},)");
  // Shorter array forms leave out trailing defaulted fields.
  const std::string array_form =
      R"([2,"ig","eg","network timeout",{"cold_prior":null},1700000000000.5,20,7,)"
      R"({"matched":{"all_terms":null},"upper_score":0.25,"ts":-5,"session":"s-1","ordinal":9},)"
      R"([["claude","s1"],["codex","s2","proj"]],"published_sessions",["cl","pr","ch",["x","y"]],)"
      R"(["me",-3,[[10,1],[-20,2]]],-100,100,[14,0.4,0.55,0.45,0.12]])";
  for (const std::string& text : {object_form, array_form}) {
    auto r = read_scan_request(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    expect_same(*r, want, text);
  }

  // Partial nested arrays: a defaulted tail may be dropped.
  auto r = read_scan_request(request_object(R"("owner_filter":["cl"],"caller_event_window":["me",1],)"));
  ASSERT_TRUE(r) << r.error().to_string();
  // With one element out of four, the other two texts are empty and the list of excluded sessions
  // has no entries.
  EXPECT_EQ(r->owner_filter, (PublishedOwnerFilter{"cl", "", "", {}}));
  EXPECT_EQ(r->caller_event_window, (CallerEventWindow{"me", 1, {}}));
}

// Integers must keep all 64 bits. Both limits would be rounded if they were read through double:
// UINT64_MAX, for one, would become 2^64, which no longer fits.
TEST(FallbackScanRequest, IntegerFieldsAreStrictAndFloatFieldsTakeIntegers) {
  auto r = read_scan_request(request_object(R"("since_ms":-9223372036854775808,"candidate_limit":18446744073709551615,)"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->since_ms, INT64_MIN);
  EXPECT_EQ(r->candidate_limit, UINT64_MAX);

  std::string text = request_object("");
  // The 15 is the length of the searched number, so the whole value is replaced, including its
  // ".5".
  text.replace(text.find("1700000000000.5"), 15, "1700000000000");
  r = read_scan_request(text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->now_ms, 1700000000000.0);

  // A protocol that parses but is not served is for validation to refuse.
  text = request_object("");
  text.replace(text.find(R"("protocol":2)"), 12, R"("protocol":3)");
  r = read_scan_request(text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->protocol, 3u);
}

// Replaces the value of a member in a valid request, or adds the member when it is not there. For
// "limit" and "10.0" the text between the colon and the next comma, 20, is exchanged.
std::string with_member(std::string_view member, std::string_view value) {
  std::string text = request_object("");
  std::string key = "\"" + std::string(member) + "\":";
  size_t at = text.find(key);
  if (at == std::string::npos) return request_object(key + std::string(value) + ",");
  // A value ends at the next comma or closing brace. This is enough because the base request has
  // no array and no string with such a character.
  size_t end = text.find_first_of(",}", at + key.size());
  // An object holds commas of its own, so its end is the first closing brace, which is included.
  // This suits the contract, which has no object inside it.
  if (text[at + key.size()] == '{') end = text.find('}', at) + 1;
  text.replace(at + key.size(), end - at - key.size(), value);
  return text;
}

TEST(FallbackScanRequest, RefusesMalformedRequestsWithTheReadersMessage) {
  // All elements but the last, the contract. Unlike the trailing fields of smaller records it has
  // no default, so it cannot be left out.
  const std::string fifteen = R"([2,"ig","eg","q","cold_prior",1,20,4096,null,[],"explicit",{},null,null,null])";
  const std::string sixteen = fifteen.substr(0, fifteen.size() - 1) + "," + std::string(CONTRACT) + "]";
  // The full array must be accepted first; only then do the refusals with 15 and 17 elements show
  // that the length is at fault and not some element.
  ASSERT_TRUE(read_scan_request(sixteen)) << error_of(sixteen);

  struct Case {
    std::string name;
    std::string text;
    std::string want;  // a part of the message
  };
  // Some rows need a second look. When query and limit are both missing, the message names query,
  // which comes first in the record. In the row on case-sensitive names, the ten characters of
  // "protocol" with its quotes are replaced by "PROTOCOL", which is then skipped as unknown, so
  // the required member is missing. The deeply nested value sits in an unknown member, so the
  // depth limit must hold even for a value that is only skipped.
  for (const Case& c : std::initializer_list<Case>{
           {"empty", "", "EOF"},
           {"white space only", " \n\t ", "EOF"},
           {"scalar document", "2", "expected struct ScanRequest"},
           {"second document", request_object("") + " {}", "trailing characters"},
           {"negative protocol", with_member("protocol", "-1"), "expected u32"},
           {"protocol beyond u32", with_member("protocol", "4294967296"), "expected u32"},
           {"fractional limit", with_member("limit", "10.0"), "expected u64"},
           {"negative limit", with_member("limit", "-1"), "expected u64"},
           {"exponent limit", with_member("limit", "1e2"), "expected u64"},
           {"fractional ts", request_object(R"("after":{"matched":"phrase","upper_score":1,"ts":1.5,"session":"s","ordinal":1},)"),
            "expected i64"},
           {"overflowing float", with_member("now_ms", "1e999"), "number out of range"},
           {"string now", with_member("now_ms", "\"1\""), "invalid type"},
           {"null owner filter", with_member("owner_filter", "null"), "invalid type: null"},
           {"null eligibility", with_member("eligibility", "null"), "invalid type: null"},
           {"null candidate limit", with_member("candidate_limit", "null"), "invalid type: null"},
           {"null eligible sessions", with_member("eligible_sessions", "null"), "invalid type: null"},
           {"null project", with_member("eligible_sessions", R"([{"agent":"a","session":"s","project":null}])"),
            "invalid type: null"},
           {"null marks", with_member("caller_event_window", R"({"session":"s","boundary":1,"marks":null})"),
            "invalid type: null"},
           {"unknown boundary context", with_member("boundary_context", "\"warm\""), "unknown variant"},
           {"enum object with a value", with_member("boundary_context", R"({"cold_prior":1})"), "invalid type"},
           {"unknown match kind",
            request_object(R"("after":{"matched":"Phrase","upper_score":1,"ts":1,"session":"s","ordinal":1},)"),
            "unknown variant"},
           {"duplicate member", request_object(R"("limit":3,)"), "duplicate field `limit`"},
           {"duplicate nested member", with_member("owner_filter", R"({"chat_prefix":"a","chat_prefix":"b"})"),
            "duplicate field `chat_prefix`"},
           {"missing query and limit",
            R"({"protocol":2,"expected_ingest_generation":"ig","expected_event_generation":"eg","boundary_context":"cold_prior","now_ms":1,"score_contract":)" +
                std::string(CONTRACT) + "}",
            "missing field `query`"},
           {"case-sensitive names", with_member("Query", "\"abc\"").replace(1, 10, R"("PROTOCOL")"), "missing field `protocol`"},
           {"missing cursor member", request_object(R"("after":{"matched":"phrase","upper_score":1,"ts":1,"session":"s"},)"),
            "missing field `ordinal`"},
           {"missing contract member", with_member("score_contract", R"({"half_life_days":14,"who_tool":0.4})"),
            "missing field `source_tool`"},
           {"owner without session", with_member("eligible_sessions", R"([["a"]])"), "invalid length 1"},
           {"fifteen elements", fifteen, "invalid length 15"},
           {"seven leading elements", R"([2,"ig","eg","q","cold_prior",1,20])", "with 16 elements"},
           {"seventeen elements", sixteen.substr(0, sixteen.size() - 1) + ",null]", "invalid length 17"},
           {"invalid UTF-8", with_member("query", "\"a\xff\""), "UTF-8"},
           {"too deep", request_object("\"extra\":" + std::string(200, '[') + std::string(200, ']') + ","),
            "recursion limit exceeded"},
       }) {
    auto r = read_scan_request(c.text);
    // Ends the test on an accepted request, since the next line reads the error, which exists only
    // after a refusal.
    ASSERT_FALSE(r) << c.name;
    // Only a part of the message is compared, so the rest of its wording is left open.
    EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace quorl::fallback_scan
