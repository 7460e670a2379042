#pragma once
// The records of a codex rollout line, read with the shared JSON reader.
//
// Every record reads from an object (keys matched exactly; members it does not
// list are skipped, whatever they hold) or from an array that holds all of its
// fields by position. Every field is optional, and null reads as absent. A text
// field holding anything but a string, a repeated field, a nested record that
// does not read, or nesting 128 deep makes the whole record unreadable.
// Text fields and raw fields are views into the parser that read them and live
// until its next parse; a raw field is the value's exact source text (a string
// keeps its quotes and escapes), left for the code that needs it to parse.

#include <optional>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace quorl::ingest::codex {

// One content block: 1 "type", 2 "text".
struct Block {
  std::optional<std::string_view> type;
  std::optional<std::string_view> text;
};

// Chat metadata of a message: 1 "turn_id".
struct ChatMessageMeta {
  std::optional<std::string_view> turn_id;
};

// The content of a line, fields in declaration (array) order:
//    1 "type"            payload type ("message", "function_call", ...)
//    2 "role"            "user" or "assistant" of a message
//    3 "content"         blocks of a message or notification
//    4 "id"              session id of a header, item id elsewhere
//    5 "cwd"             working directory of a header
//    6 "thread_source"   "subagent" marks a subagent thread
//    7 "parent_thread_id"
//    8 "agent_path"
//    9 "source"          raw: the header's session source
//   10 "author"          sender of an agent_message
//   11 "recipient"       receiver of an agent_message
//   12 "turn_id"         of a task_started event
//   13 "internal_chat_message_metadata_passthrough"
//   14 "model"
//   15 "name"            tool name of a call
//   16 "arguments"       raw: an object, or JSON text inside a string
//   17 "call_id"         pairs a call with its output
//   18 "output"          raw: the output of a tool call
//   19 "input"           input text of a custom tool call
//   20 "status"          of a call
//   21 "action"          raw: a web search's action
struct Payload {
  std::optional<std::string_view> type;
  std::optional<std::string_view> role;
  std::optional<std::vector<Block>> content;
  std::optional<std::string_view> id;
  std::optional<std::string_view> cwd;
  std::optional<std::string_view> thread_source;
  std::optional<std::string_view> parent_thread_id;
  std::optional<std::string_view> agent_path;
  std::optional<std::string_view> source;
  std::optional<std::string_view> author;
  std::optional<std::string_view> recipient;
  std::optional<std::string_view> turn_id;
  std::optional<ChatMessageMeta> meta;
  std::optional<std::string_view> model;
  std::optional<std::string_view> name;
  std::optional<std::string_view> arguments;
  std::optional<std::string_view> call_id;
  std::optional<std::string_view> output;
  std::optional<std::string_view> input;
  std::optional<std::string_view> status;
  std::optional<std::string_view> action;
};

// One rollout line: 1 "timestamp" (RFC 3339), 2 "type", 3 "payload".
struct Line {
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> type;
  std::optional<Payload> payload;
};

// The light shape of a line that may carry a user submission:
// 1 "type", 2 "payload" {1 "type", 2 "message"}.
struct SubmissionPayload {
  std::optional<std::string_view> type;
  std::optional<std::string_view> message;
};
struct SubmissionLine {
  std::optional<std::string_view> type;
  std::optional<SubmissionPayload> payload;
};

// A session header's source: 1 "subagent" {1 "thread_spawn" {1 "agent_path"},
// 2 "other"}; "other" is "guardian" for an approval-review rollout.
struct ThreadSpawn {
  std::optional<std::string_view> agent_path;
};
struct SubagentSource {
  std::optional<ThreadSpawn> thread_spawn;
  std::optional<std::string_view> other;
};
struct SessionSource {
  std::optional<SubagentSource> subagent;
};

json::ParseStatus read_line(json::View v, Line& out);
json::ParseStatus read_submission_line(json::View v, SubmissionLine& out);

// A whole text (white space around it allowed) as one record; nothing when it
// does not read. The views live until the parser's next parse.
std::optional<SessionSource> codex_session_source(json::Parser& parser, std::string_view raw);
std::optional<ChatMessageMeta> parse_chat_message_meta(json::Parser& parser, std::string_view raw);

}  // namespace quorl::ingest::codex
