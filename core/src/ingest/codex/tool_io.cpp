/*
 * Turns the inputs and outputs of codex tool calls into short previews with their full sizes and a
 * success flag. An output arrives either as a parsed JSON value or as a raw string literal; the
 * literal route decodes only the head where it can, and otherwise parses the literal and joins the
 * value route. Execution result objects go through one function, which prefers a recorded exit
 * code to the exit marker in the text. Nothing is kept between calls except in the parsers the
 * caller passes in.
 */
#include "ingest/codex/tool_io.h"

#include <cstring>

#include "ingest/codex/encrypted.h"
#include "json/writer.h"
#include "text.h"

namespace quorl::ingest::codex {
namespace {

constexpr std::string_view EXIT_MARKER = "Process exited with code ";

// The sizes are those of the uncut text; the characters are counted first because the cut is given
// that count.
ToolOutput rendered(std::string_view text, std::optional<bool> ok) {
  ToolOutput out;
  out.chars = char_count(text);
  out.bytes = text.size();
  out.output = truncate_chars(text, PREVIEW_CHARS, out.chars);
  out.ok = ok;
  return out;
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// The exit marker's verdict, and where the text it was read from ends (just
// past the digits; the whole text when there is no marker).
struct ExitStatus {
  std::optional<bool> ok;
  size_t read_to = 0;
};

// Only the first marker counts, even when no digit follows it. "Process exited with code 0" gives
// true with read_to 26, the 25 bytes of the marker plus one digit; codes 00 and 137 both give
// false.
ExitStatus find_exit_status(std::string_view text) {
  const void* hit = ::memmem(text.data(), text.size(), EXIT_MARKER.data(), EXIT_MARKER.size());
  if (!hit) return {std::nullopt, text.size()};
  const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) + EXIT_MARKER.size();
  size_t digits = 0;
  while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9') ++digits;
  // A sign is no digit, so a code of -1 gives no verdict rather than a failure.
  if (digits == 0) return {std::nullopt, at};
  return {digits == 1 && text[at] == '0', at + digits};
}

}  // namespace

std::optional<json::View> parse_raw_json(json::Parser& parser, std::string_view raw) {
  auto doc = parser.parse(raw);
  if (!doc) return std::nullopt;
  return *doc;
}

ToolInputSummary codex_tool_preview(std::string_view text) {
  ToolInputSummary out;
  out.chars = char_count(text);
  out.summary = truncate_chars(text, PREVIEW_CHARS, out.chars);
  return out;
}

CustomToolInput codex_custom_tool_input(std::optional<std::string_view> input, std::string_view name) {
  CustomToolInput out;
  if (!input) return out;
  // Only a send_message call can be encrypted: other inputs are not parsed.
  if (name == "send_message") {
    json::Parser parser;
    if (auto value = parse_raw_json(parser, *input)) out.encrypted = is_encrypted_send_message(name, *value);
  }
  out.preview = codex_tool_preview(*input);
  return out;
}

// A "query" string wins even when it is empty. A "queries" array without any string gives an empty
// string, not nothing.
std::optional<std::string> codex_web_search_query(std::optional<json::View> action) {
  if (!action || !action->is_object()) return std::nullopt;
  if (auto query = action->find("query")) {
    if (auto text = query->get_string()) return std::string(*text);
  }
  auto queries = action->find("queries");
  if (!queries || !queries->is_array()) return std::nullopt;
  std::string joined;
  // A flag rather than a test of `joined`, so that an empty first query still gets its separator:
  // ["", "b"] becomes " · b".
  bool first = true;
  for (json::View q : queries->elements()) {
    auto text = q.get_string();
    if (!text) continue;
    if (!first) joined += " \u00b7 ";
    first = false;
    joined += *text;
  }
  return joined;
}

// `inner` must not be the parser that `value` came from: `text` is still read after a nested parse
// that fails, and a parser's next parse ends its earlier views.
ToolOutput codex_tool_output(json::Parser& inner, json::View value) {
  switch (value.kind()) {
    case json::Kind::null: return {};
    case json::Kind::string: {
      const std::string_view text = *value.get_string();
      // Older rollouts hold the execution result object as JSON text.
      const std::string_view rest = trim_start_white_space(text);
      if (rest.starts_with('{')) {
        // Text that opens with a brace but is not valid JSON falls through and is shown as plain
        // text, with its leading white space.
        if (auto doc = parse_raw_json(inner, rest); doc && doc->is_object()) {
          ExecOutput exec = exec_output_text(*doc);
          return rendered(exec.text, exec.ok);
        }
      }
      return rendered(text, exit_status_from_text(text));
    }
    case json::Kind::object: {
      ExecOutput exec = exec_output_text(value);
      return rendered(exec.text, exec.ok);
    }
    default: {
      // An array, number or boolean carries no verdict, whatever text it holds.
      std::string text;
      json::append_sorted(text, value);
      return rendered(text, std::nullopt);
    }
  }
}

ToolOutput codex_string_output(json::Parser& value, json::Parser& inner, std::string_view literal,
                               const json::StringScan& scan) {
  std::string head;
  json::decode_string_head(literal, PREVIEW_CHARS, head);
  // A head of white space alone leaves this empty; an opening brace may then still follow beyond
  // the preview.
  const std::string_view rest = trim_start_white_space(head);
  // The exit marker holds nothing an escape stands for, so the literal shows
  // it exactly where the text does, unless a \u escape (which may stand for
  // anything) comes before the end of what was read.
  const std::string_view contents = literal.substr(1, literal.size() - 2);
  const ExitStatus status = find_exit_status(contents);
  const bool marker_exact =
      !scan.unicode_escapes || ::memmem(contents.data(), status.read_to, "\\u", 2) == nullptr;
  // What may hold an object, or cannot be judged from the raw text, is read
  // whole.
  if (rest.starts_with('{') || (rest.empty() && scan.chars > PREVIEW_CHARS) || !marker_exact) {
    auto v = parse_raw_json(value, literal);
    return v ? codex_tool_output(inner, *v) : ToolOutput{};
  }
  ToolOutput out;
  // The sizes come from the scan, which measured the whole literal; `head` holds only its start.
  out.chars = scan.chars;
  out.bytes = scan.decoded_bytes;
  out.ok = status.ok;
  if (scan.chars > PREVIEW_CHARS) head += "\u2026";
  out.output = std::move(head);
  return out;
}

ExecOutput exec_output_text(json::View object) {
  ExecOutput out;
  auto output = object.find("output");
  auto text = output ? output->get_string() : std::nullopt;
  if (text)
    out.text = std::string(*text);
  else
    json::append_sorted(out.text, object);
  auto metadata = object.find("metadata");
  auto code = metadata && metadata->is_object() ? metadata->find("exit_code") : std::nullopt;
  auto exit_code = code ? code->get_i64() : std::nullopt;
  // An exit_code that is no integer counts as absent. The marker is then sought in the text chosen
  // above, which may be the object's own JSON.
  out.ok = exit_code ? std::optional<bool>(*exit_code == 0) : exit_status_from_text(out.text);
  return out;
}

std::optional<bool> exit_status_from_text(std::string_view text) { return find_exit_status(text).ok; }

std::string codex_call_id(const Payload& payload, std::string_view stem, uint64_t line) {
  const std::optional<std::string_view>& chosen = payload.call_id ? payload.call_id : payload.id;
  if (chosen && !is_blank(*chosen)) return std::string(*chosen);
  std::string id = "codex:";
  id += stem;
  id += ':';
  id += std::to_string(line);
  return id;
}

}  // namespace quorl::ingest::codex
