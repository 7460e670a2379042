#pragma once
// The codex rollout parser: one JSON Lines rollout becomes the messages of its
// human turns (each with the assistant's reply and model attached), its
// compaction points, the side messages of a subagent's own part, and the
// events of its tool calls. Every non-empty line is counted on the file's
// intake tally under exactly one heading, so seen always equals rows +
// agent_rows + the skips + errors.
//
// Two passes over the file's bytes. The first collects what the person
// submitted (the "user_message" events), parsing only lines that hold that
// word. The second classifies each line by its fixed opening bytes where it
// can: event lines other than task starts are counted unparsed, tool outputs
// are attached by a scan of their member list, and lines of other shapes are
// parsed only when a substring probe finds something of interest in them.
//
// A subagent's rollout begins with a replay of its parent's history; only what
// follows the subagent's own starting point becomes side messages of the
// parent session. The approval-review rollouts of the guardian agent yield
// nothing. Safe to call for different files on several threads at once.

#include <cstdint>
#include <filesystem>

#include "ingest_cache/pass_results.h"
#include "intake.h"

namespace quorl::ingest::codex {

// Parses one rollout, counting into `tally`. An unreadable file prints
// "  ! codex: cannot read {path}: {error}" on standard error, notes
// "cannot read: {error}" on the tally and gives no rows with Skipped. A file
// none of whose lines is JSON prints "  ! codex: skipping {path}: {first
// line's JSON error}" and gives no rows with Invalid and that cause; any other
// file that could be read gives Complete.
ingest_cache::ParsedRead parse_codex_rollout(const std::filesystem::path& path, IntakeTally& tally);

// The per-file operation of the store's parse-cache pass: registers the file
// with the intake tallies under the stat the pass recorded, and parses it.
ingest_cache::ParsedRead codex_parse_source(const std::filesystem::path& path, int64_t mtime_ns, uint64_t size);

}  // namespace quorl::ingest::codex
