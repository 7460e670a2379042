#pragma once
// The claude transcript parser: one JSON Lines file of the claude store
// becomes the messages of its human turns, each with the assistant's reply and
// model attached, and the events of its tool calls. Every non-empty line is
// counted on the file's intake tally under exactly one heading, so seen always
// equals rows + agent_rows + the skips + errors.
//
// A line is only parsed when a byte probe finds a "message" key in it; other
// lines cost one or two substring searches (and a parse when they carry a
// working directory, which weighs the project label). Safe to call for
// different files on several threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ingest/adapter.h"
#include "intake.h"
#include "model.h"

namespace quorl::json {
class View;
}

namespace quorl::ingest {

// Parses one transcript, counting into `tally`; the outcome is Complete for
// every file that could be read but one none of whose lines is JSON, which
// prints "  ! claude: skipping {path}: {first line's JSON error}" and gives
// no rows with Invalid and that cause. An unreadable file prints
// "  ! claude: cannot read {path}: {error}" on standard error, notes the error
// on the tally and gives no rows with Skipped. The transcript of a harness
// worker counts its non-blank lines as "throwaway" and gives no rows.
ParsedSource parse_claude_transcript(const std::filesystem::path& path, IntakeTally& tally);

// The per-file operation of the store's parse-cache pass: registers the file
// with the intake tallies under its stat and parses it.
ParsedSource claude_parse_source(const std::filesystem::path& path, int64_t mtime_ns, uint64_t size);

// The text of a message content: a string as it is, or the "text" blocks of
// an array joined by line feeds. Nothing for other values and for an array
// without any text.
std::optional<std::string> claude_message_text(json::View content);

}  // namespace quorl::ingest
