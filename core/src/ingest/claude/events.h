#pragma once
// Tool events of a claude transcript: every tool_use block of an assistant
// turn becomes one event ("subagent_start" for the tools that start a
// subagent, "tool" otherwise), completed in place by the first tool_result
// with its id that a later user line of the same transcript carries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intake.h"
#include "model.h"
#include "text_hash.h"

namespace quorl::json {
class View;
}

namespace quorl::ingest {

// Call ids awaiting their result, to the index of their event. Only ids the
// transcript gave enter it; a later use of the same id takes it over.
using PendingToolCalls = TextMap<size_t>;

// Appends one event for every tool_use block of an assistant content array,
// counting each on the tally. A block without a usable id gets the call id
// "claude:{stem}:{line_index}:{block index}", which never pairs with a result.
void record_claude_tool_uses(json::View content, std::string_view session, int64_t ts, uint64_t line_index,
                             std::string_view stem, std::vector<Event>& events, PendingToolCalls& pending,
                             IntakeTally& tally);

// Completes the pending events answered by the tool_result blocks of a user
// content array: output preview and sizes from the result's content, ok false
// only for "is_error": true. Each pending call takes its first result only.
void apply_claude_tool_results(json::View content, std::vector<Event>& events, PendingToolCalls& pending);

struct ClaudeContentText {
  std::string output;  // the first PREVIEW_CHARS characters, "…" after a cut
  uint64_t chars = 0;  // of the whole text
  uint64_t bytes = 0;  // of the whole text
};

// The text of a tool_result's content: a string, or the text blocks of an
// array joined by line feeds; any other value gives an empty text.
ClaudeContentText claude_content_text(json::View content);

}  // namespace quorl::ingest
