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
  // The transcript that cannot be used, which made it incomplete.
  std::optional<SourceReadIssue> issue;
};

// Parses the conversation in `dir` (its name is the session): the transcript
// `.system_generated/logs/transcript.jsonl`, then the mail records. A missing
// `.system_generated`, `logs` or transcript gives nothing, complete; any
// other failure to look at them is warned about and gives nothing,
// incomplete. A transcript that is a directory, or none of whose lines is a
// step, cannot be used: it is warned about ("  ! antigravity: skipping
// {path}: {reason}") and gives nothing, incomplete, with that issue
// ("source-invalid"). Links are never followed.
ParsedConversation parse_antigravity_transcript(const std::filesystem::path& dir);

// What a transcript file yields on its own: the human turns, frozen, and the
// step events. Skipped when the file could not be read (warned on standard
// error as "  ! antigravity: cannot read {path}: {error}" and noted on the
// tally); Invalid, with its cause, when not one line decodes (each noted);
// Complete otherwise, lines that do not decode being noted and skipped.
ParsedSource read_antigravity_transcript(const std::filesystem::path& transcript, std::string_view session,
                                         IntakeTally& tally);

// base/first/second when all three are directories (links not followed);
// absent when one of them does not exist or is no directory; other failures
// of looking at them are errors.
Result<std::optional<std::filesystem::path>> probe_dir_chain(const std::filesystem::path& base,
                                                              std::string_view first, std::string_view second);

// The request between the first "<USER_REQUEST>" and the first
// "</USER_REQUEST>" when the closing marker starts after the opening one
// ends, else the whole text; trimmed. Absent when that leaves nothing.
std::optional<std::string> extract_user_request(std::string_view text);

// Whether a human turn is a block the harness adds (additional metadata, a
// settings change) rather than a request.
bool is_metadata_block(std::string_view text);

}  // namespace quorl::ingest::antigravity
