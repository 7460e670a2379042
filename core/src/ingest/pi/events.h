#pragma once
// Tool events of a pi session: every "toolCall" block of an assistant message
// on the chosen branch and every "bashExecution" message there becomes one
// "tool" event of the file's own session. Results are "toolResult" messages of
// their own, linked to their call by id and often written after it, so the
// results of the whole branch are gathered before the first event is made.
// A call without an id of its own gets "pi:{line}:{block}" (a shell command
// "pi:bash:{line}"), which no result names unless it was written that way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/pi/entries.h"
#include "intake.h"
#include "model.h"

namespace quorl::ingest::pi {

class PiToolEvents {
 public:
  // Gathers the results among the entries at `branch` (positions in
  // `entries`, in branch order); of two with one id the later counts.
  PiToolEvents(const PiEntries& entries, std::span<const uint32_t> branch, std::string_view session,
               json::Parser& parser);

  // The events of the tool calls of the assistant message `e`, in block order.
  void tool_calls(const Entry& e, IntakeTally& tally);
  // The event of the bash execution `e`.
  void bash_execution(const Entry& e, IntakeTally& tally);

  std::vector<Event> events;

 private:
  // Fills output, output_chars and output_bytes from an output text.
  void set_output(Event& ev, TextRef text);
  Event& add(const Entry& e, IntakeTally& tally);

  const PiEntries& entries_;
  std::string_view session_;
  json::Parser& parser_;
  std::string scratch_;
  std::vector<uint64_t> piece_chars_;
  // Call id to the entry of its result.
  std::unordered_map<std::string_view, uint32_t> results_;
};

}  // namespace quorl::ingest::pi
