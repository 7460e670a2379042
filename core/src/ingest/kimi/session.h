#pragma once
// The kimi session parser. A session directory keeps the conversation twice:
// context.jsonl as the model saw it (user, assistant and tool records, no
// times) and wire.jsonl as a timeline (turn starts, tool calls and results,
// with times and error flags). Human turns, replies and tool calls come from
// the context; times and tool outcomes are joined from the timeline. Every
// non-empty line is counted on its file's intake tally under exactly one
// heading besides `seen`. Safe to call for different sessions on several
// threads at once.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ingest/adapter.h"
#include "ingest/file_intake.h"
#include "intake.h"
#include "model.h"

namespace quorl::json {
class View;
}

namespace quorl::ingest {

// One session to parse.
struct KimiSessionJob {
  std::filesystem::path dir;  // its last name is the session id
  std::string project;
  std::string parent;  // the parent session of a subagent session, else empty
};

struct KimiSession {
  std::vector<Message> messages;
  std::vector<Event> events;
  // False when context.jsonl or wire.jsonl exists but could not be looked at
  // or read, or cannot be used; the caller then drops the session's rows.
  bool complete = true;
  // Why the session is incomplete: one issue per file.
  std::vector<SourceReadIssue> issues;
};

// Registers the file under agent "kimi" (`intake_register_file`).
IntakeTallyRef kimi_intake(const std::filesystem::path& file);

// A missing context.jsonl gives nothing, complete, and neither file is
// registered. A missing wire.jsonl leaves every time 0 and takes tool outputs
// from the context's tool records alone. Files that cannot be looked at or
// read print "  ! kimi: skipping {path}: {reason}" on standard error (those
// read are noted "cannot read: {reason}" on their tally), and so does a link,
// a directory, a device, pipe or socket where either file belongs; the
// session is then incomplete, with the file's issue. A file none of whose
// lines is JSON cannot be used: it is named the same way with the first
// line's JSON error ("source-invalid"), and the session is incomplete.
KimiSession parse_kimi_session(const KimiSessionJob& job, const IntakeFor& intake = kimi_intake);

// A content value as text: a string as it is; for an array, the `text` of
// every {"type": "text"} part, one line feed between parts; else "".
std::string kimi_content_text(json::View content);

}  // namespace quorl::ingest
