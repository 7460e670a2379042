/*
 * Pins how a Codex rollout's identity is worked out from its path, its header values and its
 * payload texts, mostly through tables of input and expected result. The session id taken from a
 * file name is also the fallback when a message shell is built without a known session. The
 * notification cases depend on the line lookup rules tested after them: a key must start its line,
 * and the first such line decides. Absence is expressed as nullopt and is kept apart from an empty
 * string, which matters most for the parent of a message. The tests share no state and read no
 * files, so the paths need not exist.
 */
#include "ingest/codex/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::ingest::codex {
namespace {

// The id is the last five dash-separated groups of the stem, or the whole stem when there are
// fewer than five. The groups are not checked for hex digits or length, so "z-a-b-c-d-e" gives
// "a-b-c-d-e".
TEST(CodexIdentity, SessionIdFromTheFileName) {
  struct Case {
    std::string_view path, want;
  };
  // An empty group counts too: "x--a-b-c-d" splits into x, an empty group, a, b, c and d, so its
  // last five join to "-a-b-c-d". A name of just ".jsonl" has no extension and is its own stem,
  // while a name that is not UTF-8 gives an empty id.
  for (auto [path, want] : std::initializer_list<Case>{
           {"/s/2025/05/01/rollout-2025-05-01T10-00-00-019a0000-0000-7000-8000-00000000000a.jsonl",
            "019a0000-0000-7000-8000-00000000000a"},
           {"rollout-x.jsonl", "rollout-x"},
           {"a-b-c-d-e.jsonl", "a-b-c-d-e"},
           {"z-a-b-c-d-e.jsonl", "a-b-c-d-e"},
           {"-a-b-c-d-e.jsonl", "a-b-c-d-e"},
           {"x--a-b-c-d.jsonl", "-a-b-c-d"},
           {"a.b.jsonl", "a.b"},
           {".jsonl", ".jsonl"},
           {"/s/..", ""},
           {"/s/r\xff-a.jsonl", ""},
       }) {
    EXPECT_EQ(codex_session_id_from_path(path), want) << path;
  }
  EXPECT_EQ(codex_session_id("known", "rollout-x.jsonl"), "known");
  EXPECT_EQ(codex_session_id(std::nullopt, "rollout-x.jsonl"), "rollout-x");
}

TEST(CodexIdentity, MessageShells) {
  // The empty last argument still makes this a side message: the presence of a parent decides, not
  // its content.
  RawMessage side = new_codex_message("/s/rollout-x.jsonl", std::nullopt, std::nullopt, "2025-05-01T10:00:00Z", 3, "");
  EXPECT_EQ(side.agent, "codex");
  EXPECT_EQ(side.project, "unknown");
  EXPECT_EQ(side.session, "rollout-x");
  EXPECT_EQ(side.ts, 1746093600000);
  EXPECT_EQ(side.turn, 3u);
  EXPECT_TRUE(side.side);
  EXPECT_EQ(side.parent, "");

  // A time that cannot be parsed becomes 0 and the message is still built.
  RawMessage plain = new_codex_message("/s/rollout-x.jsonl", "app", "s1", "yesterday", 0, std::nullopt);
  EXPECT_EQ(plain.project, "app");
  EXPECT_EQ(plain.session, "s1");
  EXPECT_EQ(plain.ts, 0);
  EXPECT_FALSE(plain.side);
  EXPECT_TRUE(plain.text.empty() && plain.model.empty() && plain.reply.empty());
  EXPECT_EQ(plain.reply_chars, 0u);
}

TEST(CodexIdentity, GuardianSources) {
  struct Case {
    std::optional<std::string_view> source;
    bool want;
  };
  // The match is exact and case-sensitive, and "other" must sit in an object one level down. An
  // array may stand for the outer object, but a bare string in the inner object's place is
  // refused.
  for (auto [source, want] : std::initializer_list<Case>{
           {R"({"subagent":{"other":"guardian"}})", true},
           {R"({"subagent":{"other":"guardian","thread_spawn":{"agent_path":"/root/g"}}})", true},
           {R"(["guardian"])", false},
           {R"([{"other":"guardian","thread_spawn":null}])", true},
           {R"({"subagent":{"other":"Guardian"}})", false},
           {R"({"subagent":"guardian"})", false},
           {R"("guardian")", false},
           {"{", false},
           {std::nullopt, false},
       }) {
    EXPECT_EQ(codex_is_guardian_source(source), want) << source.value_or("(none)");
  }
}

Payload notification(std::optional<std::string_view> recipient, std::vector<Block> content,
                     std::optional<std::string_view> author = std::nullopt) {
  Payload p;
  p.type = "agent_message";
  p.recipient = recipient;
  p.author = author;
  p.content = std::move(content);
  return p;
}

TEST(CodexIdentity, SubagentNotifications) {
  struct Case {
    Payload payload;
    std::optional<std::string> want;
  };
  const std::string_view me = "/root/me";
  // An explicit author beats the Sender line, hence "/a" over "/root". A message with a blank
  // payload shows its task name, and a task with no name shows the agent path.
  for (const Case& c : std::initializer_list<Case>{
           {notification(me, {{"input_text", "Message Type: NEW_TASK\nTask name: index\nSender: /root"}}),
            "[subagent task] index (from /root)"},
           {notification(me, {{"input_text", "Message Type: NEW_TASK\r\nTask name: index\r\nSender: /root"}}, "/a"),
            "[subagent task] index (from /a)"},
           {notification(me, {{"input_text", "Message Type: FOLLOWUP_TASK"}}), "[subagent message] /root/me"},
           {notification(me, {{"input_text", "Message Type: MESSAGE\nSender: x\nPayload:\n body  "}}),
            "[subagent message] body"},
           {notification(me, {{"input_text", "Message Type: MESSAGE inline Payload: here"}}), std::nullopt},
           {notification(me, {{"input_text", "Message Type: MESSAGE\nTask name: t\nnote Payload:   \n"}}),
            "[subagent message] t"},
           {notification(me, {{"input_text", "Message Type: message"}}), std::nullopt},
           {notification(me, {{"input_text", "Message Type:\nMessage Type: NEW_TASK"}}), std::nullopt},
           {notification(me, {{"input_text", " Message Type: NEW_TASK"}}), std::nullopt},
           {notification("/root/other", {{"input_text", "Message Type: NEW_TASK"}}), std::nullopt},
           {notification(std::nullopt, {{"input_text", "Message Type: NEW_TASK"}}), std::nullopt},
           {notification(me, {{"image", "Message Type: NEW_TASK"}}), std::nullopt},
       }) {
    EXPECT_EQ(render_subagent_notification(c.payload, me), c.want);
  }
  // Addressed and worded like a notification, so the payload type alone rules it out.
  Payload message = notification(me, {{"input_text", "Message Type: NEW_TASK"}});
  message.type = "message";
  EXPECT_EQ(render_subagent_notification(message, me), std::nullopt);
}

TEST(CodexIdentity, LineValues) {
  EXPECT_EQ(line_value("a: 1\nb:  two \nb: 3", "b:"), "two");
  // The first matching line settles the result even when its value is empty; the later "b: 3" is
  // not tried.
  EXPECT_EQ(line_value("b:\nb: 3", "b:"), std::nullopt);
  EXPECT_EQ(line_value("  b: 1", "b:"), std::nullopt);
  EXPECT_EQ(line_value("b: 1\r", "b:"), "1");
  EXPECT_EQ(line_value("", "b:"), std::nullopt);
}

TEST(CodexIdentity, UuidsAndDistinctTexts) {
  constexpr std::string_view A = "019a0000-0000-7000-8000-0000000000aa";
  constexpr std::string_view B = "019a0000-0000-7000-8000-0000000000AA";
  EXPECT_TRUE(is_uuid_v7(A));
  EXPECT_TRUE(is_uuid_v7(B));
  for (std::string_view bad : {"019a0000-0000-4000-8000-0000000000aa", "019a0000-0000-7000-8000-0000000000a",
                               "019a0000_0000-7000-8000-0000000000aa", "019a0000-0000-7000-8000-0000000000ag"})
    EXPECT_FALSE(is_uuid_v7(bad)) << bad;
  // Bytes decide: lower-case letters sort after upper-case ones.
  EXPECT_EQ(later_uuid_v7(A, B), A);
  // The result is the first argument or nothing, never the second, and both must be version 7 ids.
  EXPECT_EQ(later_uuid_v7(B, A), std::nullopt);
  EXPECT_EQ(later_uuid_v7(A, A), std::nullopt);
  EXPECT_EQ(later_uuid_v7(std::nullopt, A), std::nullopt);
  EXPECT_EQ(later_uuid_v7(A, "rollout-x"), std::nullopt);

  EXPECT_EQ(distinct_text("a", "b"), "a");
  EXPECT_EQ(distinct_text("a", "a"), std::nullopt);
  EXPECT_EQ(distinct_text("", "b"), std::nullopt);
  EXPECT_EQ(distinct_text(std::nullopt, "b"), std::nullopt);
}

}  // namespace
}  // namespace quorl::ingest::codex
