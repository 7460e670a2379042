/*
 * Checks how JSON text becomes Codex records: which shapes are accepted, which fail the whole
 * line, and which fields keep their raw source. Payload cases go through ReadPayload, which wraps
 * the payload in a complete line, parses it and reads it as a Line. Session sources, chat metadata
 * and submission lines are read directly with a parser that the test holds.
 */
#include "ingest/codex/records.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl::ingest::codex {
namespace {

// A line around a payload text, read as a Line: the payload, or the error.
struct ReadPayload {
  std::string line;
  json::Parser parser;
  std::optional<Payload> payload;
  std::string error;
  // Tells a failed read from a line whose payload is null: both leave payload empty, but only the
  // null one sets this to true.
  bool read = false;

  // The payload text is pasted in as it is, with no escaping, so a malformed payload makes the
  // whole line malformed. The failure can then come from the parser or from read_line, and either
  // one leaves its text in error.
  explicit ReadPayload(std::string_view payload_text)
      : line(R"({"timestamp":"t","type":"response_item","payload":)" + std::string(payload_text) + "}") {
    auto doc = parser.parse(line);
    if (!doc) {
      error = doc.error().to_string();
      return;
    }
    Line out;
    if (auto st = read_line(*doc, out); !st) {
      error = st.error().to_string();
      return;
    }
    read = true;
    payload = out.payload;
  }
};

TEST(CodexRecords, UnreadableLines) {
  for (std::string_view payload : {
           R"({"type":"message","type":"message"})",                  // a repeated field
           R"({"name":7})",                                           // a number in a text field
           R"({"content":["hello"]})",                                // a bare string as a block
           R"({"content":[["input_text"]]})",                         // a block array one short
           R"({"content":{"type":"input_text"}})",                    // content that is no list
           R"({"internal_chat_message_metadata_passthrough":"t1"})",  // a nested record as a string
           R"(["message","user"])",                                   // the array form one short
           R"({"output":[1,)",                                        // malformed JSON
       }) {
    EXPECT_FALSE(ReadPayload(payload).read) << payload;
  }
}

TEST(CodexRecords, NullIsAbsentAndUnknownMembersAreSkipped) {
  ReadPayload r(R"({"extra":[1,2,3],"name":null,"content":null,"type":"message","x":{"y":[{}]}})");
  ASSERT_TRUE(r.payload) << r.error;
  EXPECT_EQ(r.payload->type, "message");
  EXPECT_FALSE(r.payload->name);
  EXPECT_FALSE(r.payload->content);

  // An empty list is present and empty, unlike the null content above, which reads as absent.
  ReadPayload empty(R"({"content":[],"role":"user"})");
  ASSERT_TRUE(empty.payload && empty.payload->content) << empty.error;
  EXPECT_TRUE(empty.payload->content->empty());

  ReadPayload none("null");
  EXPECT_TRUE(none.read);
  EXPECT_FALSE(none.payload);
}

TEST(CodexRecords, RawFieldsKeepTheirSourceText) {
  // Raw fields hold the exact source of the value: quotes, escapes and inner spaces stay, while
  // the spaces around the value are dropped. A null is absent here too, not the text "null".
  ReadPayload r(R"({"output": "a\"b\u00e9" ,"arguments":{"cmd" : ["ls"]},"action":null,"source":[1, 2]})");
  const auto& p = r.payload;
  ASSERT_TRUE(p) << r.error;
  EXPECT_EQ(p->output, R"("a\"b\u00e9")");
  EXPECT_EQ(p->arguments, R"({"cmd" : ["ls"]})");
  EXPECT_FALSE(p->action);
  EXPECT_EQ(p->source, "[1, 2]");
}

TEST(CodexRecords, ReadsTheArrayForms) {
  // Blocks as pairs, and a payload that holds its 21 fields by position.
  std::string positional = R"(["message","user",[["input_text","hi"],{"type":"output_text"}])";
  // The text above fills positions 0 to 2, and the loop adds 3 to 20, which makes 21. Position 16
  // is the call id; the other added ones are null.
  for (int i = 3; i < 21; ++i) positional += i == 16 ? R"(,"c1")" : ",null";
  positional += "]";
  ReadPayload r(positional);
  const auto& p = r.payload;
  ASSERT_TRUE(p) << r.error;
  EXPECT_EQ(p->role, "user");
  EXPECT_EQ(p->call_id, "c1");
  ASSERT_TRUE(p->content);
  ASSERT_EQ(p->content->size(), 2u);
  // The first block came as a pair and the second as an object, so one list may mix both forms.
  // The second has no text member and reads as absent text.
  EXPECT_EQ((*p->content)[0].type, "input_text");
  EXPECT_EQ((*p->content)[0].text, "hi");
  EXPECT_FALSE((*p->content)[1].text);
}

TEST(CodexRecords, SessionSourcesAndChatMetadata) {
  json::Parser parser;
  auto guardian = codex_session_source(parser, R"( {"subagent":{"other":"guardian","thread_spawn":null}} )");
  ASSERT_TRUE(guardian);
  ASSERT_TRUE(guardian->subagent);
  EXPECT_EQ(guardian->subagent->other, "guardian");

  auto spawned = codex_session_source(parser, R"({"subagent":{"thread_spawn":{"agent_path":"/root/a","depth":1}}})");
  ASSERT_TRUE(spawned && spawned->subagent && spawned->subagent->thread_spawn);
  EXPECT_EQ(spawned->subagent->thread_spawn->agent_path, "/root/a");

  // The source must be an object whose subagent is an object too, and nothing but white space may
  // follow it. The last case is a good object with text after it.
  for (std::string_view bad : {R"({"subagent":"review"})", R"("cli")", "null", "7", R"({"subagent":{}} x)"})
    EXPECT_FALSE(codex_session_source(parser, bad)) << bad;

  auto meta = parse_chat_message_meta(parser, " {\"turn_id\":\"t9\"}\n");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->turn_id, "t9");
  // White space around the object was fine above, but a single comma after it fails the read, as
  // does a number for turn_id.
  EXPECT_FALSE(parse_chat_message_meta(parser, R"({"turn_id":"t9"},)"));
  EXPECT_FALSE(parse_chat_message_meta(parser, R"({"turn_id":9})"));
}

TEST(CodexRecords, SubmissionLinesReadTheLightShape) {
  json::Parser parser;
  SubmissionLine s;
  // The images member holds nested values that the checks below do not look at; it is here to show
  // that it does not stop the read.
  auto doc = parser.parse(
      R"({"timestamp":"t","type":"event_msg","payload":{"type":"user_message","message":"hi","images":[{"x":1}]}})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(read_submission_line(*doc, s));
  EXPECT_EQ(s.type, "event_msg");
  ASSERT_TRUE(s.payload);
  EXPECT_EQ(s.payload->message, "hi");

  // A message that is a list fails the read of the line, though the line itself is valid JSON and
  // parses.
  doc = parser.parse(R"({"type":"event_msg","payload":{"type":"user_message","message":["hi"]}})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(read_submission_line(*doc, s));
}

}  // namespace
}  // namespace quorl::ingest::codex
