#include "ingest/gemini/chat.h"

#include <optional>
#include <string>
#include <string_view>

#include "fs/path_components.h"
#include "fs/source_text.h"
#include "ingest/file_intake.h"
#include "ingest/helpers.h"
#include "json/member.h"
#include "json/reader.h"
#include "text.h"

namespace quorl::ingest {
namespace {

using json::string_member;

constexpr std::string_view AGENT = "gemini";
constexpr std::string_view NOT_A_CHAT = "chat is not a JSON object with an array of messages";

// A chat file, as far as the parser reads it (every other key, and every
// value of another type than the one named, is ignored):
//   sessionId   string   the session of every row
//   messages    array    the conversation's elements, in order:
//     type        string   "user", "gemini" (the agent), "info" (a notice)
//     timestamp   string   RFC 3339
//     content     string   the human text, or one piece of the reply; newer
//                          chats hold the human text as an array of parts
//                          [{"text": ...}, ...]
//     model       string   the model that answered ("gemini" elements)
//     toolCalls   array    the element's tool calls:
//       name        string
//       args        any      the call's input
//       result      array    of {functionResponse: {response: {output: string}}}
//       status      string   "success", "error" or "failed"
//       id          string
// A repeated key reads as its last occurrence.

// The human text of a "user" element: a string as it is, or the "text" parts
// of an array joined by line feeds; anything else reads as empty.
std::string user_text(json::View element) {
  auto content = element.find("content");
  if (!content) return {};
  if (auto s = content->get_string()) return std::string(*s);
  std::string text;
  for (json::View part : content->elements()) {
    auto piece = string_member(part, "text");
    if (!piece) continue;
    if (!text.empty()) text += '\n';
    text += *piece;
  }
  return text;
}

// The outputs of a call's function responses, one per line.
std::string joined_output(json::View call) {
  std::string out;
  auto result = call.find("result");
  if (!result || !result->is_array()) return out;
  for (json::View r : result->elements()) {
    auto fr = r.find("functionResponse");
    auto response = fr ? fr->find("response") : std::nullopt;
    auto output = response ? string_member(*response, "output") : std::nullopt;
    if (!output) continue;
    if (!out.empty()) out += '\n';
    out += *output;
  }
  return out;
}

Event tool_event(json::View call, std::string_view session, int64_t ts, size_t element, size_t index) {
  Event e;
  e.agent = AGENT;
  e.session = std::string(session);
  e.ts = ts;
  e.kind = "tool";
  e.name = std::string(string_member(call, "name").value_or("?"));
  if (auto args = call.find("args")) {
    ToolInputSummary input = tool_input_summary(*args);
    e.input = std::move(input.summary);
    e.input_chars = input.chars;
  }
  const std::string output = joined_output(call);
  e.output = truncate_chars(output, PREVIEW_CHARS);
  e.output_chars = char_count(output);
  e.output_bytes = output.size();
  if (auto status = string_member(call, "status")) {
    if (*status == "success")
      e.ok = true;
    else if (*status == "error" || *status == "failed")
      e.ok = false;
  }
  auto id = string_member(call, "id");
  if (id && !trim_white_space(*id).empty())
    e.call_id = std::string(*id);
  else
    e.call_id = "gemini:" + std::to_string(element) + ":" + std::to_string(index);
  return e;
}

}  // namespace

ParsedSource read_gemini_chat(const std::filesystem::path& path, IntakeTally& tally) {
  ParsedSource out;
  auto read = read_source_file(path);
  if (!read) {
    out.cause = note_unreadable_source(tally, AGENT, path, read.error());
    out.outcome = ReadOutcome::Skipped;
    return out;
  }
  const std::string_view text = *read;

  // A text that is no chat is counted as one error and named: the read
  // refuses replacement, so the file's last good rows stand in for it.
  auto unusable = [&](std::string reason, std::string note) {
    IntakeTally::add(tally.seen);
    intake_note(tally, note);
    out.outcome = ReadOutcome::Invalid;
    out.cause = unusable_source(AGENT, path, std::move(reason));
    return std::move(out);
  };
  json::Parser parser;
  auto doc = parser.parse(text);
  if (!doc) {
    std::string reason = doc.error().to_string();
    return unusable(reason, reason + ": " + std::string(utf8_head(text, 80)));
  }
  auto elements = doc->is_object() ? doc->find("messages") : std::nullopt;
  if (!doc->is_object() || (elements && !elements->is_array()))
    return unusable(std::string(NOT_A_CHAT), std::string(NOT_A_CHAT));

  // Without a session of its own the file is named after its stem.
  std::optional<std::string_view> session_id = string_member(*doc, "sessionId");
  std::string session;
  if (session_id) {
    session = std::string(*session_id);
  } else if (auto name = final_name(path)) {
    session = lossy_utf8(name_stem(*name));
  }

  if (!elements) return out;

  std::vector<RawMessage> turns;
  size_t index = 0;
  for (json::View element : elements->elements()) {
    const size_t element_index = index++;
    IntakeTally::add(tally.seen);
    if (!element.is_object()) {
      IntakeTally::add(tally.non_human);
      continue;
    }
    const std::string_view type = string_member(element, "type").value_or("");
    const int64_t ts = rfc3339_to_ms(string_member(element, "timestamp"));

    if (type == "user") {
      std::string said = user_text(element);
      if (trim_white_space(said).empty()) {
        IntakeTally::add(tally.empty_text);
      } else if (is_injected_text(said)) {
        IntakeTally::add(tally.wrapper);
      } else {
        IntakeTally::add(tally.rows);
        RawMessage& m = turns.emplace_back();
        m.agent = AGENT;
        m.ts = ts;
        m.turn = static_cast<uint32_t>(turns.size() - 1);
        m.text = std::move(said);
      }
    } else if (type == "gemini") {
      // Replies before the first turn have no turn to join; their calls
      // still count as events.
      if (!turns.empty()) {
        RawMessage& last = turns.back();
        if (auto piece = string_member(element, "content")) last.reply_chars += append_capped_text(last.reply, *piece);
        auto model = string_member(element, "model");
        if (last.model.empty() && model && !model->empty()) last.model = std::string(*model);
      }
      if (auto calls = element.find("toolCalls"); calls && calls->is_array()) {
        size_t call_index = 0;
        for (json::View call : calls->elements()) {
          IntakeTally::add(tally.events);
          out.events.push_back(tool_event(call, session, ts, element_index, call_index++));
        }
      }
      IntakeTally::add(tally.agent_rows);
    } else if (type == "info") {
      IntakeTally::add(tally.meta);
    } else {
      IntakeTally::add(tally.non_human);
    }
  }

  // One session and one project text shared by all the file's messages.
  const SharedStr shared_session(std::move(session));
  const SharedStr project(AGENT);
  out.messages.reserve(turns.size());
  for (RawMessage& raw : turns) {
    Message m = std::move(raw).freeze();
    m.session = shared_session;
    m.project = project;
    out.messages.push_back(std::move(m));
  }
  return out;
}

ParsedSource parse_gemini_chat(const std::filesystem::path& path) {
  IntakeTallyRef tally = intake_register_file(AGENT, path);
  return read_gemini_chat(path, *tally);
}

}  // namespace quorl::ingest
