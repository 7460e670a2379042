/*
 * Feeds JSON texts to the reader and compares what comes out: the kind, raw span, decoded text or
 * compact rewriting of a value, or the message, line and column of an error. Some tests hold two
 * routes to one result against each other, such as scan_string against the parser, input marked as
 * valid UTF-8 against checked input, and string_size against the decoded string. The later tests
 * pass parsed documents on to read_record and read_unit_variant, whose errors carry a place as
 * well. Views are read while their parser and input text are still in scope. Permission for the
 * wide string scan outlives the call that sets it, so the helper that changes it ends by granting
 * it again.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "text.h"

namespace quorl::json {
namespace {

// Compact re-serialisation of a parsed value, members in document order.
void dump(View v, Writer& w) {
  // The getters return optionals, and the matching case is what allows the dereference without a
  // check. Integers go out through u64 or i64 and never through a double, so 18446744073709551615
  // keeps all its digits.
  switch (v.kind()) {
    case Kind::null: w.null(); break;
    case Kind::boolean: w.boolean(*v.get_bool()); break;
    case Kind::u64: w.u64(*v.get_u64()); break;
    case Kind::i64: w.i64(*v.get_i64()); break;
    case Kind::f64: w.f64(*v.get_f64()); break;
    case Kind::string: w.string(*v.get_string()); break;
    case Kind::array:
      w.begin_array();
      // One call per nesting level; the depth limit of the parser bounds this recursion too.
      for (View e : v.elements()) dump(e, w);
      w.end_array();
      break;
    case Kind::object:
      w.begin_object();
      // Repeated names are written as often as they occur, which is why {"a":1,"a":2} comes back
      // unchanged.
      for (Member m : v.members()) {
        w.key(m.name());
        dump(m.value, w);
      }
      w.end_object();
      break;
  }
}

// The writer fills the string it was given, so `out` must exist first; it is complete as soon as
// the outermost value has been written.
std::string dump(View v) {
  std::string out;
  Writer w(out);
  dump(v, w);
  return out;
}

// Folds both outcomes into one string so that tables can hold a single expected text. A text that
// wrongly parses shows up as `parsed` in the failure message.
std::string error_of(std::string_view text) {
  Parser p;
  auto r = p.parse(text);
  return r ? "parsed" : r.error().to_string();
}

TEST(JsonReader, ParsesValidDocuments) {
  struct Case {
    std::string_view text, want;
  };
  // The row of raw UTF-8 includes edges of the valid ranges: f4 8f bf bf is U+10FFFF, the last
  // code point, ed 9f bf is U+D7FF, just below the surrogates, and ef bf bf is U+FFFF.
  for (auto [text, want] : std::initializer_list<Case>{
           {" \t\r\n{ \"a\" : [ 1 , -2 , 3.5 , true , false , null , \"x\" ] } \n", R"({"a":[1,-2,3.5,true,false,null,"x"]})"},
           {"[]", "[]"},
           {"{}", "{}"},
           {"[[],{},[{}]]", "[[],{},[{}]]"},
           {"\"\"", "\"\""},
           {"0", "0"},
           {"null", "null"},
           {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
           {R"("\u0041\u00e9\u20AC\ud83d\ude00\u0000")", "\"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\u0000\""},
           {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xed\x9f\xbf\xef\xbf\xbf\"",
            "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xed\x9f\xbf\xef\xbf\xbf\""},
           {"\"\x7f\"", "\"\x7f\""},
           {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
       }) {
    Parser p;
    auto r = p.parse(text);
    // The error is only asked for when the assertion fails, since the macro evaluates its streamed
    // message on that branch alone. Stopping here also guards the dereference below.
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(dump(*r), want) << text;
  }
}

TEST(JsonReader, ReportsTheFirstErrorWithItsPlace) {
  struct Case {
    std::string_view text, want;
  };
  for (auto [text, want] : std::initializer_list<Case>{
           {"", "EOF while parsing a value at line 1 column 0"},
           // No storage at all, as the text of an empty file comes.
           {std::string_view(), "EOF while parsing a value at line 1 column 0"},
           {"\n", "EOF while parsing a value at line 2 column 0"},
           {"   ", "EOF while parsing a value at line 1 column 3"},
           {"x", "expected value at line 1 column 1"},
           {"+1", "expected value at line 1 column 1"},
           {".5", "expected value at line 1 column 1"},
           {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
           {"{} x", "trailing characters at line 1 column 4"},
           {"[1]\r\n]", "trailing characters at line 2 column 1"},
           {"1 2", "trailing characters at line 1 column 3"},
           {"[1,]", "trailing comma at line 1 column 4"},
           {R"({"a":1,})", "trailing comma at line 1 column 8"},
           {"[", "EOF while parsing a list at line 1 column 1"},
           {"[1", "EOF while parsing a list at line 1 column 2"},
           {"[1,", "EOF while parsing a value at line 1 column 3"},
           {"[1 2]", "expected `,` or `]` at line 1 column 4"},
           {"{", "EOF while parsing an object at line 1 column 1"},
           {R"({"a")", "EOF while parsing an object at line 1 column 4"},
           {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
           {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
           {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
           {R"({"a" 1})", "expected `:` at line 1 column 6"},
           {"{1:2}", "key must be a string at line 1 column 2"},
           {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
           {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
           {"\"abc", "EOF while parsing a string at line 1 column 4"},
           {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
           {R"("a\x")", "invalid escape at line 1 column 4"},
           {R"("\u12G4")", "invalid escape at line 1 column 6"},
           {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
           {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
           {R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 7"},
           {R"("\ud800\n")", "lone leading surrogate in hex escape at line 1 column 7"},
           {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
           {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
           {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
           {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
           {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
           {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
           {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
           {"\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
           {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
           {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
           {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
           {"\"ab\xe2\x82x\"", "invalid UTF-8 in string at line 1 column 4"},
           {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
           {"01", "invalid number at line 1 column 2"},
           {"-", "EOF while parsing a value at line 1 column 1"},
           {"-x", "invalid number at line 1 column 2"},
           {"1.", "EOF while parsing a value at line 1 column 2"},
           {"1.x", "invalid number at line 1 column 3"},
           {"1e", "EOF while parsing a value at line 1 column 2"},
           {"1e+", "EOF while parsing a value at line 1 column 3"},
           {"1ex", "invalid number at line 1 column 3"},
           {"1e400", "number out of range at line 1 column 5"},
           {"[-1e400]", "number out of range at line 1 column 7"},
           {"tru", "EOF while parsing a value at line 1 column 3"},
           {"trux", "expected ident at line 1 column 4"},
           {"nul", "EOF while parsing a value at line 1 column 3"},
           {"[truex]", "expected `,` or `]` at line 1 column 6"},
       }) {
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(error_of(text), want) << text;
  }
}

TEST(JsonReader, ErrorDisplayOmitsAMissingPlace) {
  EXPECT_EQ((ParseError{"missing field `x`", 0, 0}.to_string()), "missing field `x`");
  EXPECT_EQ((ParseError{"trailing characters", 3, 9}.to_string()), "trailing characters at line 3 column 9");
  EXPECT_EQ((ParseError{"trailing characters", 3, 9}.to_error().to_string()), "trailing characters at line 3 column 9");
}

// The 127th level is accepted and the 128th refused at its opening bracket, before anything inside
// it is read. Arrays and objects count alike.
TEST(JsonReader, LimitsNestingTo127Levels) {
  // The openings and closings only touch in the middle, so objects built this way lack an
  // innermost value.
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_EQ(error_of(nested(127, "[", "]")), "parsed");
  EXPECT_EQ(error_of(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
  // Puts a 1 between the last opening and the first closing. Each opening `{"a":` takes 5 bytes,
  // so the middle lies at offset 127 * 5 = 635.
  EXPECT_EQ(error_of(nested(127, "{\"a\":", "}").replace(127 * 5, 0, "1")), "parsed");
  // No value is inserted because none is reached: the brace of level 128 stands at column 127 * 5
  // + 1 = 636 and is refused there.
  EXPECT_EQ(error_of(nested(128, "{\"a\":", "}")), "recursion limit exceeded at line 1 column 636");
  // Far deeper input fails at the same place without exhausting any stack.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

// A value read from inside a longer text: it ends where the value ends,
// whatever follows, and counts its depth against the budget it is given.
TEST(JsonReader, ParsesOneValueFromAnOffset) {
  struct Case {
    std::string_view text;
    size_t offset;
    int max_depth;
    std::string want;  // "{raw}|{end}" or the error
  };
  // The end is an offset into the whole text, not a length: the literal `"a\nb"` starts at 10,
  // takes 6 bytes and ends at 16. Leading whitespace is skipped and stays out of the raw span.
  // Error columns also count from the start of the text, and an offset beyond the end, such as 9
  // in `ab`, acts like the end. For `[[[]]]` a budget of 2 is too small from offset 0 but enough
  // from offset 1, where only two levels remain.
  for (const Case& c : std::initializer_list<Case>{
           {R"(,"output":"a\nb"}},x)", 10, MAX_DEPTH, R"("a\nb"|16)"},
           {"x: \t {\"k\":[1,2]} trailing", 2, MAX_DEPTH, R"({"k":[1,2]}|16)"},
           {"[123abc", 1, MAX_DEPTH, "123|4"},
           {"[nullx", 1, MAX_DEPTH, "null|5"},
           {"[[[]]]", 0, 3, "[[[]]]|6"},
           {"[[[]]]", 0, 2, "recursion limit exceeded at line 1 column 3"},
           {"[[[]]]", 1, 2, "[[]]|5"},
           {R"(,"a":"open)", 5, MAX_DEPTH, "EOF while parsing a string at line 1 column 10"},
           {"abc  ", 3, MAX_DEPTH, "EOF while parsing a value at line 1 column 5"},
           {"ab", 9, MAX_DEPTH, "EOF while parsing a value at line 1 column 2"},
       }) {
    Parser p;
    auto v = p.parse_prefix(c.text, c.offset, c.max_depth);
    const std::string got =
        v ? std::string(v->raw()) + "|" + std::to_string(v->end_offset()) : v.error().to_string();
    EXPECT_EQ(got, c.want) << c.text << " @" << c.offset;
  }
  // The value stays readable like any parsed one.
  Parser p;
  // Offset 10 is the inner brace, right behind `{"output":`. The input spells the accented letter
  // as an escape and the dump holds the letter itself, so decoding also works for a value taken
  // from the middle of a text.
  auto v = p.parse_prefix(R"({"output":{"exit":[0,"\u00e9"]},"x":1})", 10);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), "{\"exit\":[0,\"\u00e9\"]}");
}

// String literals measured without decoding agree with the same literals
// parsed, at every place relative to the 64-byte windows of the scan:
// accepted alike, refused with the same error at the same place, and
// measured as the decoded text, whose head decodes alike.
TEST(JsonReader, ScansStringsAsTheParserReadsThem) {
  // The last nine pieces are the faults, and the loop below relies on it: clean rounds draw from
  // the first pieces.size() - 9 entries. Adding or removing a fault means changing that 9 too.
  const std::vector<std::string> pieces = {
      "plain text ", "x", "\\n", "\\\"", "\\\\", "\\/", "\\t", "\\b\\f\\r", "\\\\\\n", "\\u00e9",
      "\\u20AC", "\\ud83d\\ude00", "\u00e9", "\u20ac", "\U0001F600", std::string(40, 'a'),
      // Faults, each rare.
      "\\x", "\\ud800", "\\udc00", "\\u12", "\x01", "\n", "\xff", "\xc3", "\xe2\x82"};
  // The fixed seed gives the same inputs on each run, so a failure can be repeated. It must not be
  // zero, as the xorshift steps below would then yield zero forever.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  // Gives a number from 0 to n - 1; n itself must not be zero.
  auto next = [&](uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % n;
  };
  for (int round = 0; round < 3000; ++round) {
    // 0 to 69 leading spaces move the opening quote over more than one 64-byte window.
    std::string input = std::string(next(70), ' ') + "\"";
    const size_t offset = input.size() - 1;
    // A faulty round merely may draw a fault; with few pieces it can still come out valid. So the
    // parser's verdict, not this flag, decides what the scan is expected to do.
    const bool faulty = next(4) == 0;
    for (uint64_t n = next(24); n > 0; --n) input += pieces[next(faulty ? pieces.size() : pieces.size() - 9)];
    // About one string in twenty stays open, and whatever is appended next then belongs to the
    // string.
    if (next(20) != 0) input += "\"";
    input += next(2) ? "}," : "";
    Parser parser;
    auto parsed = parser.parse_prefix(input, offset);
    auto scanned = scan_string(input, offset);
    // Both results are read further down, so a disagreement has to end the test here.
    ASSERT_EQ(bool(parsed), bool(scanned)) << input;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), scanned.error()) << input;
      continue;
    }
    const std::string_view text = *parsed->get_string();
    EXPECT_EQ(scanned->end, parsed->end_offset()) << input;
    EXPECT_EQ(scanned->decoded_bytes, text.size()) << input;
    EXPECT_EQ(scanned->chars, char_count(text)) << input;
    if (parsed->raw().find("\\\\") == std::string_view::npos) {
      EXPECT_EQ(scanned->unicode_escapes, parsed->raw().find("\\u") != std::string_view::npos) << input;
    }
    // decode_string_head appends, so the `kept:` already in the string must survive. The expected
    // rest is the start of the parser's decoded text, cut at the byte count prefix_bytes_for_chars
    // gives for n.
    for (uint64_t n : {0, 1, 5, 63, 800}) {
      std::string head = "kept:";
      decode_string_head(parsed->raw(), n, head);
      EXPECT_EQ(head, "kept:" + std::string(text.substr(0, prefix_bytes_for_chars(text, n)))) << input << " " << n;
    }
  }
  // Something other than a string where one is expected.
  EXPECT_EQ(scan_string("[1]", 0).error().to_string(), "expected value at line 1 column 1");
  // Offset 1 lies behind the only quote: no string begins there, so the error is a missing value
  // and not an unfinished string.
  EXPECT_EQ(scan_string("\"", 1).error().to_string(), "EOF while parsing a value at line 1 column 1");
}

// A whole number without fraction or exponent stays an integer while it fits: 18446744073709551615
// is u64, and one more becomes a double. Negative numbers use i64 down to -9223372036854775808. A
// fraction or exponent makes a double even if the value is whole, as in 1e2.
TEST(JsonReader, KeepsIntegersExactAndRoundsTheRest) {
  constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
  constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view text;
    Kind kind;
    double f64;  // for every kind: the value as a double
  };
  // `-0` is an integer and loses its sign as a double, while `-0.0` keeps it. Values too small for
  // a double round to a zero with their sign and are no error, unlike 1e400. The written exponent
  // alone decides nothing: a 1 with 38 zeros and e-330 is 1e-292, well within range.
  for (auto [text, kind, f64] : std::initializer_list<Case>{
           {"0", Kind::u64, 0.0},
           {"-0", Kind::i64, 0.0},
           {"18446744073709551615", Kind::u64, 18446744073709551615.0},
           {"18446744073709551616", Kind::f64, 18446744073709551616.0},
           {"99999999999999999999", Kind::f64, 1e20},
           {"9223372036854775807", Kind::u64, 9223372036854775807.0},
           {"-9223372036854775808", Kind::i64, -9223372036854775808.0},
           {"-9223372036854775809", Kind::f64, -9223372036854775809.0},
           {"123456789012345678901234567890", Kind::f64, 123456789012345678901234567890.0},
           {"1.5", Kind::f64, 1.5},
           {"1e2", Kind::f64, 100.0},
           {"1E-2", Kind::f64, 0.01},
           {"-0.0", Kind::f64, -0.0},
           {"0.1", Kind::f64, 0.1},
           {"2.2250738585072011e-308", Kind::f64, 2.2250738585072011e-308},
           {"1.7976931348623157e308", Kind::f64, 1.7976931348623157e308},
           {"4.9e-324", Kind::f64, 4.9e-324},
           {"1e-400", Kind::f64, 0.0},
           {"-1e-400", Kind::f64, -0.0},
           {"0.0000000000000000000000000000001e-300", Kind::f64, 0.0},
           {"100000000000000000000000000000000000000e-330", Kind::f64, 1e-292},
       }) {
    Parser p;
    auto r = p.parse(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->kind(), kind) << text;
    // Comparing the bits tells 0.0 from -0.0, which == holds equal, and lets no rounding
    // difference pass, not even in the last bit.
    EXPECT_EQ(std::bit_cast<uint64_t>(*r->get_f64()), std::bit_cast<uint64_t>(f64)) << text;
    EXPECT_EQ(r->raw(), text);
  }
  Parser p;
  // The integer getters cross over between the two kinds whenever the value fits:
  // 9223372036854775807 is stored as u64 yet reads as i64, and -0 reads as an unsigned 0. What
  // does not fit gives nullopt, and so does 1.0, because its kind is f64.
  EXPECT_EQ(p.parse("18446744073709551615")->get_u64(), U64_MAX);
  EXPECT_EQ(p.parse("18446744073709551615")->get_i64(), std::nullopt);
  EXPECT_EQ(p.parse("-9223372036854775808")->get_i64(), I64_MIN);
  EXPECT_EQ(p.parse("-9223372036854775808")->get_u64(), std::nullopt);
  EXPECT_EQ(p.parse("9223372036854775807")->get_i64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(p.parse("-0")->get_u64(), 0u);
  EXPECT_EQ(p.parse("1.0")->get_u64(), std::nullopt);
}

// Every special byte at every offset around the 8/16/32-byte scanning steps
// and across the first two 64-byte windows of long strings; an escape right
// behind another one and a surrogate pair split by a window edge included.
TEST(JsonReader, ScansStringsAtEveryOffset) {
  struct Case {
    std::string_view insert, decoded, error;  // error: message of the failure, or empty
  };
  // The zero byte needs its explicit length, since a string_view made from a bare literal ends at
  // the first NUL.
  for (auto [insert, decoded, error] : std::initializer_list<Case>{
           {"\\n", "\n", ""},
           {"\\\"", "\"", ""},
           {"\\\\\\n\\t", "\\\n\t", ""},
           {"\\u00e9", "\xc3\xa9", ""},
           {"\\ud83d\\ude00", "\xf0\x9f\x98\x80", ""},
           {"\xc3\xa9", "\xc3\xa9", ""},
           {"\xf0\x9f\x98\x80\xe2\x82\xac", "\xf0\x9f\x98\x80\xe2\x82\xac", ""},
           {"\t", "", "control character (\\u0000-\\u001F) found while parsing a string"},
           {std::string_view("\0", 1), "", "control character (\\u0000-\\u001F) found while parsing a string"},
           {"\xc3", "", "invalid UTF-8 in string"},
           {"\\q", "", "invalid escape"},
       }) {
    // The opening quote is index 0, so the insert starts at index 1 to 140 and passes the edges at
    // 64 and 128.
    for (size_t before = 0; before < 140; before += 1) {
      // Moves the closing quote: 0 puts it directly behind the insert, and 70 leaves more than a
      // full window of plain bytes between them.
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{40}, size_t{70}}) {
        std::string text = "\"" + std::string(before, 'a') + std::string(insert) + std::string(after, 'b') + "\"";
        Parser p;
        auto r = p.parse(text);
        if (error.empty()) {
          ASSERT_TRUE(r) << text << ": " << r.error().to_string();
          EXPECT_EQ(*r->get_string(), std::string(before, 'a') + std::string(decoded) + std::string(after, 'b'))
              << text;
        } else {
          ASSERT_FALSE(r) << text;
          EXPECT_EQ(r.error().message, error) << text;
          // The quote is column 1 and the filler ends at column before + 1, so the insert starts
          // at before + 2. A raw fault is reported there, an invalid escape at the letter behind
          // its backslash, one column further.
          EXPECT_EQ(r.error().column, before + (insert[0] == '\\' ? 3 : 2)) << text;
        }
      }
    }
  }
  // A string cut off at every length.
  std::string text = "\"" + std::string(70, 'a');
  // Starts at 1 because a text without even the quote is a missing value, which has another
  // message.
  for (size_t n = 1; n <= text.size(); ++n) {
    EXPECT_EQ(error_of(std::string_view(text).substr(0, n)),
              "EOF while parsing a string at line 1 column " + std::to_string(n));
  }
}

// Runs `body` with long strings taken by the wide (AVX-512) scan where the
// processor has one, and by the portable scan.
template <class F>
void with_both_string_scans(F&& body) {
  for (bool wide : {true, false}) {
    // Adds the name of the scan to failure messages, as the same assertions run twice.
    SCOPED_TRACE(wide ? "wide scan" : "portable scan");
    detail::allow_wide_strings(wide);
    body();
  }
  // Grants the wide scan whatever the setting was on entry, so that later tests do not stay on the
  // portable one. A failing ASSERT returns from `body` only, so this line still runs.
  detail::allow_wide_strings(true);
}

// Input known to be valid UTF-8 skips the checks in strings and must read
// exactly as checked input does: every escape, control and closing quote
// placed at every offset across the 64-byte windows of the string scan.
TEST(JsonReader, ReadsKnownValidInputAsCheckedInput) {
  with_both_string_scans([] {
    for (std::string_view insert : std::initializer_list<std::string_view>{
             "\\n", "\\\"", "\\\\", "\\\\\\n", "\\/\\b\\f\\r\\t", "\\u00e9", "\\ud83d\\ude00", "\\ud83d",
             "\\udc00", "\\u12", "\\q", "\\", "\t", std::string_view("\0", 1), "\x7f", "\xc3\xa9\\n\xe2\x82\xac",
             "\xf0\x9f\x98\x80", "\"", "\",\"k\":\"", "x\\n\\ty\\\"z\\n\\n\\\"\\r\\t"}) {
      for (size_t before = 0; before < 140; ++before) {
        for (size_t after : {size_t{0}, size_t{1}, size_t{63}, size_t{70}}) {
          const std::string value = std::string(before, 'a') + std::string(insert) + std::string(after, 'b');
          // The first text has more JSON behind the string, so a string ended at the wrong place
          // upsets what follows. The second adds no closing quote and runs into the end of input
          // unless the insert brings a quote.
          for (const std::string& text : {"{\"key\":\"" + value + "\",\"n\":[1,\"\xc3\xa9\"]}", "\"" + value}) {
            // Two parsers, because both results are read after both parses.
            Parser checked, trusting;
            auto want = checked.parse(text);
            // The flag is a promise by the caller, so a new insert in the list above must be valid
            // UTF-8, although it may be invalid JSON.
            auto got = trusting.parse(text, Input::valid_utf8);
            ASSERT_EQ(bool(got), bool(want)) << text;
            if (want)
              EXPECT_EQ(dump(*got), dump(*want)) << text;
            else
              EXPECT_EQ(got.error(), want.error()) << text;
          }
        }
      }
    }
  });
}

// The size measured without decoding is that of the decoded text, with
// escapes of every kind and characters of every length at every offset of the
// 64-byte windows the measure takes.
TEST(JsonReader, MeasuresStringsAsTheyDecode) {
  with_both_string_scans([] {
    for (std::string_view insert : std::initializer_list<std::string_view>{
             "", "\\n", "\\\\", "\\\\\\\\\\t", "\\u00e9", "\\u0041\\u20ac", "\\ud83d\\ude00", "\xc3\xa9",
             "\xe2\x82\xac\\\"", "\xf0\x9f\x98\x80"}) {
      for (size_t before = 0; before < 140; ++before) {
        // The two copies of the insert start 72 bytes plus its own length apart, from 2 bytes of
        // accented letter and 70 of filler. That is more than 64, so they start in different
        // windows and at different places within them.
        const std::string text = "\"" + std::string(before, 'a') + std::string(insert) + "\xc3\xa9" + std::string(70, 'b') +
                                 std::string(insert) + "\"";
        Parser p;
        auto r = p.parse(text);
        ASSERT_TRUE(r) << text;
        const std::string decoded(*r->get_string());
        Parser q;  // not decoded before it is measured
        auto size = q.parse(text)->string_size();
        ASSERT_TRUE(size) << text;
        EXPECT_EQ(size->bytes, decoded.size()) << text;
        EXPECT_EQ(size->chars, char_count(decoded)) << text;
      }
    }
  });
  Parser p;
  // A value that is not a string has no string size, and asking for one gives an empty result.
  EXPECT_FALSE(p.parse("[1]")->string_size());
}

TEST(JsonReader, GivesRawSpansAndDecodedStrings) {
  const std::string text = R"( { "a" : [ 1 , {"b":"x\ny"} , "plain" ] , "c\u0041":-1.5e3 , "d" : {} } )";
  Parser p;
  auto doc = p.parse(text);
  ASSERT_TRUE(doc);
  // The raw span is the value's own bytes: the space on either side of the document is left out,
  // and the spaces inside it stay.
  EXPECT_EQ(doc->raw(), text.substr(1, text.size() - 2));
  auto a = doc->find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->raw(), R"([ 1 , {"b":"x\ny"} , "plain" ])");
  EXPECT_EQ(a->size(), 3u);
  std::vector<std::string_view> raws;
  for (View e : a->elements()) raws.push_back(e.raw());
  EXPECT_EQ(raws, (std::vector<std::string_view>{"1", R"({"b":"x\ny"})", R"("plain")"}));
  std::vector<View> elements(a->elements().begin(), a->elements().end());
  EXPECT_EQ(elements[1].find("b")->raw(), R"("x\ny")");
  // The input is a raw literal, so the raw span above holds a backslash and an n, while the
  // decoded string holds a newline.
  EXPECT_EQ(*elements[1].find("b")->get_string(), "x\ny");
  // Plain strings are views into the input; keys match after decoding.
  std::string_view plain = *elements[2].get_string();
  EXPECT_EQ(plain, "plain");
  // A pointer inside `text` shows that nothing was copied, so the input must outlive such a view.
  EXPECT_TRUE(plain.data() > text.data() && plain.data() < text.data() + text.size());
  EXPECT_EQ(doc->find("cA")->raw(), "-1.5e3");
  EXPECT_EQ(doc->find("d")->raw(), "{}");
  // The spelling used in the document finds nothing, as only the decoded name cA counts.
  EXPECT_EQ(doc->find("c\\u0041"), std::nullopt);
  EXPECT_EQ(doc->find("e"), std::nullopt);
  // Looking up a name in an array gives nullopt; the objects inside it are not searched.
  EXPECT_EQ(a->find("a"), std::nullopt);
  EXPECT_EQ(doc->size(), 3u);
}

TEST(JsonReader, ReusesOneParserAcrossDocuments) {
  Parser p;
  std::string long_text(100'000, 'z');
  for (int round = 0; round < 3; ++round) {
    // The order makes leftovers visible: a long string that needs decoding, a short array with
    // escapes, then a text that fails. Anything kept from a larger or failed document would show
    // up in the next result.
    for (std::string text : {"{\"k\":\"v\\u00e9" + long_text + "\"}", std::string("[\"\\n\", \"\\t\"]"),
                             std::string("\"x")}) {
      auto r = p.parse(text);
      if (text == "\"x") {
        EXPECT_FALSE(r);
        // The next round uses the same parser again, so it has to recover fully after an error.
        continue;
      }
      ASSERT_TRUE(r);
      if (r->is_object()) {
        EXPECT_EQ(*r->find("k")->get_string(), "v\xc3\xa9" + long_text);
      } else {
        EXPECT_EQ(dump(*r), R"(["\n","\t"])");
      }
    }
  }
}

TEST(JsonReader, FreeFormLookupKeepsTheLastOfRepeatedKeys) {
  Parser p;
  auto r = p.parse(R"({"a":1,"b":2,"a":3,"\u0061":4,"b":{"a":5}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("a")->get_u64(), 4u);
  EXPECT_EQ(r->find("b")->raw(), R"({"a":5})");
  // Counts members as written, repeated names included.
  EXPECT_EQ(r->size(), 5u);
}

// The request record of a line protocol: three required fields around three
// that may be left out.
constexpr FieldSpec REQUEST_FIELDS[] = {
    {"protocol", Presence::required}, {"query", Presence::required}, {"stats", Presence::defaulted},
    {"compact", Presence::defaulted}, {"limit", Presence::defaulted}, {"items", Presence::required},
};
// The order of the fields matters twice: it gives the position in the array form and the index
// passed to the callback. Moving or inserting a field means changing the case labels in
// read_request.
constexpr RecordShape REQUEST{"BatchRequest", REQUEST_FIELDS};

// The initial values are what a caller gets for fields left out of the document.
struct Request {
  uint32_t protocol = 0;
  std::string query;
  bool compact = false;
  std::optional<int64_t> limit;
  std::vector<std::string> items;
};

// Parsing comes first, so a syntax error is returned before any field is looked at. The parser
// ends with this function, which is possible because Request owns its strings.
ParseResult<Request> read_request(std::string_view text, const RecordShape& shape = REQUEST) {
  Parser p;
  auto doc = p.parse(text);
  if (!doc) return std::unexpected(doc.error());
  Request r;
  auto st = read_record(*doc, shape, [&](size_t field, View v) -> ParseStatus {
    switch (field) {
      case 0: return decode(v, r.protocol);
      case 1: return decode(v, r.query);
      // Only the type of this field is checked; its contents are not stored.
      case 2: return v.is_object() ? ParseStatus{} : std::unexpected(v.invalid_type("a map"));
      case 3: return decode(v, r.compact);
      case 4: return decode(v, r.limit);
      // Null is accepted for this field and gives nullopt, whereas null for `protocol` is an
      // error.
      case 5: return decode(v, r.items);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return r;
}

TEST(JsonReader, ReadsRecordsFromObjectsAndPositionalArrays) {
  // One request in three spellings: with an unknown member, which is skipped, with members in
  // another order, and as a positional array.
  for (std::string_view text : {
           R"({"protocol":2,"query":"q","items":["a","b"],"compact":true,"extra":[{"x":[1]}]})",
           R"( {"items":["a","b"],"compact":true,"limit":null,"query":"q","protocol":2} )",
           R"([2,"q",{},true,null,["a","b"]])",
       }) {
    auto r = read_request(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->protocol, 2u);
    EXPECT_EQ(r->query, "q");
    EXPECT_TRUE(r->compact);
    EXPECT_EQ(r->limit, std::nullopt);
    EXPECT_EQ(r->items, (std::vector<std::string>{"a", "b"}));
  }
}

TEST(JsonReader, RefusesRecordsWithTheFieldTexts) {
  struct Case {
    std::string_view text, want;
  };
  // A missing field is reported at the closing brace, the first in shape order. A wrong scalar is
  // placed at its last byte, a wrong array or object at its opening one. In the array form a short
  // length is the index of the first required field without an element: `[2,"q"]` gives 5, because
  // indexes 2 to 4 are defaulted and `items` is index 5. Too many elements fail where the seventh
  // begins.
  for (auto [text, want] : std::initializer_list<Case>{
           {R"({"query":"q"})", "missing field `protocol` at line 1 column 13"},
           {R"({"protocol":2,"query":"q"})", "missing field `items` at line 1 column 26"},
           {"{\n}", "missing field `protocol` at line 2 column 1"},
           {R"({"protocol":2,"compact":true,"compact":false})", "duplicate field `compact` at line 1 column 38"},
           {R"({"compact":true,"protocol":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 30"},
           {R"({"protocol":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
           {R"({"protocol":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
           {R"({"protocol":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 15"},
           {R"({"protocol":null})", "invalid type: null, expected u32 at line 1 column 16"},
           {R"({"protocol":2,"query":["q"]})", "invalid type: sequence, expected a string at line 1 column 23"},
           {R"({"protocol":2,"query":"q","stats":null})", "invalid type: null, expected a map at line 1 column 38"},
           {R"({"protocol":2,"query":"q","compact":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 41"},
           {R"({"protocol":2,"query":"q","limit":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 37"},
           {R"({"protocol":2,"query":"q","limit":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53"},
           {R"({"protocol":2,"query":"q","items":{}})", "invalid type: map, expected a sequence at line 1 column 35"},
           {R"({"protocol":2,"query":"q","items":["a",true]})", "invalid type: boolean `true`, expected a string at line 1 column 43"},
           {"[]", "invalid length 0, expected struct BatchRequest with 6 elements at line 1 column 2"},
           {"[2]", "invalid length 1, expected struct BatchRequest with 6 elements at line 1 column 3"},
           {R"([2,"q"])", "invalid length 5, expected struct BatchRequest with 6 elements at line 1 column 7"},
           {R"([2,"q",{},true,null])", "invalid length 5, expected struct BatchRequest with 6 elements at line 1 column 20"},
           {R"([2,"q",{},true,null,[],0])", "invalid length 7, expected struct BatchRequest with 6 elements at line 1 column 24"},
           {R"([2,"q",{},true,null,[],[0]])", "invalid length 7, expected struct BatchRequest with 6 elements at line 1 column 24"},
           {R"("request")", "invalid type: string \"request\", expected struct BatchRequest at line 1 column 9"},
           {"17", "invalid type: integer `17`, expected struct BatchRequest at line 1 column 2"},
           // Syntax comes first: the whole document is checked before its fields.
           {R"({"protocol":2,"protocol":2} x)", "trailing characters at line 1 column 29"},
       }) {
    auto r = read_request(text);
    EXPECT_EQ(r ? "parsed" : r.error().to_string(), want) << text;
  }
}

TEST(JsonReader, HonoursRecordOptions) {
  // Works on a copy, so the other tests keep the lenient shape. An unknown name is now refused at
  // the end of the name, before its value, and a positional array at its opening bracket.
  RecordShape strict = REQUEST;
  strict.deny_unknown = true;
  strict.array_form = false;
  struct Case {
    std::string_view text, want;
  };
  for (auto [text, want] : std::initializer_list<Case>{
           {R"({"protocol":2,"limits":5})", "unknown field `limits`, expected one of `protocol`, `query`, `stats`, `compact`, `limit`, `items` at line 1 column 22"},
           {R"([2,"q",{},true,null,[]])", "invalid type: sequence, expected struct BatchRequest at line 1 column 1"},
       }) {
    auto r = read_request(text, strict);
    EXPECT_EQ(r ? "parsed" : r.error().to_string(), want) << text;
  }
  // An optional field is not treated like a defaulted one in the array form: the empty array is
  // refused here, while `[2,"q"]` above passes over its three defaulted fields.
  constexpr FieldSpec ONE[] = {{"only", Presence::optional}};
  constexpr FieldSpec TWO[] = {{"a"}, {"b"}};
  Parser p;
  EXPECT_EQ(read_record(*p.parse("[]"), RecordShape{"One", ONE}, [](size_t, View) { return ParseStatus{}; })
                .error()
                .to_string(),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
  // The wording follows the number of known fields: `one of` with a list for six, `or` between
  // two, and a sentence of its own for none.
  EXPECT_EQ(read_record(*p.parse(R"({"c":1})"), RecordShape{"Two", TWO, true, true},
                        [](size_t, View) { return ParseStatus{}; })
                .error()
                .message,
            "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(read_record(*p.parse(R"({"c":1})"), RecordShape{"None", {}, true, true},
                        [](size_t, View) { return ParseStatus{}; })
                .error()
                .message,
            "unknown field `c`, there are no fields");
}

TEST(JsonReader, ReadsEnumerationVariants) {
  constexpr std::string_view NAMES[] = {"explicit", "published_sessions"};
  struct Case {
    std::string_view text, want;
  };
  // A variant is either a plain string or an object with one key and the value null; the result is
  // its index in NAMES. Two keys are refused at the opening brace. The enum's name only appears
  // when the value has neither form.
  for (auto [text, want] : std::initializer_list<Case>{
           {R"("published_sessions")", "1"},
           {R"({"explicit":null})", "0"},
           {R"("other")", "unknown variant `other`, expected `explicit` or `published_sessions` at line 1 column 7"},
           {R"({"explicit":1})", "invalid type: integer `1`, expected unit variant at line 1 column 13"},
           {R"({"explicit":null,"published_sessions":null})", "invalid length 2, expected map with a single key at line 1 column 1"},
           {"null", "invalid type: null, expected enum ScanEligibility at line 1 column 4"},
       }) {
    Parser p;
    // The parse result is dereferenced unchecked, so each row has to be valid JSON.
    auto r = read_unit_variant(*p.parse(text), "ScanEligibility", NAMES);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string(), want) << text;
  }
}

}  // namespace
}  // namespace quorl::json
