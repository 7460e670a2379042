/*
 * Pins down how a batch request is read from JSON and how a reply is written. Requests may be
 * objects or positional arrays, and both forms end in the same BatchRequest with the same
 * defaults. A refusal is compared as full text, including the line and column at which reading
 * stopped, so a change in the order of checks shows up here. Replies are compared byte for byte,
 * with the output string cleared between them so that each comparison sees one reply.
 */
#include "boundary_rank/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

namespace quorl::boundary_rank {
namespace {

using Span = std::pair<int64_t, int64_t>;

// Each call makes its own parser, so no state passes from one case to the next.
json::ParseResult<BatchRequest> read(std::string_view text) {
  json::Parser parser;
  return read_batch_request(parser, text);
}

// Returns the marker "(read)" for text that parses, so a case that expects a refusal fails with a
// readable mismatch and does not touch an error that is not there.
std::string error_of(std::string_view text) {
  auto r = read(text);
  return r ? std::string("(read)") : r.error().to_string();
}

TEST(BoundaryProtocol, ReadsObjectAndArrayFormsWithDefaults) {
  BatchRequest want;
  want.protocol = 2;
  want.query = "abc";
  EXPECT_EQ(read(R"({"protocol":2,"query":"abc","items":[]})"), want);
  EXPECT_EQ(read(R"([2,"abc",{},false,false,[]])"), want);
  // Fields may come in another order, white space may surround the document, and the unknown field
  // limit is skipped along with its nested value.
  EXPECT_EQ(read(" \r\n{\"items\":[],\"limit\":{\"x\":[1,null]},\"query\":\"abc\",\"protocol\":2}\r\n"), want);

  // A stat is either a pair or an object with n and s. In the object form an unknown key such as q
  // is ignored and absent numbers count as 0. An item is likewise an object or an array, and the
  // array may stop after the text.
  auto r = read(R"({"protocol":2,"query":"q","stats":{"a":[5,2],"b":{"n":5,"s":2,"q":1},"c":{},"a":[7,1]},
                   "compact":true,"decut":true,
                   "items":[{"text":"t"},{"text":"u","spans":null},{"text":"v","spans":[null,[3,7]],"validate_spans":false},
                            ["w"],["x",[[-1,2]]],["y",null,false]]})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->compact);
  EXPECT_TRUE(r->decut);
  EXPECT_EQ(r->stats.at("a"), (StatValue{7, 1}));  // the later value wins
  EXPECT_EQ(r->stats.at("b"), (StatValue{5, 2}));
  EXPECT_EQ(r->stats.at("c"), (StatValue{0, 0}));
  ASSERT_EQ(r->items.size(), 6u);
  EXPECT_EQ(r->items[0], (BatchItem{"t", std::nullopt, true}));
  EXPECT_EQ(r->items[1], (BatchItem{"u", std::nullopt, true}));
  // A null inside the list stands for a token without a span and keeps its place, so the list
  // still lines up with the tokens. A null in place of the whole list means that no spans were
  // given.
  EXPECT_EQ(r->items[2], (BatchItem{"v", std::vector<TokenSpan>{std::nullopt, Span{3, 7}}, false}));
  EXPECT_EQ(r->items[3], (BatchItem{"w", std::nullopt, true}));
  // Reading accepts a negative offset. Whether a span fits its text is decided when the item is
  // scored.
  EXPECT_EQ(r->items[4], (BatchItem{"x", std::vector<TokenSpan>{Span{-1, 2}}, true}));
  EXPECT_EQ(r->items[5], (BatchItem{"y", std::nullopt, false}));
}

