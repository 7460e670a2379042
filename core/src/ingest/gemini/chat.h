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
// "cannot read: {error}" on the tally and gives no rows with Skipped; a text
// that is not one JSON document notes "{json error}: {first 80 bytes}" and
// gives no rows with Complete, as does one that holds no conversation.
ParsedSource read_gemini_chat(const std::filesystem::path& path, IntakeTally& tally);

// The per-file operation of the store's parse-cache pass: registers the file
// with the intake tallies under its current `file_stamp` and parses it. It
// takes the path alone; the pass's stat is not needed.
ParsedSource parse_gemini_chat(const std::filesystem::path& path);

}  // namespace quorl::ingest
