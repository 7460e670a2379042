#pragma once
// The antigravity conversation parser: one conversation directory becomes the
// messages of its human turns, each with the agent's reply attached, one tool
// event per tool result step and one subagent start event per subagent step,
// followed by the subagent result events of its mail records (mail.h). Safe
// to call for different conversations on several threads at once; the only
// shared state it touches is the process-wide intake list.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "ingest/adapter.h"
#include "intake.h"
#include "model.h"

namespace quorl::ingest::antigravity {

inline constexpr std::string_view AGENT = "antigravity";

// What one conversation yields. An incomplete conversation is dropped whole
// by the adapter, so that the last published rows of its session survive.
struct ParsedConversation {
  std::vector<Message> messages;
  std::vector<Event> events;
  bool complete = true;
  // Why it is incomplete: what could not be looked at, read or used.
  std::vector<SourceReadIssue> issues;
};

// Parses the conversation in `dir` (its name is the session): the transcript
// `.system_generated/logs/transcript.jsonl`, then the mail records. A missing
// `.system_generated`, `logs` or transcript gives nothing, complete. Anything
// else that keeps the transcript from being read gives nothing, incomplete,
// with its issue, said on one line ("  ! antigravity: skipping {path}:
// {reason}", or "cannot read" for a transcript that could not be read): a
// failure to look at a path (named as it failed), a link where a directory or
// the transcript belongs (not followed), a transcript that is a directory or
// none of whose lines is a step ("source-invalid"). The mail records are
// looked at either way, so that their problems are named too.
ParsedConversation parse_antigravity_transcript(const std::filesystem::path& dir);

// What a transcript file yields on its own: the human turns, frozen, and the
// step events. Skipped, with its cause, when the file could not be read
// (warned on standard error as "  ! antigravity: cannot read {path}: {cause}"
// and noted on the tally); Invalid, with its cause, when not one line decodes
// (each noted); Complete otherwise, lines that do not decode being noted and
// skipped.
ParsedSource read_antigravity_transcript(const std::filesystem::path& transcript, std::string_view session,
                                         IntakeTally& tally);

// What looking down base/first/second (links not followed) found: `dir`
// when all three are directories; neither when one of them does not exist or
// is something else than a directory or a link. A link, or a path that could
// not be looked at, is named on one line and gives its issue.
struct DirChain {
  std::optional<std::filesystem::path> dir;
  std::optional<SourceReadIssue> issue;
};
DirChain probe_dir_chain(const std::filesystem::path& base, std::string_view first, std::string_view second);

// The request between the first "<USER_REQUEST>" and the first
// "</USER_REQUEST>" when the closing marker starts after the opening one
// ends, else the whole text; trimmed. Absent when that leaves nothing.
std::optional<std::string> extract_user_request(std::string_view text);

// Whether a human turn is a block the harness adds (additional metadata, a
// settings change) rather than a request.
bool is_metadata_block(std::string_view text);

}  // namespace quorl::ingest::antigravity
