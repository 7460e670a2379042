#pragma once
// What a claude transcript is and where it belongs: whether it is a subagent
// run (a side conversation of the session that started it), whether it is the
// throwaway transcript of a harness worker running the agent in a temporary
// directory, and which project label the whole file carries, weighed from the
// working directories of its lines and the directories its tools touched.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::json {
class View;
}

namespace quorl::ingest {

// How many lines carried each non-empty working directory.
using CwdCounts = std::map<std::string, uint64_t, std::less<>>;

// The session that started a subagent transcript: the component just before
// the last "subagents" component of the path (components that are not valid
// UTF-8 are not counted; the root of an absolute path is one). Nothing when
// the path has no such component or it comes first.
std::optional<std::string> claude_subagent_parent(const std::filesystem::path& path);

// The value of the first "sessionId" written as `"sessionId":"` in a line of
// the transcript text, taken raw (escapes not decoded). The first line that
// holds the key and a closing quote decides: nothing when its value is empty.
std::optional<std::string_view> claude_first_session_id(std::string_view text);

// The directory-name prefixes of harness workers: the temporary directory
// (TMPDIR, else /tmp) and, when different, its canonical form, each encoded
// the way the agent names project directories (ASCII letters lowered, digits
// kept, every other character '-') with "-claude-worker-" appended. Computed
// once per process.
const std::vector<std::string>& claude_worker_dir_prefixes();

// Whether a directory component of the path, ASCII-lowered, is a worker
// prefix followed by exactly eight of a-z, 0-9 and '-'.
bool is_claude_worker_transcript(const std::filesystem::path& path);

// Appends the path strings (holding '/' or '\') of the file_path,
// notebook_path and path inputs of the tool_use blocks of an assistant
// content array.
void claude_tool_input_path(json::View content, std::vector<std::string>& paths);

// The project label of a transcript: the label with the greatest weight among
// its working directories (weighted by line count) and its tool paths' parent
// directories (one each), the byte-wise smallest on a tie; else
// `project_from_path` of the first working directory; else the label its own
// path gives.
std::string claude_project(const CwdCounts& cwd_counts, const std::optional<std::string>& first_cwd,
                           const std::vector<std::string>& tool_paths, const std::filesystem::path& path);

// The project a transcript's path names: the component after the last
// "projects", else the one two before the last "subagents", else the name of
// the directory holding the file, else "claude".
std::string claude_path_project(const std::filesystem::path& path);

// The first directory name of `dir` below the home (or below a users or home
// directory and its account) that is not a drive or a generic container such
// as src, tmp or Documents, as written. Nothing when none qualifies.
std::optional<std::string> project_label_from_dir(std::string_view dir);

}  // namespace quorl::ingest
