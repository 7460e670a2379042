/*
 * Turns tool calls in message content into events and later fills in their results. Recording
 * appends one event per tool_use block and remembers its index in `pending` under the call id;
 * applying results looks the id up there and completes the event in place. Both steps need the
 * same `events` and `pending`, calls before their results, and `events` must not be reordered or
 * shortened in between.
 */
#include "ingest/claude/events.h"

#include "ingest/helpers.h"
#include "json/reader.h"
#include "text.h"

namespace quorl::ingest {
namespace {

bool has_type(json::View block, std::string_view type) {
  if (!block.is_object()) return false;
  auto t = block.find("type");
  if (!t) return false;
  auto s = t->get_string();
  return s && *s == type;
}

}  // namespace

void record_claude_tool_uses(json::View content, std::string_view session, int64_t ts, uint64_t line_index,
                             std::string_view stem, std::vector<Event>& events, PendingToolCalls& pending,
                             IntakeTally& tally) {
  uint64_t block_index = 0;
  for (json::View block : content.elements()) {
    // Skipped blocks count too: a tool_use after one text block has index 1.
    const uint64_t index = block_index++;
    if (!has_type(block, "tool_use")) continue;

    Event ev;
    ev.agent = "claude";
    ev.session = std::string(session);
    ev.ts = ts;
    auto name = block.find("name");
    auto name_text = name ? name->get_string() : std::nullopt;
    ev.name = name_text ? std::string(*name_text) : std::string("?");
    ev.kind = ev.name == "Task" || ev.name == "Agent" ? "subagent_start" : "tool";

    auto id = block.find("id");
    auto id_text = id ? id->get_string() : std::nullopt;
    const bool own_id = id_text && !trim_white_space(*id_text).empty();
    if (own_id) {
      ev.call_id = std::string(*id_text);
    } else {
      ev.call_id = "claude:";
      ev.call_id += stem;
      ev.call_id += ':' + std::to_string(line_index) + ':' + std::to_string(index);
    }

    if (auto input = block.find("input")) {
      ToolInputSummary summary = tool_input_summary(*input);
      ev.input = std::move(summary.summary);
      ev.input_chars = summary.chars;
    }

    // Must run before the push, while the size is still this event's index. A repeated id then
    // points to the latest call.
    if (own_id) pending.insert_or_assign(ev.call_id, events.size());
    IntakeTally::add(tally.events);
    events.push_back(std::move(ev));
  }
}

void apply_claude_tool_results(json::View content, std::vector<Event>& events, PendingToolCalls& pending) {
  for (json::View block : content.elements()) {
    if (pending.empty()) return;
    if (!has_type(block, "tool_result")) continue;
    auto id = block.find("tool_use_id");
    auto id_text = id ? id->get_string() : std::nullopt;
    // A missing id looks up the empty text, which recording never enters as a key.
    auto it = pending.find(id_text.value_or(std::string_view()));
    if (it == pending.end()) continue;

    Event& ev = events[it->second];
    if (auto result = block.find("content")) {
      ClaudeContentText text = claude_content_text(*result);
      ev.output = std::move(text.output);
      ev.output_chars = text.chars;
      ev.output_bytes = text.bytes;
    }
    auto is_error = block.find("is_error");
    // Only a boolean true means failure; an absent or non-boolean is_error counts as success.
    ev.ok = !(is_error && is_error->get_bool() == std::optional<bool>(true));
    // The first result wins: a second one for the same id finds no entry.
    pending.erase(it);
  }
}

ClaudeContentText claude_content_text(json::View content) {
  auto preview = [](std::string_view full) {
    ClaudeContentText out;
    out.chars = char_count(full);
    out.bytes = full.size();
    out.output = truncate_chars(full, PREVIEW_CHARS, out.chars);
    return out;
  };
  // A string result is measured and previewed where it lies, decoded only as
  // far as the preview reaches: tool output is long and mostly not kept.
  if (auto size = content.string_size()) {
    ClaudeContentText out;
    out.chars = size->chars;
    out.bytes = size->bytes;
    if (size->chars <= PREVIEW_CHARS) {
      out.output = *content.get_string();
    } else {
      json::decode_string_head(content.raw(), PREVIEW_CHARS, out.output);
      out.output += "\u2026";
    }
    return out;
  }
  if (!content.is_array()) return {};
  std::string full;
  for (json::View block : content.elements()) {
    if (!has_type(block, "text")) continue;
    auto text = block.find("text");
    auto piece = text ? text->get_string() : std::nullopt;
    if (!piece) continue;
    // The separators are measured too: "ab" and "cd" give 5 characters. Empty leading pieces add
    // none.
    if (!full.empty()) full += '\n';
    full += *piece;
  }
  return preview(full);
}

}  // namespace quorl::ingest
