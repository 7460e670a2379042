/*
 * Compares written JSON byte for byte, so member order, escapes and the spelling of numbers all
 * count. Writer keeps members in the order of the calls, while Value and append_sorted order them
 * by the bytes of their names. Some tests parse a text first and then require the parsed view and
 * an owned Value copied from it to give the same output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.h"
#include "json/writer.h"

namespace quorl::json {
namespace {

TEST(JsonWriter, EscapesStringsCompactly) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : std::initializer_list<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           {std::string_view("\x1b[31m\x01\x1f", 7), R"("\u001b[31m\u0001\u001f")"},
           {"\x7f", "\"\x7f\""},
           {"\xe2\x80\xae\xf0\x9f\x98\x80", "\"\xe2\x80\xae\xf0\x9f\x98\x80\""},
           {std::string_view("a\0b", 3), R"("a\u0000b")"},
       }) {
    std::string out;
    append_string(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JsonWriter, FormatsDoublesShortestWithFractionOrExponent) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Digits are the fewest that read back as the same double, hence 0.30000000000000004. Whole
  // values gain `.0` so that they read back as floating point: 1e15 is spelled out that way, while
  // 1e16 switches to an exponent. NaN and infinity have no JSON form and become null.
  for (auto [in, want] : std::initializer_list<Case>{
           {1.0, "1.0"},
           {0.5, "0.5"},
           {0.12, "0.12"},
           {0.00001, "0.00001"},
           {100.0, "100.0"},
           {0.0, "0.0"},
           {-2.5, "-2.5"},
           {1e-7, "1e-7"},
           {2.5e-6, "2.5e-6"},
           {1e16, "1e+16"},
           {1e15, "1000000000000000.0"},
           {123456.789, "123456.789"},
           {0.1 + 0.2, "0.30000000000000004"},
           {std::numeric_limits<double>::quiet_NaN(), "null"},
           {std::numeric_limits<double>::infinity(), "null"},
           {-1.5e300, "-1.5e+300"},
       }) {
    std::string out;
    append_f64(out, in);
    EXPECT_EQ(out, want) << want;
  }
}

TEST(JsonWriter, StreamsMembersInCallerOrderWithExactIntegers) {
  std::string out;
  Writer w(out);
  // The writer places commas and colons itself, so the caller only has to pair each begin with its
  // end.
  w.begin_object()
      .key("z").u64(18446744073709551615ULL)
      .key("a").i64(std::numeric_limits<int64_t>::min())
      .key("list").begin_array().boolean(true).null().string("x").begin_object().end_object().end_array()
      .key("empty").begin_array().end_array()
      .end_object();
  EXPECT_EQ(out,
            R"({"z":18446744073709551615,"a":-9223372036854775808,"list":[true,null,"x",{}],"empty":[]})");
}

TEST(JsonWriter, FreeFormObjectsSortByKeyBytes) {
  Value v;
  v["name"] = "copilot";
  v["count"] = 3;
  v["Zeta"] = true;
  v["\xc3\xa9"] = nullptr;
  // Pushing onto a member that did not exist yet makes it an array.
  v["list"].push_back(Value(uint64_t{1}));
  EXPECT_EQ(v.dump(), "{\"Zeta\":true,\"count\":3,\"list\":[1],\"name\":\"copilot\",\"\xc3\xa9\":null}");
  EXPECT_EQ(Value::array().dump(), "[]");
}

TEST(JsonWriter, RewritesParsedValuesWithSortedMembers) {
  struct Case {
    std::string_view in, want;
  };
  // Names are compared decoded: `\t` is byte 09 and goes first, while the accented letter starts
  // with c3 and goes behind z. Sorting reaches nested objects, but arrays keep their order.
  for (auto [in, want] : std::initializer_list<Case>{
           {R"( {"b" : 1, "a" : [true, null, -2, 1.5e3, "x\u0041"]} )", R"({"a":[true,null,-2,1500.0,"xA"],"b":1})"},
           // A repeated name keeps its last value, placed by its name.
           {R"({"z":1,"k":2,"z":{"y":[],"x":{}}})", R"({"k":2,"z":{"x":{},"y":[]}})"},
           {R"({"\u00e9":1,"z":2,"\t":3})", "{\"\\t\":3,\"z\":2,\"\u00e9\":1}"},
           {R"("line\nbreak \/ slash")", R"("line\nbreak / slash")"},
           {"18446744073709551615", "18446744073709551615"},
           {"[]", "[]"},
       }) {
    Parser parser;
    auto v = parser.parse(in);
    ASSERT_TRUE(v) << in;
    std::string out;
    append_sorted(out, *v);
    EXPECT_EQ(out, want) << in;
    // The owned copy holds the same value.
    EXPECT_EQ(Value::from(*v).dump(), want) << in;
  }
  Parser parser;
  Value v = Value::from(*parser.parse(R"({"agent":"claude","n":1})"));
  EXPECT_EQ(*v["agent"].if_string(), "claude");
  // if_string gives a null pointer for a value that is not a string.
  EXPECT_EQ(v["n"].if_string(), nullptr);
}

TEST(JsonWriter, SortsValuesByTextAndDropsEqualTexts) {
  auto issue = [](std::string_view agent, Value path) {
    Value v = Value::object();
    v["agent"] = agent;
    v["path"] = std::move(path);
    return v;
  };
  struct Case {
    std::string_view name;
    std::vector<Value> in;
    std::vector<std::string> want;
  };
  // Order is by the bytes of the dumped text: a quote, 22, comes before a brace, 7b, so strings
  // precede objects. `"a"` precedes `"ab"` because its closing quote is smaller than b.
  for (auto& c : std::vector<Case>{
           {"empty", {}, {}},
           {"prefix first, bytes not lengths",
            {issue("codex", "b"), issue("all", "z"), "a", "ab", "B"},
            {R"("B")", R"("a")", R"("ab")", R"({"agent":"all","path":"z"})", R"({"agent":"codex","path":"b"})"}},
           {"duplicates anywhere collapse", {issue("x", "p"), issue("a", "p"), issue("x", "p")},
            {R"({"agent":"a","path":"p"})", R"({"agent":"x","path":"p"})"}},
           // One JSON number, however it was built, is one value.
           {"equal numbers of either sign type", {issue("x", int64_t{5}), issue("x", uint64_t{5})},
            {R"({"agent":"x","path":5})"}},
       }) {
    std::vector<Value> values = c.in;
    // Sorts and thins out the vector in place and returns the texts as well; both must agree entry
    // by entry.
    std::vector<std::string> texts = sort_unique_by_text(values);
    EXPECT_EQ(texts, c.want) << c.name;
    std::vector<std::string> dumped;
    for (const Value& v : values) dumped.push_back(v.dump());
    EXPECT_EQ(dumped, c.want) << c.name;
  }
}

TEST(JsonWriter, EscapesEveryByteAtEveryOffsetOfALongString) {
  // The escape scan skips clean 8-byte words; a byte that needs an escape must
  // be found wherever it sits in a word, beside any neighbour.
  auto expect_one = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
    }
    // `c` has to be unsigned, since 0x80 as a negative char would count as a control byte here.
    if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      return buf;
    }
    return std::string(1, static_cast<char>(c));
  };
  // The fillers ! and # are the neighbours of the quote, [ and ] those of the backslash, and 0x80
  // and 0xff have the high bit set.
  for (unsigned char filler : {'a', '\x80', '\xff', '!', '#', '[', ']'}) {
    for (int b = 0; b < 256; ++b) {
      // 19 bytes make two whole words and a tail of three, so the byte visits each place in a word
      // and in the tail.
      for (size_t at = 0; at < 19; ++at) {
        std::string in(19, static_cast<char>(filler));
        in[at] = static_cast<char>(b);
        std::string want = "\"";
        for (unsigned char c : in) want += expect_one(c);
        want += '"';
        std::string out;
        append_string(out, in);
        ASSERT_EQ(out, want) << "byte " << b << " at " << at << " among " << int(filler);
      }
    }
  }
}

}  // namespace
}  // namespace quorl::json
