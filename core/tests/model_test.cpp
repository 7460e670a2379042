/*
 * Covers the step from a RawMessage to a frozen Message and the sorting of messages into classes.
 * Freezing makes the texts shareable and fills in the model source and, where it is zero, the
 * reply length. Classification applies an ordered set of rules to who, model, project, text and
 * side, plus harness prefixes given by the caller. The process-wide prefix list keeps the first
 * value set, so its test runs in a child process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "model.h"
#include "process_capture.h"

namespace quorl {
namespace {

TEST(Freeze, SharesTextsAndFillsDerivedFields) {
  struct Case {
    std::string model;
    std::string reply;
    uint64_t reply_chars;
    std::string_view want_source;
    uint64_t want_chars;
  };
  // A zero reply_chars asks for a count of characters: the accented word is 6 bytes but 5
  // characters, and the four-byte emoji with "!" gives 2. A non-zero count such as 17 is kept even
  // though the text is shorter.
  for (const auto& c : std::initializer_list<Case>{
           {" ", "", 0, "explicit", 0},                 // whitespace is a model
           {"", "abc", 0, "unknown", 3},
           {"m", "h\xc3\xa9llo", 0, "explicit", 5},    // characters, not bytes
           {"m", "h\xc3\xa9llo", 17, "explicit", 17},  // the adapter's count stays
           {"", "\xf0\x9f\x98\x80!", 0, "unknown", 2},
       }) {
    RawMessage raw{.agent = "claude",
                   .project = "/p",
                   .session = "s1",
                   .ts = -7,
                   .turn = 4,
                   .text = "hi",
                   .model = c.model,
                   .reply = c.reply,
                   .reply_chars = c.reply_chars,
                   .side = true,
                   .parent = "p0"};
    Message m = std::move(raw).freeze();
    SCOPED_TRACE(c.model + "|" + c.reply);
    EXPECT_EQ(m.agent, "claude");
    EXPECT_EQ(m.project, "/p");
    EXPECT_EQ(m.session, "s1");
    EXPECT_EQ(m.ts, -7);
    EXPECT_EQ(m.turn, 4u);
    EXPECT_EQ(m.text, "hi");
    // raw sets no who, so this is the default.
    EXPECT_EQ(m.who, "user");
    EXPECT_EQ(m.model, c.model);
    EXPECT_EQ(m.model_source, c.want_source);
    EXPECT_EQ(m.reply, c.reply);
    EXPECT_EQ(m.reply_chars, c.want_chars);
    EXPECT_TRUE(m.side);
    EXPECT_EQ(m.parent, "p0");
  }
}

TEST(Freeze, CopiesShareTheTexts) {
  Message a = RawMessage{.agent = "pi", .text = std::string(1000, 'x')}.freeze();
  Message b = a;
  // Equal addresses show one buffer behind both messages; a deep copy would have its own.
  EXPECT_EQ(a.text.data(), b.text.data());
}

// The defaults describe an ordinary message that classifies as user, so a row names only what it
// changes. Designated initializers must follow this declaration order.
struct ClassCase {
  std::string_view who = "user";
  std::string_view model{};
  std::string_view project = "/home/u/proj";
  std::string_view text = "fix the bug";
  bool side = false;
  MessageClass want;
};

Message message_of(const ClassCase& c) {
  Message m;
  m.agent = "claude";
  m.who = SharedStr(c.who);
  m.model = SharedStr(c.model);
  m.project = SharedStr(c.project);
  m.text = SharedStr(c.text);
  m.side = c.side;
  return m;
}

// Rows that match two rules fix the precedence: recap, synthetic, control, harness, subagent, then
// user when nothing matches. For example, "continue" in a CONTROL_arm project is control rather
// than harness, and a verifier prompt on a side message is harness rather than subagent.
TEST(Classify, FirstMatchingRuleDecides) {
  using enum MessageClass;
  // Near misses mark how strict each rule is. The model is trimmed but case-sensitive. "continue"
  // is trimmed, including the wide space U+3000, and must be the whole text in either case, while
  // the bracketed interruption is matched as a prefix. Project rules look at single path segments,
  // split at slashes and backslashes: "vo-exp" matches but "vo-exp2" does not, and "run_control7"
  // matches where "a_control_b" does not.
  for (const auto& c : std::initializer_list<ClassCase>{
           {.want = user},
           {.who = "recap", .model = "<synthetic>", .text = "continue", .want = recap},
           {.model = " <synthetic>\n", .text = "continue", .want = synthetic},
           {.model = "<Synthetic>", .want = user},
           {.text = "Request interrupted by user", .want = control},
           {.text = "  [Request interrupted by user for tool use] and more", .want = control},
           {.text = "Request interrupted by user.", .want = user},
           {.text = "\u3000 CONTINUE \n", .want = control},
           {.text = "Continue", .want = control},
           {.text = "continue please", .want = user},
           {.text = "Request interrupted by user", .side = true, .want = control},
           {.project = "/tmp/CONTROL_arm/x", .text = "continue", .want = control},
           {.project = "/tmp/CONTROL_arm/x", .want = harness},
           {.project = "/tmp/vo-exp", .want = harness},
           {.project = "/tmp/VO-EXP/", .want = harness},
           {.project = "/tmp/vo-exp2", .want = user},
           {.project = "C:\\work\\_probe\\a", .want = harness},
           {.project = "run_control7", .want = harness},
           {.project = "/x/Haiku-Control-b", .want = harness},
           {.project = "/x/haiku-treatment", .want = harness},
           {.project = "/x/my_probe", .want = user},
           {.project = "/x/a_control_b", .want = user},
           {.text = " \t You are an independent verifier. Check this.", .want = harness},
           {.text = "you are an independent verifier.", .want = user},
           {.text = "Return only valid JSON that matches the schema below.\n{}", .want = harness},
           {.text = "You are a workflow planner for OpenCode.", .want = harness},
           {.text = "\"Create a file named ok.txt with hi\"", .want = harness},
           {.text = "\"You are working in the current directory.", .want = harness},
           {.text = "\"Stay in this directory. STEP 1: ls", .want = harness},
           {.text = "\"STEP 1: run make", .want = harness},
           {.text = "\"STEP 1: runs", .want = user},
           {.text = "Follow the README in this directory to run the analysis.", .want = harness},
           {.text = "You are an independent verifier.", .side = true, .want = harness},
           {.side = true, .want = subagent},
           {.text = "  [subagent task] find it", .want = subagent},
           {.text = "[subagent message] done", .want = subagent},
           {.text = "[Subagent task] find it", .want = user},
           {.text = "", .want = user},
       }) {
    EXPECT_EQ(classify_message_text(message_of(c), {}), c.want)
        << "who=" << c.who << " model=" << c.model << " project=" << c.project << " text=" << c.text
        << " side=" << c.side;
  }
}

TEST(Classify, GivenPrefixesMatchTheStartTrimmedTextExactly) {
  std::vector<std::string> prefixes = {"## Eval", "<harness>"};
  for (const auto& c : std::initializer_list<ClassCase>{
           {.text = "## Eval run 3", .want = MessageClass::harness},
           {.text = "\n  <harness> go", .want = MessageClass::harness},
           {.text = "## eval run 3", .want = MessageClass::user},
           {.text = "x ## Eval", .want = MessageClass::user},
           {.text = "Request interrupted by user", .want = MessageClass::control},
       }) {
    EXPECT_EQ(classify_message_text(message_of(c), prefixes), c.want) << c.text;
  }
}

TEST(Classify, LabelsFollowTheStoredOrder) {
  const char* want[] = {"user", "subagent", "synthetic", "control", "recap", "harness"};
  // The numeric values differ from the rule order: recap is 4 but is matched before synthetic,
  // which is 2. Moving an enumerator would pair a number with another label.
  for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(message_class_label(static_cast<MessageClass>(i)), want[i]);
}

TEST(EmitHarnessPrefixes, AreEmptyUntilSetAndKeepTheFirstList) {
  testing::TempDir dir;
  auto report = dir / "report";
  // The child hands its findings back through a file. The local stream closes when the lambda
  // returns, which flushes the text before the parent reads it.
  int status = testing::run_in_child([&] {
    std::ofstream out(report);
    out << emit_harness_prefixes().size() << '\n';
    std::vector<std::string> first = {"A", "B"};
    set_emit_harness_prefixes(first);
    first[0] = "changed";  // the list was copied
    set_emit_harness_prefixes(std::vector<std::string>{"C"});
    set_emit_harness_prefixes({});
    for (const auto& p : emit_harness_prefixes()) out << p << '\n';
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(testing::read_file(report), "0\nA\nB\n");
}

}  // namespace
}  // namespace quorl
