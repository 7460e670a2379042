/*
 * Turns the tool calls and shell commands of one branch into events. The constructor indexes the
 * branch's results by call id; tool_calls and bash_execution then append events through add and
 * fill their outputs through set_output. The entries, the parser and the session text are referred
 * to, not copied, so they must outlive the object.
 */
#include "ingest/pi/events.h"

#include <algorithm>

#include "ingest/helpers.h"
#include "json/reader.h"
#include "text.h"

namespace quorl::ingest::pi {

PiToolEvents::PiToolEvents(const PiEntries& entries, std::span<const uint32_t> branch, std::string_view session,
                           json::Parser& parser)
    : entries_(entries), session_(session), parser_(parser) {
  events.reserve(entries.calls.size());
  for (uint32_t at : branch) {
    const Entry& e = entries.entries[at];
    if (e.role == Role::tool_result && e.tool_call_id) results_.insert_or_assign(*e.tool_call_id, at);
  }
}

void PiToolEvents::set_output(Event& ev, TextRef text) {
  // Outputs are most of a session's bytes and only their preview is kept:
  // the literals are measured where they lie and only the preview decoded.
  piece_chars_.clear();
  uint64_t chars = 0, bytes = 0;
  for (uint32_t i = 0; i < text.count; ++i) {
    // The parser accepted every literal already, so the scan cannot fail.
    auto scan = json::scan_string(entries_.pieces[text.first + i], 0);
    piece_chars_.push_back(scan ? scan->chars : 0);
    // Each piece after the first adds one for the line feed that joins it: pieces of 2 and 3
    // characters count as 2 + 1 + 3 = 6.
    chars += piece_chars_.back() + (i > 0);
    bytes += (scan ? scan->decoded_bytes : 0) + (i > 0);
  }
  ev.output_chars = chars;
  ev.output_bytes = bytes;
  // The same preview as truncate_chars gives of the decoded text.
  uint64_t left = std::min(chars, PREVIEW_CHARS);
  for (uint32_t i = 0; i < text.count && left > 0; ++i) {
    if (i > 0) {
      ev.output += '\n';
      // The joining line feed uses up preview length too and may be the last character that fits.
      if (--left == 0) break;
    }
    json::decode_string_head(entries_.pieces[text.first + i], left, ev.output);
    // A piece can be longer than what is left; the min keeps the unsigned count from wrapping
    // below zero.
    left -= std::min(left, piece_chars_[i]);
  }
  if (chars > PREVIEW_CHARS) ev.output += "\u2026";
}

Event& PiToolEvents::add(const Entry& e, IntakeTally& tally) {
  IntakeTally::add(tally.events);
  // The reference holds only until the next add: the constructor reserves for tool calls alone, so
  // shell events can make the vector grow and move.
  Event& ev = events.emplace_back();
  ev.agent = "pi";
  ev.session = std::string(session_);
  ev.ts = e.message_ts;
  ev.kind = "tool";
  return ev;
}

void PiToolEvents::tool_calls(const Entry& e, IntakeTally& tally) {
  for (uint32_t i = 0; i < e.call_count; ++i) {
    const ToolCallBlock& call = entries_.calls[e.first_call + i];
    Event& ev = add(e, tally);
    ev.name = call.name ? std::string(*call.name) : std::string("?");
    ev.input = call.input.summary;
    ev.input_chars = call.input.chars;
    ev.call_id = call.id ? std::string(*call.id)
                         : "pi:" + std::to_string(e.line) + ":" + std::to_string(call.block);
    // A call without a result on the branch keeps the event's default output and ok.
    if (auto it = results_.find(ev.call_id); it != results_.end()) {
      const Entry& result = entries_.entries[it->second];
      set_output(ev, result.content);
      ev.ok = result.ok;
    }
  }
}

void PiToolEvents::bash_execution(const Entry& e, IntakeTally& tally) {
  Event& ev = add(e, tally);
  ev.name = "bash";
  ev.input = std::string(decode_text(entries_.pieces, e.command, parser_, scratch_));
  ev.input_chars = char_count(ev.input);
  set_output(ev, e.output);
  ev.ok = e.ok;
  ev.call_id = e.id ? std::string(*e.id) : "pi:bash:" + std::to_string(e.line);
}

}  // namespace quorl::ingest::pi
