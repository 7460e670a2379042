#pragma once
// Tool events of a codex rollout: every function call, custom tool call, tool
// search and web search becomes one event ("control" for an encrypted
// send_message, else "tool"), and the first output item that names a call's
// id fills in that call's output. Tool outputs are most of a rollout's bytes,
// so an output line of the usual compact shape is attached by scanning its
// member list; only the output value itself is read, and only when a call is
// waiting for it. Both ways give the same events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/codex/records.h"
#include "ingest/codex/tool_io.h"
#include "model.h"
#include "text_hash.h"

namespace quorl::ingest::codex {

// A raw JSON value inside a line and the offset just past it.
struct RawSpan {
  std::string_view raw;
  size_t end = 0;
};

// The one JSON value that begins at `offset` (after JSON white space): its
// exact text and where it ends. A number or literal must be followed by white
// space, '"', ',', ':', a bracket, a brace or the end of the line. Nothing on
// a syntax error, containers nested deeper than `max_depth`, or no value.
std::optional<RawSpan> codex_raw_value_span(json::Parser& parser, std::string_view line, size_t offset,
                                            int max_depth = json::MAX_DEPTH);

// The parsers a rollout's events use: one for the line's members, one that
// holds an output value while the rest of its line is scanned, and one for
// JSON text held inside a string.
struct EventParsers {
  json::Parser members;
  json::Parser value;
  json::Parser inner;
};

// Where a call item sits: the session and time of its line, and the file stem
// and line index that make an id for a call without one.
struct CallSite {
  std::string_view session;
  int64_t ts = 0;
  std::string_view stem;
  uint64_t line = 0;
};

class CodexToolEvents {
 public:
  // A function_call, custom_tool_call or tool_search_call of `type`. A
  // non-empty call_id waits for its output; a later call with the same id
  // takes it over.
  void call(const Payload& payload, std::string_view type, const CallSite& site, EventParsers& parsers);
  // A web_search_call: named "web_search", input from the action's query,
  // never waiting for an output.
  void web_search(const Payload& payload, const CallSite& site, EventParsers& parsers);
  // A function_call_output or custom_tool_call_output from a full parse.
  void output(const Payload& payload, EventParsers& parsers);

  // An output line of the compact shape, read without its call: the scan of
  // `fast_output` below, done while the line is at hand, whatever becomes of
  // it later. Nothing when the line has any other shape and must be parsed
  // whole. `members` is the offset just past the payload type's closing
  // quote.
  struct PreparedOutput {
    std::optional<std::string_view> call_id;  // a view into the line
    std::optional<ToolOutput> output;         // absent: the line has no "output"
  };
  static std::optional<PreparedOutput> prepare_output(std::string_view line, size_t members, EventParsers& parsers);
  // Its effect: the same as the full parse of its line.
  void complete(PreparedOutput&& prepared);
  // Both at once.
  bool fast_output(std::string_view line, size_t members, EventParsers& parsers);

  // Calls made so far can no longer receive an output.
  void forget_calls() { waiting_.clear(); }

  std::vector<Event> events;

 private:
  // Call id to the position of its event.
  TextMap<size_t> waiting_;
};

}  // namespace quorl::ingest::codex
