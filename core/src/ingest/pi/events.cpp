#include "ingest/pi/events.h"

#include "ingest/helpers.h"
#include "text.h"

namespace quorl::ingest::pi {

PiToolEvents::PiToolEvents(const PiEntries& entries, std::span<const uint32_t> branch, std::string_view session,
                           json::Parser& parser)
    : entries_(entries), session_(session), parser_(parser) {
  for (uint32_t at : branch) {
    const Entry& e = entries.entries[at];
    if (e.role == Role::tool_result && e.tool_call_id) results_.insert_or_assign(*e.tool_call_id, at);
  }
}

void PiToolEvents::set_output(Event& ev, std::string_view text) {
  ev.output_chars = char_count(text);
  ev.output_bytes = text.size();
  ev.output = truncate_chars(text, PREVIEW_CHARS);
}

Event& PiToolEvents::add(const Entry& e, IntakeTally& tally) {
  IntakeTally::add(tally.events);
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
    if (auto it = results_.find(ev.call_id); it != results_.end()) {
      const Entry& result = entries_.entries[it->second];
      set_output(ev, decode_text(entries_.pieces, result.content, parser_, scratch_));
      ev.ok = result.ok;
    }
  }
}

void PiToolEvents::bash_execution(const Entry& e, IntakeTally& tally) {
  Event& ev = add(e, tally);
  ev.name = "bash";
  ev.input = std::string(decode_text(entries_.pieces, e.command, parser_, scratch_));
  ev.input_chars = char_count(ev.input);
  set_output(ev, decode_text(entries_.pieces, e.output, parser_, scratch_));
  ev.ok = e.ok;
  ev.call_id = e.id ? std::string(*e.id) : "pi:bash:" + std::to_string(e.line);
}

}  // namespace quorl::ingest::pi
