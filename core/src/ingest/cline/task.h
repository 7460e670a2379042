#pragma once
// The cline task parser: a task directory's api_conversation_history.json, a
// JSON array of user and assistant messages whose content is text or typed
// blocks, becomes one message per human turn with the assistant's following
// text as its reply, and one tool event per tool use, completed by its
// result. Every element is counted on the file's intake tally under exactly
// one heading besides `seen`. Safe to call for different tasks on several
// threads at once.

#include <filesystem>
#include <optional>
#include <string>

#include "ingest/adapter.h"
#include "ingest/file_intake.h"

namespace quorl::ingest {

// What the root's task history records of one task; either may be empty.
struct ClineHistoryEntry {
  std::string cwd;
  std::string model;

  bool operator==(const ClineHistoryEntry&) const = default;
};

// Registers the file under agent "cline" (`intake_register_file`).
IntakeTallyRef cline_intake(const std::filesystem::path& file);

// The issue of a source whose content cannot be used: kind "source-invalid".
SourceReadIssue cline_source_invalid(const std::filesystem::path& path, std::string reason);

// Parses one task. Missing: nothing, Complete. A stat or read failure: a
// warning "  ! cline: skipping {path}: {reason}", an issue
// ("source-stat-failed" or "source-read-failed") and Skipped; so is a link,
// a device, pipe or socket where the file belongs ("unsupported-link",
// "unsupported-file-type"). A directory there, or a text that is not a JSON
// array, is content that cannot be used: Invalid with the same warning and a
// "source-invalid" issue, whether the history knows the task or not. Only a
// file that was read, or could not be read, is counted on the tally.
//
// Tool results come in two shapes: "tool_result" blocks matched by call id,
// and user messages whose text blocks read "[{tool} for '{argument}'] Result:"
// or "[{tool}] Result:" followed by the output, which complete the earliest
// call of that tool still waiting for its output. Such a message is tool
// output, not a human turn (counted "non_human").
CollectReport parse_cline_task(const std::filesystem::path& dir, const std::optional<ClineHistoryEntry>& history,
                               const IntakeFor& intake = cline_intake);

}  // namespace quorl::ingest
