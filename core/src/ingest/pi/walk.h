#pragma once
// Listing the pi and oh-my-pi stores: below each session root, one directory
// per project holding that project's session files ("*.jsonl" and
// "*.jsonl.gz"); files deeper down are nested sessions (advisor and worker
// sessions of oh-my-pi) whose second directory below the root names the root
// chat they belong to. Files lying in a root itself are no sessions. Symbolic
// links are never followed; every part of a store that has to be left out
// gives one warning "  ! pi: skipping {path}: {reason}" and the listing goes on.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorl::ingest::pi {

// Appends the session files at any depth below the directory `dir` to
// `files`, a directory's own files before those of its subdirectories. A
// directory that cannot be listed, a missing one included, is warned about.
void walk_pi_sessions(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files);

// The session files of one store root. A missing root, and a root that is
// neither a directory nor a symbolic link, give nothing silently; a linked
// root gives a warning and nothing.
std::vector<std::filesystem::path> pi_list_sessions(const std::filesystem::path& root);

// The session id of the root chat that the session file `path` belongs to,
// from the first of `roots` it lies below: its second directory below the
// root, after the first "_" when there is one (a file in p/2025_abc below a
// root gives "abc", one in p/q/r gives "q"). Nothing for a file directly in a
// project directory, and nothing when that name is not UTF-8 or leaves nothing.
std::optional<std::string> pi_root_chat_hint(const std::filesystem::path& path,
                                             std::span<const std::filesystem::path> roots);

}  // namespace quorl::ingest::pi
