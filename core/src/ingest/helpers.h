#pragma once
// Small helpers that every adapter shares, so that all agents' transcripts
// become messages and events by the same rules. Pure functions of their
// arguments (apart from the environment and one stat), safe on any thread.
// Characters are Unicode scalar values; the ellipsis "…" counts as one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::json {
class Parser;
class View;
}

namespace quorl {
class Error;
struct ReadCause;
struct SourceReadIssue;
}

namespace quorl::ingest {

// The directory under which adapters look for the agents' stores: the first
// of QUORL_HOME, USERPROFILE and HOME that is set (an empty value counts as
// set), else ".". Within a run it is the run's pinned reading (store_env.h).
std::filesystem::path adapter_home_dir();

// The last component of `adapter_home_dir`, lowered in ASCII, or "" when it
// is not a plain name ("." or "/", say). Computed once per process.
const std::string& home_user_name();

// "s:{mtime ms}:{size}" of a source file, following links, for intake
// registration. A modification time before the epoch or with an invalid
// nanosecond part counts as 0; "s:0:0" when the file cannot be stat'ed.
std::string file_stamp(const std::filesystem::path& path);

// An RFC 3339 date-time with its offset as milliseconds since the Unix epoch
// (negative before it; the fraction truncated). 0 when absent or unparsable.
int64_t rfc3339_to_ms(std::optional<std::string_view> text);

// The short project label of a working directory: "unknown" without any
// name, "~" for a home directory itself (/home/x, /Users/x, C:\Users\x),
// "parent/name" when the last name is too generic on its own (src, app, the
// user's own name, ...), else the last name.
std::string project_from_path(std::string_view path);

// The first `limit` characters of `text` followed by "…" when it is longer,
// else `text` unchanged.
std::string truncate_chars(std::string_view text, uint64_t limit);
// The same for a text whose character count (`chars`) the caller has taken
// already: only the kept prefix is walked again.
std::string truncate_chars(std::string_view text, uint64_t limit, uint64_t chars);

// Reply texts are capped at this many characters (plus "…").
inline constexpr uint64_t REPLY_TEXT_CAP = 64000;

// Appends `piece`, trimmed of white space, to `buffer` after one blank (none
// into an empty buffer), unless the buffer already holds REPLY_TEXT_CAP
// characters; a buffer that grows beyond the cap is cut to it and ends in
// "…". Gives the characters the piece adds to the uncapped text (its blank
// included), also when the cap dropped it; 0 for a blank piece.
uint64_t append_capped_text(std::string& buffer, std::string_view piece);

// Tool inputs and outputs are previewed in at most this many characters.
inline constexpr uint64_t PREVIEW_CHARS = 800;

struct ToolInputSummary {
  std::string summary;  // at most PREVIEW_CHARS characters plus "…"
  uint64_t chars = 0;   // characters of the uncut summary
};

// A short text for a tool call's input: for an object, the telling members
// (command, file_path, notebook_path, path, pattern, query, url, prompt,
// description, cmd) joined by " · "; otherwise, or when none of them holds
// text, the value as compact JSON with sorted keys. Null gives "" and 0.
ToolInputSummary tool_input_summary(json::View input);

// The same for an input stored as JSON text; text that is not JSON is
// previewed as it is. `parser` is the caller's, reused from call to call.
ToolInputSummary tool_input_text_summary(std::string_view input, json::Parser& parser);

// Whether a user text is wrapper text injected by the agent or its harness
// (command tags, hook output, reminders, notifications) rather than typed by
// the person.
bool is_injected_text(std::string_view text);

// A source file whose content cannot be used (not JSON, or JSON of the wrong
// shape): named on one line, "  ! {agent}: skipping {path}: {reason}", and
// the cause its read reports ("source-invalid", `reason`).
ReadCause unusable_source(std::string_view agent, const std::filesystem::path& path, std::string reason);
// The same, as the issue of a reader that reports its sources' issues itself.
SourceReadIssue unusable_source_issue(std::string_view agent, const std::filesystem::path& path, std::string reason);

// A source a reader could not look at or read: named on one line, "  !
// {agent}: skipping {path}: {cause}", the cause without the path a read's
// error names first, and the issue of `kind` ("source-stat-failed",
// "source-read-failed") the reader reports for it with the same cause; of a
// source that kept moving (fs/moving_sources.h), the kind any look gives it.
SourceReadIssue unreadable_source_issue(std::string_view agent, const std::filesystem::path& path,
                                        std::string_view kind, const Error& error);

// Where a source file belongs but something else stands (`mode`, taken
// without following a link): a symbolic link, not followed; a directory
// ("{what} is a directory, not a file", content that cannot be used); or a
// device, pipe or socket. Named on one line as discovery names it, and the
// issue the reader reports for it: what was last read from there stands in
// for it, as for a file that could not be read.
SourceReadIssue misplaced_source_issue(std::string_view agent, const std::filesystem::path& path, uint32_t mode,
                                       std::string_view what);

// Why the path of a database holds none, when it exists as something other
// than a regular file or a symbolic link: "the database is a directory, not
// a file", else "source is not a regular file or directory". Nothing for a
// regular file, a link, or a path that cannot be inspected.
std::optional<std::string> database_not_a_file(const std::filesystem::path& path);

// For a file of JSON lines that gave nothing: the JSON error of its first
// non-blank line when not one of them is a JSON value, so that the file is no
// such file at all; nothing when one is, or when every line is blank.
std::optional<std::string> no_json_line(std::string_view text, json::Parser& parser);

}  // namespace quorl::ingest
