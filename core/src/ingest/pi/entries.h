#pragma once
// The entries of a pi session file, read once. Every non-blank line is parsed
// as one JSON value and what the session parser and its tool events use of it
// is taken out at once, so that a file is parsed a single time although its
// branch can only be chosen once every entry is known. Texts stay the JSON
// string literals they are in the file (views into its text, quotes and
// escapes included) and are decoded only when the branch uses them: most of a
// session's bytes are tool output and thinking that are never read whole.
//
// The keys read, case-sensitive (others are ignored; of a repeated key the
// last counts):
//   entry        type, id, parentId, timestamp, cwd (session), modelId and
//                model (model_change), summary (compaction), message
//   message      role, content, timestamp, model (assistant), toolCallId and
//                isError (toolResult), command, output, exitCode and
//                cancelled (bashExecution)
//   content      a string, or an array of blocks: {type "text", text} and
//                {type "toolCall", id, name, arguments}

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/helpers.h"
#include "intake.h"
#include "json/reader.h"

namespace quorl::ingest::pi {

// A text made of string literals of the file, joined by line feeds: first and
// count index `PiEntries::pieces`.
struct TextRef {
  uint32_t first = 0;
  uint32_t count = 0;
};

enum class EntryType : uint8_t { none, session, message, model_change, compaction, other };
enum class Role : uint8_t { none, user, assistant, tool_result, bash_execution, other };

// A "toolCall" block of an assistant message.
struct ToolCallBlock {
  uint32_t block = 0;                    // position in the content array, every element counted
  std::optional<std::string_view> id;    // a string not blank after trimming, untrimmed
  std::optional<std::string_view> name;  // a string
  ToolInputSummary input;                // empty without "arguments"
};

struct Entry {
  uint64_t line = 0;  // 0-based line number in the file, blank lines counted
  bool object = false;
  EntryType type = EntryType::none;
  std::optional<std::string_view> id;
  std::optional<std::string_view> parent_id;
  int64_t ts = 0;  // the entry's "timestamp", 0 when unusable
  // session: "cwd" when a string.
  std::optional<std::string_view> cwd;
  // model_change: the model it sets ("modelId", else "model"), when a string.
  std::optional<std::string_view> sets_model;
  // compaction: "summary" when a string.
  TextRef summary;

  // The "message" object; the fields below are read only when there is one.
  bool message = false;
  Role role = Role::none;
  int64_t message_ts = 0;  // the message's "timestamp" when a string, else the entry's
  TextRef content;         // the text of "content"
  std::optional<std::string_view> model;         // assistant: "model" when a non-empty string
  std::optional<std::string_view> tool_call_id;  // toolResult: "toolCallId" when a string
  // assistant: the tool-call blocks, indexes into `PiEntries::calls`.
  uint32_t first_call = 0;
  uint32_t call_count = 0;
  // toolResult: not "isError"; bashExecution: the exit verdict.
  std::optional<bool> ok;
  // bashExecution: "command" and "output" when strings.
  TextRef command;
  TextRef output;
};

// The parsed entries of one file. Views point into the file's text, which
// must outlive this, or into `owned` (short texts that held escapes).
struct PiEntries {
  std::vector<Entry> entries;
  std::vector<std::string_view> pieces;  // string literals, quotes included
  std::vector<ToolCallBlock> calls;
  std::deque<std::string> owned;
  // The reader's message for the first line that is not one JSON value.
  std::optional<std::string> first_error;
};

// Reads every line of `text` (a SourceText's, so valid UTF-8) into `out`,
// which is cleared first (a caller that parses file after file reuses one, so
// its storage grows only for a file with more entries than all before it): a
// blank line (white space only)
// is passed over uncounted; a line that is not one JSON value counts seen and
// an error noted as "{reader's message}: {the line's first 80 bytes}" (the
// first such message is kept in `first_error`); every other line becomes an
// entry, uncounted.
void read_pi_entries(std::string_view text, json::Parser& parser, IntakeTally& tally, PiEntries& out);

// The text of "content" as pi shows it: a string as it is; of an array, the
// "text" strings of its {"type":"text"} objects that are not empty, joined by
// line feeds; nothing for any other value. Appends the literals to `pieces`.
TextRef content_text_ref(json::View content, std::vector<std::string_view>& pieces);

// The decoded text of the literals: a view of `scratch`, or of the file's
// text itself for one literal without escapes. `parser` decodes escapes.
std::string_view decode_text(std::span<const std::string_view> pieces, TextRef text, json::Parser& parser,
                             std::string& scratch);

}  // namespace quorl::ingest::pi
