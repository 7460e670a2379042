#pragma once
// Listing the gemini store: `<root>/<any dir>/chats/session-*.json`, one
// conversation per file. Only directory listings and metadata are read, and
// symbolic links are never followed; every part of the store that has to be
// left out gives one warning line "  ! gemini: skipping {path}: {reason}" and
// the listing goes on.

#include <filesystem>
#include <string_view>
#include <vector>

namespace quorl::ingest {

// The chat file name test on raw name bytes: at least 8 bytes, beginning with
// "session-" and ending in ".json", byte for byte.
bool is_gemini_chat_name(std::string_view name);

// The chat files below the store root, in path order, each path once. A
// missing root, a directory without "chats" and a "chats" that is no
// directory are silent; the root being no plain directory (a link to one
// included) is warned about and lists nothing, and so is a directory that
// cannot be listed. Files elsewhere in a subdirectory, and anything below a
// chat directory, are not chat files.
std::vector<std::filesystem::path> gemini_list_chats(const std::filesystem::path& root);

}  // namespace quorl::ingest
