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
void apply_output(Event& e, ToolOutput out) {
  e.output = std::move(out.output);
  e.output_chars = out.chars;
  e.output_bytes = out.bytes;
  if (out.ok) e.ok = out.ok;
}

void clear_output(Event& e) {
  e.output.clear();
  e.output_chars = 0;
  e.output_bytes = 0;
}

size_t skip_json_space(std::string_view s, size_t i) {
  while (i < s.size() && is_json_space(s[i])) ++i;
  return i;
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
  auto output = payload.output ? parse_raw_json(parsers.value, *payload.output) : std::nullopt;
  if (output)
    apply_output(e, codex_tool_output(parsers.inner, *output));
  else
    clear_output(e);
}

std::optional<CodexToolEvents::PreparedOutput> CodexToolEvents::prepare_output(std::string_view line, size_t pos,
                                                                               EventParsers& parsers) {
  std::optional<std::string_view> call_id;
  bool seen_meta = false, seen_id = false, seen_output = false;
  // An output string is only measured here; anything else is parsed and
  // stays in a parser of its own while the rest of the members are scanned.
  std::optional<json::StringScan> literal_scan;
  std::string_view literal;
  std::optional<json::View> parsed;
  // Members in compact form, `,"key":value` each, then the payload's and the
  // line's closing braces. A key with an escape or outside ASCII is none of
  // the names below, so it takes the full parse too.
  while (pos < line.size() && line[pos] == ',') {
    if (pos + 1 >= line.size() || line[pos + 1] != '"') return std::nullopt;
    const size_t key_start = pos + 2;
    const void* quote = std::memchr(line.data() + key_start, '"', line.size() - key_start);
    if (!quote) return std::nullopt;
    const size_t key_end = static_cast<size_t>(static_cast<const char*>(quote) - line.data());
    const std::string_view key = line.substr(key_start, key_end - key_start);
    if (key_end + 1 >= line.size() || line[key_end + 1] != ':') return std::nullopt;
    const size_t value_start = skip_json_space(line, key_end + 2);
    if (key == "output") {
      if (seen_output) return std::nullopt;
      seen_output = true;
      if (value_start < line.size() && line[value_start] == '"') {
        auto scan = json::scan_string(line, value_start);
        if (!scan) return std::nullopt;
        literal_scan = *scan;
        literal = line.substr(value_start, scan->end - value_start);
        pos = scan->end;
      } else {
        parsed = value_at(parsers.value, line, value_start, MEMBER_DEPTH);
        if (!parsed) return std::nullopt;
        pos = parsed->end_offset();
      }
    } else {
      auto value = value_at(parsers.members, line, value_start, MEMBER_DEPTH);
      if (!value) return std::nullopt;
      if (key == "call_id") {
        if (call_id) return std::nullopt;
        call_id = plain_ascii_string(value->raw());
        if (!call_id) return std::nullopt;
      } else if (key == "internal_chat_message_metadata_passthrough") {
        if (seen_meta || !parse_chat_message_meta(parsers.members, value->raw())) return std::nullopt;
        seen_meta = true;
      } else if (key == "id") {
        if (seen_id || !(value->is_null() || value->is_string())) return std::nullopt;
        seen_id = true;
      } else {
        return std::nullopt;
      }
      pos = value->end_offset();
    }
    if (pos >= line.size() || (line[pos] != ',' && line[pos] != '}')) return std::nullopt;
  }
  if (line.size() - pos < 2 || line[pos] != '}' || line[pos + 1] != '}') return std::nullopt;
  for (size_t i = pos + 2; i < line.size(); ++i)
    if (!is_json_space(line[i])) return std::nullopt;

  PreparedOutput prepared{call_id, std::nullopt};
  if (literal_scan)
    prepared.output = codex_string_output(parsers.value, parsers.inner, literal, *literal_scan);
  else if (parsed)
    prepared.output = codex_tool_output(parsers.inner, *parsed);
  return prepared;
}

void CodexToolEvents::complete(PreparedOutput&& prepared) {
  if (!prepared.call_id) return;
  auto it = waiting_.find(*prepared.call_id);
  if (it == waiting_.end()) return;
  Event& e = events[it->second];
  waiting_.erase(it);
  if (prepared.output)
    apply_output(e, std::move(*prepared.output));
  else
    clear_output(e);
}

bool CodexToolEvents::fast_output(std::string_view line, size_t members, EventParsers& parsers) {
  auto prepared = prepare_output(line, members, parsers);
  if (!prepared) return false;
  complete(std::move(*prepared));
  return true;
}

}  // namespace quorl::ingest::codex
