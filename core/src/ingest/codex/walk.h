#pragma once
// Listing the codex store: rollout files ("rollout-*.jsonl") at any depth
// below <home>/.codex/sessions, directly in it included. Symbolic links are
// never followed; every part of the store that has to be left out gives one
// warning line "  ! codex: skipping {path}: {reason}".

#include <filesystem>
#include <vector>

namespace quorl::ingest::codex {

// Appends the rollout files below `dir` to `files`, in path order, through
// the shared directory walk (ingest/tree_walk.h). A missing directory is
// warned about, except the store root itself (`root`), which is also not
// walked when it is reached through a symbolic link (ingest/store_links.h).
void walk_codex_rollouts(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files, bool root);

// The rollout files below the store root, sorted component by component.
std::vector<std::filesystem::path> codex_list_rollouts(const std::filesystem::path& root);

}  // namespace quorl::ingest::codex
