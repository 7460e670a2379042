#pragma once
// Probes for agents whose stores are detected but not indexed. Each counts the
// conversations it finds under `adapter_home_dir()`. They only read, never
// fail and never warn: whatever cannot be inspected simply does not count.
// Symbolic links are never followed, so a linked store, project, "chats"
// directory, session or chat file counts as absent.

#include <cstddef>

namespace quorl::ingest {

// Session directories in <home>/.copilot/session-state.
size_t probe_copilot_store();

// Regular "*.json" chat files in <home>/.qwen/tmp/<project>/chats, summed
// over all projects.
size_t probe_qwen_store();

}  // namespace quorl::ingest
