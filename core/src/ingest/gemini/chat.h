#pragma once
// The gemini chat parser: one chat file (a single JSON document holding one
// conversation) becomes the messages of its human turns, each with the
// agent's reply and model attached, and one tool event per tool call. Every
// element of the conversation is counted on the file's intake tally under
// exactly one heading besides `seen`. Safe to call for different files on
// several threads at once.

#include <filesystem>
#include <vector>

#include "ingest/adapter.h"
#include "intake.h"
#include "model.h"

namespace quorl::ingest {

// Parses one chat file, counting into `tally`. An unreadable file prints
// "  ! gemini: cannot read {path}: {error}" on standard error, notes
// "cannot read: {error}" on the tally and gives no rows with Skipped. A text
// that is not one JSON document, or one of another shape (no object, or
// "messages" no array), cannot be used: it notes "{json error}: {first 80
// bytes}" (or "chat is not a JSON object with an array of messages"), prints
// "  ! gemini: skipping {path}: {json error}" (or that text) and gives no
// rows with Invalid and that cause ("source-invalid"). An object without
// "messages" holds no conversation yet: no rows, Complete.
ParsedSource read_gemini_chat(const std::filesystem::path& path, IntakeTally& tally);

// The per-file operation of the store's parse-cache pass: registers the file
// with the intake tallies under its current `file_stamp` and parses it. It
// takes the path alone; the pass's stat is not needed.
ParsedSource parse_gemini_chat(const std::filesystem::path& path);

}  // namespace quorl::ingest