TEST(BoundaryProtocol, RefusalsNameTheirPlace) {
  // The error holds the complete message. The column points to where the reader gave up: a missing
  // field is noticed at the closing brace, column 26 of {"protocol":2,"query":"a"}, while a
  // duplicate field is refused right after its second key, before the value is read.
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // In the array form [2] fails with length 1 because the query has no default, but [2,"abc"]
  // fails with length 5: the three places after the query fall back to defaults and the items in
  // the sixth place do not. The integers 4294967296 and 9223372036854775808 are each one above the
  // largest u32 and i64. Whatever is wrong inside a stat, the message is the same and points to
  // the end of that value.
  for (auto [text, error] : std::initializer_list<Case>{
           {"", "EOF while parsing a value at line 1 column 0"},
           {"  \n", "EOF while parsing a value at line 2 column 0"},
           {"\n", "EOF while parsing a value at line 2 column 0"},
           {R"({"protocol":2,"query":"a","items":[]} x)", "trailing characters at line 1 column 39"},
           {R"({"protocol":2,"query":"a"})", "missing field `items` at line 1 column 26"},
           {R"({"items":[]})", "missing field `protocol` at line 1 column 12"},
           {R"({"protocol":2,"query":"a","compact":true,"compact":false,"items":[]})",
            "duplicate field `compact` at line 1 column 50"},
           {R"({"protocol":2,"query":"a","items":[{}]})", "missing field `text` at line 1 column 37"},
           {R"([])", "invalid length 0, expected struct BatchRequest with 6 elements at line 1 column 2"},
           {R"([2])", "invalid length 1, expected struct BatchRequest with 6 elements at line 1 column 3"},
           {R"([2,"abc"])", "invalid length 5, expected struct BatchRequest with 6 elements at line 1 column 9"},
           {R"([2,"abc",{},false,false])",
            "invalid length 5, expected struct BatchRequest with 6 elements at line 1 column 24"},
           {R"({"protocol":2,"query":"a","items":[[]]})",
            "invalid length 0, expected struct BatchItem with 3 elements at line 1 column 37"},
           {R"(5)", "invalid type: integer `5`, expected struct BatchRequest at line 1 column 1"},
           {R"({"protocol":2,"query":"a","items":[5]})",
            "invalid type: integer `5`, expected struct BatchItem at line 1 column 36"},
           {R"({"protocol":-1,"query":"a","items":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
           {R"({"protocol":4294967296,"query":"a","items":[]})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
           {R"({"protocol":2,"query":"a","compact":1,"items":[]})",
            "invalid type: integer `1`, expected a boolean at line 1 column 37"},
           {R"({"protocol":2,"query":"a","stats":null,"items":[]})",
            "invalid type: null, expected a map at line 1 column 38"},
           {R"({"protocol":2,"query":"a","stats":{"a":[5,2,1]},"items":[]})",
            "data did not match any variant of untagged enum StatValue at line 1 column 46"},
           {R"({"protocol":2,"query":"a","stats":{"a":5},"items":[]})",
            "data did not match any variant of untagged enum StatValue at line 1 column 40"},
           {R"({"protocol":2,"query":"a","stats":{"a":"5"},"items":[]})",
            "data did not match any variant of untagged enum StatValue at line 1 column 42"},
           {R"({"protocol":2,"query":"a","stats":{"a":{"n":1.5}},"items":[]})",
            "data did not match any variant of untagged enum StatValue at line 1 column 48"},
           {R"({"protocol":2,"query":"a","stats":{"a":[1,9223372036854775808]},"items":[]})",
            "data did not match any variant of untagged enum StatValue at line 1 column 62"},
           {R"({"protocol":2,"query":"a","items":[{"text":"t","spans":[[0,9223372036854775808]]}]})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 78"},
           {R"({"protocol":2,"query":"a","items":[{"text":"t","spans":[[3.0,4]]}]})",
            "invalid type: floating point `3.0`, expected i64 at line 1 column 60"},
           {R"({"protocol":2,"query":"a","items":[{"text":"t","spans":[[3]]}]})",
            "invalid length 1, expected a tuple of size 2 at line 1 column 59"},
           {R"({"protocol":2,"query":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 35"},
       }) {
    EXPECT_EQ(error_of(text), error) << text;
  }
  // The text before the brackets is 41 characters long, so column 168 is the 127th bracket. With
  // the outer object that makes 128 levels, which is refused; 126 brackets make 127 levels and
  // pass. The limit holds even though x is an unknown field whose value is skipped.
  std::string deep = R"({"protocol":2,"query":"a","items":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 168");
  std::string shallow = R"({"protocol":2,"query":"a","items":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read(shallow).has_value());
}

TEST(BoundaryProtocol, RepliesAreCompactWithExactNumbers) {
  std::string out;
  append_batch_response(out, BatchResponse{});
  EXPECT_EQ(out, R"({"protocol":2,"results":[]})");
  EXPECT_EQ(out.size(), 27u);

  BatchResponse r;
  ScoredText full;
  // Numbers must survive exactly: this factor is written with all its digits, and whole values
  // keep a decimal point, as in 1.0.
  full.factor = 0.8366600265340756;
  full.qualities = {1.0, 0.0, 0.5};
  full.match_class = MatchClass::partial;
  full.matched = false;
  // The writer does not judge what it is given: the negative offset goes out as it stands, and the
  // missing span becomes null so that the positions still match the qualities.
  full.spans = {Span{3, 7}, std::nullopt, Span{-2, 12}};
  r.results.emplace_back(std::in_place_type<ScoredText>, full);
  // JSON has no NaN, so this factor is written as null.
  r.results.emplace_back(std::in_place_type<CompactScore>, std::numeric_limits<double>::quiet_NaN(), MatchClass::aligned);
  r.results.emplace_back(std::in_place_type<CompactScore>, 0.12, MatchClass::interior);
  r.results.emplace_back(std::in_place_type<FailedScore>, SPAN_NOT_TOKEN);
  // A default ScoredText is the neutral score: factor 1.0, class partial, matched, with empty
  // lists.
  r.results.push_back(ScoredText{});
  out.clear();
  append_batch_response(out, r);
  EXPECT_EQ(out,
            R"({"protocol":2,"results":[)"
            R"({"factor":0.8366600265340756,"qualities":[1.0,0.0,0.5],"match_class":"partial","matched":false,"spans":[[3,7],null,[-2,12]]},)"
            R"({"factor":null,"match_class":"aligned"},)"
            R"({"factor":0.12,"match_class":"interior"},)"
            R"({"error":"span does not identify its query token"},)"
            R"({"factor":1.0,"qualities":[],"match_class":"partial","matched":true,"spans":[]}]})");

  out.clear();
  // The quotes and the line break have to be escaped, or the reply would not be valid JSON.
  append_error_reply(out, "bad \"thing\"\n");
  EXPECT_EQ(out, R"({"error":"bad \"thing\"\n"})");
}

}  // namespace
}  // namespace quorl::boundary_rank
