// The `__fallback-event-scan` command through the built binary: what parses
// is answered with one reply line and exit status 0, what does not parse
// gets no reply and exit status 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine_run.h"
#include "support/temp_tree.h"

namespace quorl {
namespace {

using testing::EngineOptions;
using testing::EngineRun;
using testing::run_engine;
using testing::TempDir;

using Members = std::vector<std::pair<std::string, std::string>>;

// Sends requests on standard input to the scan command and checks the reply, the exit status and
// standard error. `request` starts from these valid members and applies the changes of a case, so
// that a refusal can be traced to what was changed. The fixture's data directory holds no
// published store, so what is tested is the reading and checking of requests, not the search. The
// cases fall into three groups: refused with a reply, not parsed at all, and around the size
// limit.
const Members BASE = {
    {"protocol", "2"},
    {"expected_ingest_generation", "\"ig\""},
    {"expected_event_generation", "\"eg\""},
    {"query", "\"network timeout\""},
    {"boundary_context", "\"cold_prior\""},
    {"now_ms", "1700000000000"},
    {"limit", "20"},
    {"score_contract",
     R"({"half_life_days":14,"who_tool":0.4,"source_tool":0.55,"meta_min":0.45,"boundary_min":0.12})"},
};

// The base request with members replaced or added (raw JSON values).
std::string request(const Members& changes = {}) {
  // Works on a copy, so changes do not carry over from one case to the next.
  Members members = BASE;
  for (const auto& [name, value] : changes) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (it != members.end()) {
      // Replaces in place, because appending would send the same member twice.
      it->second = value;
    } else {
      members.emplace_back(name, value);
    }
  }
  std::string out = "{";
  // A size above 1 means a member already follows the opening brace, so a comma is due. Values go
  // in raw: strings must bring their own quotes, and invalid JSON can be sent on purpose.
  for (const auto& [name, value] : members) out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + value;
  return out + "}";
}

class FallbackScanProcess : public ::testing::Test {
 protected:
  EngineRun scan(std::string input) {
    EngineOptions o;
    o.env.emplace("QUORL_DATA_DIR", data_.path().string());
    return run_engine({"__fallback-event-scan"}, o, {.stdin_bytes = std::move(input), .cwd = std::nullopt});
  }
  TempDir data_;
};

TEST_F(FallbackScanProcess, RefusedRequestsGetAnUnsupportedReply) {
  // Both members are wrong, yet the reply names the protocol, so that check comes before the one
  // on the limit.
  EngineRun r = scan(request({{"protocol", "3"}, {"limit", "0"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Pins the whole line, including the order of its members. A refusal keeps the full shape with
  // zero counts, echoes the pinned generations and states protocol 2, not the 3 that was asked
  // for.
  EXPECT_EQ(r.out,
            "{\"protocol\":2,\"state\":\"unsupported\",\"ingest_generation\":\"ig\",\"event_generation\":\"eg\","
            "\"scanned\":{\"sessions\":0,\"events\":0,\"bytes\":0,\"candidate_sessions\":0,\"candidate_events\":0,"
            "\"candidate_bytes\":0,\"refined_matches\":0,\"conservative_matches\":0},"
            "\"matches\":{\"tools\":0,\"phrase_tools\":0,\"all_terms_tools\":0,\"all_terms_additions\":0,"
            "\"matched_sessions\":0,\"eligible_sessions\":0,\"matched_owner_bitmap\":\"\",\"phrase_owner_bitmap\":\"\","
            "\"owner_order_sha256\":\"\"},\"candidates\":[],\"best_omitted\":null,\"next_after\":null,"
            "\"envelope_complete\":false,\"detail\":\"unsupported fallback-scan protocol\"}\n");

  const std::string TOKENS = "fallback-scan requires supported ASCII keyword tokens";
  struct Case {
    Members changes;
    std::string detail;
  };
  // Some cases sit just past an edge: a limit of 513, a range from 10 to 9, and a weight that is
  // off by 1e-11, which shows how closely the contract is compared.
  for (const Case& c : std::initializer_list<Case>{
           {{{"protocol", "1"}}, "unsupported fallback-scan protocol"},
           {{{"query", "\"foo.bar\""}}, TOKENS},
           {{{"query", "\" \\t \""}}, TOKENS},
           {{{"query", "\"ab\""}}, TOKENS},
           {{{"limit", "513"}}, "fallback-scan limit is outside its exact frontier"},
           {{{"candidate_limit", "0"}}, "fallback-scan candidate limit is outside its bounded page"},
           {{{"after", R"({"matched":"phrase","upper_score":1.5,"ts":0,"session":"s","ordinal":0})"}},
            "fallback-scan continuation is invalid"},
           {{{"expected_event_generation", "\"\""}}, "fallback-scan requires pinned generations"},
           {{{"since_ms", "10"}, {"until_ms", "9"}}, "fallback-scan time range is inverted"},
           {{{"caller_event_window", R"({"session":"","boundary":1})"}}, "fallback-scan caller window is invalid"},
           {{{"score_contract",
              R"({"half_life_days":14,"who_tool":0.40000000001,"source_tool":0.55,"meta_min":0.45,"boundary_min":0.12})"}},
            "fallback-scan score contract does not match this binary"},
       }) {
    r = scan(request(c.changes));
    EXPECT_EQ(r.status, 0) << c.detail;
    EXPECT_TRUE(r.out.starts_with("{\"protocol\":2,\"state\":\"unsupported\",")) << r.out;
    EXPECT_TRUE(r.out.ends_with(",\"detail\":\"" + c.detail + "\"}\n")) << r.out;
  }
}

TEST_F(FallbackScanProcess, InputThatDoesNotParseGetsNoReply) {
  // The request as an array, with the score contract counting as one of its 17 elements. The
  // expected error is about the length and not the type, so the array form as such is accepted.
  std::string seventeen = "[2,\"ig\",\"eg\",\"network\",\"cold_prior\",1,20,4096,null,[],\"explicit\",{},null,null,"
                          "null,[14,0.4,0.55,0.45,0.12],0]";
  struct Case {
    std::string input;
    std::string err;  // a prefix of standard error
  };
  // Expected errors are prefixes; a bare "Error: " leaves the parser's wording open.
  for (const Case& c : std::initializer_list<Case>{
           {"", "Error: "},
           {" \n\t", "Error: "},
           {request({{"protocol", "-1"}}), "Error: invalid value: integer `-1`"},
           {request({{"limit", "10.0"}}), "Error: invalid type: floating point `10"},
           {seventeen, "Error: invalid length 17"},
           {request({{"owner_filter", "null"}}), "Error: invalid type: null"},
           {request() + " {}", "Error: "},
       }) {
    EngineRun r = scan(c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.input << "\n" << r.err;
  }
}

TEST_F(FallbackScanProcess, RequestsAreBoundedTo16MiB) {
  const size_t LIMIT = 16 * 1024 * 1024;
  std::string body = request({{"protocol", "3"}});
  // Pads with spaces to exactly 16,777,216 bytes. Whitespace after the value still parses, unlike
  // the second object in the test above, and the wrong protocol brings an answer without a store.
  std::string exact = body + std::string(LIMIT - body.size(), ' ');
  EngineRun r = scan(exact);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(",\"detail\":\"unsupported fallback-scan protocol\"}\n")) << r.out.substr(0, 200);

  // One byte more crosses the limit. The request would still parse, so the size alone causes the
  // error.
  r = scan(exact + " ");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: fallback event-scan request is too large\n");
}

}  // namespace
}  // namespace quorl
