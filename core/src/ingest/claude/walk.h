#pragma once
// Listing the claude store: `<home>/.claude/projects/<project dir>/...`, where
// every file with the extension "jsonl" two to seven components below the root
// is a transcript (a session's, or a subagent's under `<session>/subagents`).
// Symbolic links are never followed; every part of the store that has to be
// left out gives one warning line "  ! claude: skipping {path}: {reason}".

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorl::ingest {

// Appends the transcript files below `dir` to `files`. Depth 0 is a project
// directory right below the root; directories deeper than depth 5 are not read.
void walk_claude_projects(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files, uint8_t depth);

// The transcript files below the store root, sorted component by component.
// A missing root gives an empty list without a warning; files lying directly
// in the root are not transcripts.
std::vector<std::filesystem::path> claude_list_transcripts(const std::filesystem::path& root);

}  // namespace quorl::ingest
