/*
 * Checks what a tool call shows in its event: the input preview, the output text with its sizes,
 * the success status and the call id. Raw JSON is parsed first and then given to the function
 * under test, which may have to parse again when a string holds JSON. The last tests cover the
 * detection of encrypted payloads, first on bare text and then inside the arguments of
 * send_message.
 */
#include "ingest/codex/tool_io.h"

#include <gtest/gtest.h>

#include <string>

#include "ingest/codex/encrypted.h"

namespace quorl::ingest::codex {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Turns the three states into words, so a failed check prints which one it got and "none" is not
// mistaken for "false".
std::string ok_text(std::optional<bool> ok) { return ok ? (*ok ? "true" : "false") : "none"; }

TEST(CodexToolOutput, ExitStatusFromText) {
  struct Case {
    std::string_view text;
    std::optional<bool> want;
  };
  // The whole run of digits after the marker must be exactly "0" to mean success, so "00" and "10"
  // are failures. A minus sign or a missing digit gives no status, and so does a marker with other
  // case or spacing.
  for (auto [text, want] : std::initializer_list<Case>{
           {"Process exited with code 0", true},
           {"x\nProcess exited with code 0\nOutput: 1", true},
           {"Process exited with code 1", false},
           {"Process exited with code 10", false},
           {"Process exited with code 00", false},
           {"Process exited with code -1", std::nullopt},
           {"Process exited with code ", std::nullopt},
           {"Process exited with code\n0", std::nullopt},
           {"process exited with code 0", std::nullopt},
           // Only the first marker counts.
           {"Process exited with code x; Process exited with code 0", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(ok_text(exit_status_from_text(text)), ok_text(want)) << text;
  }
}

// Each output as a raw JSON value, rendered the way the event shows it.
TEST(CodexToolOutput, RendersEachKindOfValue) {
  struct Case {
    std::string_view raw;
    std::string output;
    uint64_t chars, bytes;
    std::optional<bool> ok;
  };
  // 1000 characters of two bytes each: the event shows 800 and an ellipsis, but the sizes stay
  // 1000 and 2000.
  const std::string thousand = repeat("\u00e9", 1000);
  const std::string thousand_raw = "\"" + thousand + "\"";
  // An exit code of -1 is a failure, but 1e3 and 9223372036854775808, one above the signed 64-bit
  // maximum, give no status. "output" replaces the object only when it is a string; with 7 the
  // whole object is shown. Of a repeated key the last value wins, whereas a rollout line with a
  // repeated field is unreadable.
  for (const Case& c : std::initializer_list<Case>{
           {R"("plain text, Process exited with code 0")", "plain text, Process exited with code 0", 38, 38, true},
           // Leading white space, Unicode included, does not hide an object.
           {R"(" \u00a0 {\"output\":\"built\",\"metadata\":{\"exit_code\":0}}")", "built", 5, 5, true},
           {R"("{not json: Process exited with code 3")", "{not json: Process exited with code 3", 37, 37, false},
           {R"("[1,2]")", "[1,2]", 5, 5, std::nullopt},
           {R"({"output":"x","metadata":{"exit_code":2}})", "x", 1, 1, false},
           // Without "output" the object is its sorted compact text; the exit
           // code wins over the marker in that text.
           {R"({"z":"Process exited with code 0","metadata":{"exit_code":2}})",
            R"({"metadata":{"exit_code":2},"z":"Process exited with code 0"})", 61, 61, false},
           {R"({"output":"Process exited with code 0","metadata":{"exit_code":0.0}})", "Process exited with code 0", 26,
            26, true},
           {R"({"output":"no marker","metadata":{"exit_code":1e3}})", "no marker", 9, 9, std::nullopt},
           {R"({"output":"x","metadata":{"exit_code":9223372036854775808}})", "x", 1, 1, std::nullopt},
           {R"({"output":"x","metadata":{"exit_code":-1}})", "x", 1, 1, false},
           {R"({"output":7,"metadata":[]})", R"({"metadata":[],"output":7})", 26, 26, std::nullopt},
           {R"({"output":"a","output":"b"})", "b", 1, 1, std::nullopt},
           {"42", "42", 2, 2, std::nullopt},
           {"-1.50", "-1.5", 4, 4, std::nullopt},
           {"true", "true", 4, 4, std::nullopt},
           {R"([ {"b":1, "a":2} ])", R"([{"a":2,"b":1}])", 15, 15, std::nullopt},
           {"null", "", 0, 0, std::nullopt},
           {thousand_raw, repeat("\u00e9", 800) + "\u2026", 1000, 2000, std::nullopt},
       }) {
    // Two parsers are needed at once: v belongs to the first and is still being read while the
    // second parses JSON found inside a string.
    json::Parser value, inner;
    auto v = parse_raw_json(value, c.raw);
    ASSERT_TRUE(v) << c.raw;
    ToolOutput got = codex_tool_output(inner, *v);
    EXPECT_EQ(got.output, c.output) << c.raw;
    EXPECT_EQ(got.chars, c.chars) << c.raw;
    EXPECT_EQ(got.bytes, c.bytes) << c.raw;
    EXPECT_EQ(ok_text(got.ok), ok_text(c.ok)) << c.raw;
  }
}

TEST(CodexToolInput, PreviewsQueriesAndCallIds) {
  const ToolInputSummary preview = codex_tool_preview(repeat("ab", 500));
  // 400 pairs make the 800 characters that are kept; the count below is of the full input.
  EXPECT_EQ(preview.summary, repeat("ab", 400) + "\u2026");
  EXPECT_EQ(preview.chars, 1000u);

  struct QueryCase {
    std::string_view action;
    std::optional<std::string> want;
  };
  // A query that is not a string gives way to the list, from which entries that are not strings
  // are dropped. A list with nothing usable gives an empty text, while a "queries" that is no list
  // gives no result.
  for (const QueryCase& c : std::initializer_list<QueryCase>{
           {R"({"type":"search","query":"gtest"})", "gtest"},
           {R"({"query":7,"queries":["a",1,"b"]})", "a \u00b7 b"},
           {R"({"queries":[1]})", ""},
           {R"({"queries":"a"})", std::nullopt},
           {R"(["query"])", std::nullopt},
       }) {
    json::Parser parser;
    EXPECT_EQ(codex_web_search_query(parse_raw_json(parser, c.action)), c.want) << c.action;
  }
  EXPECT_EQ(codex_web_search_query(std::nullopt), std::nullopt);

  struct IdCase {
    std::optional<std::string_view> call_id, id;
    std::string want;
  };
  // Only an absent call id falls back to id, which is taken as it is, leading space included. The
  // generated form joins the file's stem and the line's number.
  for (const IdCase& c : std::initializer_list<IdCase>{
           {"call_1", "item_1", "call_1"},
           {std::nullopt, " item_1", " item_1"},
           {"  ", "item_1", "codex:rollout-x:7"},  // a blank call id does not fall back to id
           {std::nullopt, std::nullopt, "codex:rollout-x:7"},
       }) {
    Payload p;
    p.call_id = c.call_id;
    p.id = c.id;
    EXPECT_EQ(codex_call_id(p, "rollout-x", 7), c.want);
  }
}

TEST(CodexToolInput, CustomInputsAndTheirEncryption) {
  const std::string opaque = "gAAAAAB" + repeat("x", 100);
  auto custom = codex_custom_tool_input(R"({"message":")" + opaque + R"("})", "send_message");
  EXPECT_TRUE(custom.encrypted);
  // The token is 107 characters, and the JSON around it adds 12 before and 2 after.
  EXPECT_EQ(custom.preview.chars, 121u);
  // The same input counts as encrypted only under the name send_message. The text in the next
  // check is not JSON, so the token in it is not looked at.
  EXPECT_FALSE(codex_custom_tool_input(R"({"message":")" + opaque + R"("})", "apply_patch").encrypted);
  EXPECT_FALSE(codex_custom_tool_input("not json " + opaque, "send_message").encrypted);
  auto absent = codex_custom_tool_input(std::nullopt, "send_message");
  EXPECT_EQ(absent.preview.summary, "");
  EXPECT_EQ(absent.preview.chars, 0u);
  EXPECT_FALSE(absent.encrypted);
}

// Gives 26 + 26 + 10 + 2 = 64 different symbols, so text that uses them equally has exactly 6 bits
// of entropy per byte.
std::string alphabet() {
  std::string s;
  for (char c = 'A'; c <= 'Z'; ++c) s += c;
  for (char c = 'a'; c <= 'z'; ++c) s += c;
  for (char c = '0'; c <= '9'; ++c) s += c;
  return s + "+/";
}

TEST(CodexEncryption, OpaquePayloads) {
  // 500 characters that look random but carry no token prefix.
  std::string mixed;
  // 37 is odd, so each run of 64 visits every symbol once, and i / 64 shifts the order from one
  // run to the next. The text is well mixed, which leaves its length as the reason for refusal.
  for (size_t i = 0; i < 500; ++i) mixed += alphabet()[(i * 37 + i / 64) % 64];
  struct Case {
    std::string text;
    bool want;
  };
  // With the prefix, 96 bytes are enough, counted after trimming and with up to two pad signs. A
  // space inside, a third pad or a foreign character refuses the text. Without the prefix the
  // symbols must be evenly spread over a longer text: 512 body bytes pass here and 500 do not.
  for (const Case& c : std::initializer_list<Case>{
           {"gAAAAAB" + repeat("a", 88), false},  // 95 bytes
           {"gAAAAAB" + repeat("a", 89), true},   // 96 bytes
           {"gAAAAAB" + repeat("a", 87) + "==", true},
           {"gAAAAAB" + repeat("a", 86) + "===", false},
           {" \n gAAAAAB" + repeat("a", 89) + "\t", true},
           {"gAAAAAB" + repeat("a", 44) + " " + repeat("a", 44), false},
           {"gAAAAAB" + repeat("-_", 45), true},
           {"gAAAAAB" + repeat("a", 88) + "!", false},
           {repeat(alphabet(), 10), true},       // 640 bytes, exactly 6 bits per byte
           {repeat("Q", 640), false},            // no entropy at all
           {mixed, false},                       // below the entropy length
           {repeat(alphabet(), 8) + "=", true},  // 512 body bytes and a pad
           {repeat("=", 100), false},
           {"", false},
       }) {
    EXPECT_EQ(looks_encrypted_payload(c.text), c.want) << c.text;
  }
}

TEST(CodexEncryption, SendMessageArguments) {
  const std::string opaque = "gAAAAAB" + repeat("aZ09", 30);
  struct Case {
    std::string_view name;
    std::string arguments;
    bool want;
  };
  // The tool name must match exactly, and "message" must be a string that looks encrypted.
  // Arguments that are themselves JSON strings are opened layer by layer, here up to two deep,
  // until an object appears. A token on its own or an object inside a list does not count.
  for (const Case& c : std::initializer_list<Case>{
           {"send_message", R"({"message":")" + opaque + R"("})", true},
           {"send_message_v2", R"({"message":")" + opaque + R"("})", false},
           {"Send_message", R"({"message":")" + opaque + R"("})", false},
           {"send_message", R"({"message":7})", false},
           {"send_message", R"({"text":")" + opaque + R"("})", false},
           {"send_message", R"("{\"message\":\")" + opaque + R"(\"}")", true},
           {"send_message", R"("\"{\\\"message\\\":\\\")" + opaque + R"(\\\"}\"")", true},  // encoded twice
           {"send_message", R"("{\"message\":")", false},
           {"send_message", "\"" + opaque + "\"", false},
           {"send_message", R"([{"message":")" + opaque + R"("}])", false},
       }) {
    json::Parser parser;
    auto v = parse_raw_json(parser, c.arguments);
    ASSERT_TRUE(v) << c.arguments;
    EXPECT_EQ(is_encrypted_send_message(c.name, *v), c.want) << c.name << " " << c.arguments;
  }
}

}  // namespace
}  // namespace quorl::ingest::codex
