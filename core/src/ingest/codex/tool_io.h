#pragma once
// What a codex tool event shows of its call and its output: short previews
// (at most PREVIEW_CHARS characters plus "…") with the sizes of the uncut
// texts, the success flag an output carries, the query of a web search, and
// the call id that pairs a call with its output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/codex/records.h"
#include "ingest/helpers.h"

namespace quorl::ingest::codex {

// The whole raw text as one JSON value (white space around it allowed);
// nothing for malformed JSON or nesting 128 deep. The view lives until the
// parser's next parse.
std::optional<json::View> parse_raw_json(json::Parser& parser, std::string_view raw);

// `text` cut to PREVIEW_CHARS characters; chars counts all of it.
ToolInputSummary codex_tool_preview(std::string_view text);

struct CustomToolInput {
  ToolInputSummary preview;
  bool encrypted = false;  // an opaque send_message body
};

// The input of a custom tool call: the text previewed, and whether it is the
// JSON of an encrypted send_message. An absent input previews as nothing.
CustomToolInput codex_custom_tool_input(std::optional<std::string_view> input, std::string_view name);

// A web search's query: the action's "query" string, else its "queries"
// strings joined by " · "; nothing for any other action.
std::optional<std::string> codex_web_search_query(std::optional<json::View> action);

struct ToolOutput {
  std::string output;  // the rendered text cut to PREVIEW_CHARS characters
  uint64_t chars = 0;  // characters of the whole rendered text
  uint64_t bytes = 0;  // its UTF-8 length
  std::optional<bool> ok;
};

// Renders a tool output: a string as itself (or, when it holds a JSON object,
// as that object), an object as `exec_output_text`, null as nothing, any other
// value as its compact JSON. `inner` parses the JSON held in a string.
ToolOutput codex_tool_output(json::Parser& inner, json::View value);

// The same for an output held as a string literal that `json::scan_string`
// measured (`literal` with its quotes): only the head is decoded, unless the
// text may hold an object or the raw literal cannot show its exit marker.
// `value` and `inner` are parsers for those cases.
ToolOutput codex_string_output(json::Parser& value, json::Parser& inner, std::string_view literal,
                               const json::StringScan& scan);

struct ExecOutput {
  std::string text;
  std::optional<bool> ok;
};

// An execution result object: its "output" string (else the object's compact
// JSON), ok from metadata.exit_code when that is a 64-bit integer (0 is
// success), else from the text's exit marker.
ExecOutput exec_output_text(json::View object);

// From the first "Process exited with code " in the text: true for the single
// digit "0", false for any other run of digits, nothing without a digit or
// without the marker.
std::optional<bool> exit_status_from_text(std::string_view text);

// The payload's call_id when present, else its id, unless that is blank;
// then "codex:{stem}:{line}" (which never pairs with an output).
std::string codex_call_id(const Payload& payload, std::string_view stem, uint64_t line);

}  // namespace quorl::ingest::codex
