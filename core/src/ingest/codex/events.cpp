#include "ingest/codex/events.h"

#include <cstring>

#include "ingest/codex/encrypted.h"
#include "ingest/codex/tool_io.h"
#include "ingest/helpers.h"

namespace quorl::ingest::codex {
namespace {

constexpr std::string_view AGENT = "codex";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_value(char c) {
  return is_json_space(c) || c == '"' || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

std::optional<bool> status_ok(std::optional<std::string_view> status) {
  if (status == "completed") return true;
  if (status == "failed" || status == "error") return false;
  return std::nullopt;
}

Event new_event(std::string_view name, const CallSite& site) {
  Event e;
  e.agent = AGENT;
  e.session = std::string(site.session);
  e.ts = site.ts;
  e.kind = "tool";
  e.name = std::string(name);
  return e;
}

// The text of a JSON string that needs no decoding: no escape, ASCII only.
std::optional<std::string_view> plain_ascii_string(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string_view text = raw.substr(1, raw.size() - 2);
  for (unsigned char c : text)
    if (c == '\\' || c >= 0x80) return std::nullopt;
  return text;
}

// The payload sits inside the line object: a member value nests two levels
// below the top, so its own containers get two levels less.
constexpr int MEMBER_DEPTH = json::MAX_DEPTH - 2;

// The value at `offset` when it is followed the way a value in a member list
// must be.
std::optional<json::View> value_at(json::Parser& parser, std::string_view line, size_t offset, int max_depth) {
  auto value = parser.parse_prefix(line, offset, max_depth);
  if (!value) return std::nullopt;
  const size_t end = value->end_offset();
  const bool closed = value->is_string() || value->is_array() || value->is_object();
  if (!closed && end < line.size() && !ends_value(line[end])) return std::nullopt;
  return *value;
}

// An output item's effect on the call it answers: an output that does not
// read (or is absent) leaves the call with an empty output; a verdict
// replaces the call's own.
void apply_output(Event& e, std::optional<json::View> output, json::Parser& inner) {
  if (!output) {
    e.output.clear();
    e.output_chars = 0;
    e.output_bytes = 0;
    return;
  }
  ToolOutput out = codex_tool_output(inner, *output);
  e.output = std::move(out.output);
  e.output_chars = out.chars;
  e.output_bytes = out.bytes;
  if (out.ok) e.ok = out.ok;
}

}  // namespace

std::optional<RawSpan> codex_raw_value_span(json::Parser& parser, std::string_view line, size_t offset, int max_depth) {
  auto value = value_at(parser, line, offset, max_depth);
  if (!value) return std::nullopt;
  return RawSpan{value->raw(), value->end_offset()};
}

void CodexToolEvents::call(const Payload& payload, std::string_view type, const CallSite& site, EventParsers& parsers) {
  const std::string_view name = payload.name ? *payload.name : type == "tool_search_call" ? "tool_search" : "?";
  Event e = new_event(name, site);
  bool encrypted = false;
  if (payload.arguments) {
    // Arguments that do not parse count as null: no input, not encrypted.
    if (auto value = parse_raw_json(parsers.value, *payload.arguments)) {
      encrypted = is_encrypted_send_message(name, *value);
      ToolInputSummary preview;
      if (auto text = value->get_string()) {
        // Arguments are usually JSON text inside a string.
        if (auto nested = parse_raw_json(parsers.inner, *text))
          preview = tool_input_summary(*nested);
        else
          preview = codex_tool_preview(*text);
      } else {
        preview = tool_input_summary(*value);
      }
      e.input = std::move(preview.summary);
      e.input_chars = preview.chars;
    }
  } else {
    CustomToolInput input = codex_custom_tool_input(payload.input, name);
    encrypted = input.encrypted;
    e.input = std::move(input.preview.summary);
    e.input_chars = input.preview.chars;
  }
  if (encrypted) e.kind = "control";
  e.ok = status_ok(payload.status);
  e.call_id = codex_call_id(payload, site.stem, site.line);
  if (payload.call_id && !payload.call_id->empty())
    waiting_.insert_or_assign(std::string(*payload.call_id), events.size());
  events.push_back(std::move(e));
}

void CodexToolEvents::web_search(const Payload& payload, const CallSite& site, EventParsers& parsers) {
  Event e = new_event("web_search", site);
  std::optional<json::View> action = payload.action ? parse_raw_json(parsers.value, *payload.action) : std::nullopt;
  if (auto query = codex_web_search_query(action)) {
    ToolInputSummary preview = codex_tool_preview(*query);
    e.input = std::move(preview.summary);
    e.input_chars = preview.chars;
  }
  e.call_id = codex_call_id(payload, site.stem, site.line);
  events.push_back(std::move(e));
}

void CodexToolEvents::output(const Payload& payload, EventParsers& parsers) {
  if (!payload.call_id) return;
  auto it = waiting_.find(*payload.call_id);
  if (it == waiting_.end()) return;
  Event& e = events[it->second];
  waiting_.erase(it);
  apply_output(e, payload.output ? parse_raw_json(parsers.value, *payload.output) : std::nullopt, parsers.inner);
}

bool CodexToolEvents::fast_output(std::string_view line, size_t pos, EventParsers& parsers) {
  std::optional<std::string_view> call_id;
  std::optional<json::View> output;
  bool seen_meta = false, seen_id = false;
  // Members in compact form, `,"key":value` each, then the payload's and the
  // line's closing braces. A key with an escape or outside ASCII is none of
  // the names below, so it takes the full parse too.
  while (pos < line.size() && line[pos] == ',') {
    if (pos + 1 >= line.size() || line[pos + 1] != '"') return false;
    const size_t key_start = pos + 2;
    const void* quote = std::memchr(line.data() + key_start, '"', line.size() - key_start);
    if (!quote) return false;
    const size_t key_end = static_cast<size_t>(static_cast<const char*>(quote) - line.data());
    const std::string_view key = line.substr(key_start, key_end - key_start);
    if (key_end + 1 >= line.size() || line[key_end + 1] != ':') return false;
    // The output stays parsed in a parser of its own while the rest of the
    // members are scanned.
    const bool is_output = key == "output";
    if (is_output && output) return false;
    auto value = value_at(is_output ? parsers.value : parsers.members, line, key_end + 2, MEMBER_DEPTH);
    if (!value) return false;
    if (is_output) {
      output = *value;
    } else if (key == "call_id") {
      if (call_id) return false;
      call_id = plain_ascii_string(value->raw());
      if (!call_id) return false;
    } else if (key == "internal_chat_message_metadata_passthrough") {
      if (seen_meta || !parse_chat_message_meta(parsers.members, value->raw())) return false;
      seen_meta = true;
    } else if (key == "id") {
      if (seen_id || !(value->is_null() || value->is_string())) return false;
      seen_id = true;
    } else {
      return false;
    }
    pos = value->end_offset();
    if (pos >= line.size() || (line[pos] != ',' && line[pos] != '}')) return false;
  }
  if (line.size() - pos < 2 || line[pos] != '}' || line[pos + 1] != '}') return false;
  for (size_t i = pos + 2; i < line.size(); ++i)
    if (!is_json_space(line[i])) return false;

  if (!call_id) return true;
  auto it = waiting_.find(*call_id);
  if (it == waiting_.end()) return true;
  Event& e = events[it->second];
  waiting_.erase(it);
  apply_output(e, output, parsers.inner);
  return true;
}

}  // namespace quorl::ingest::codex
