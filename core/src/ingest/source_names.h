#pragma once
// Name tests that several adapters share to tell their source files apart.
// They look at the path's last component alone, never at the file system.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorl {

// The last component when it is a name that is valid UTF-8; nothing for a
// path ending in "..", a root, or a name that is not UTF-8.
std::optional<std::string_view> utf8_final_name(const std::filesystem::path& path);
std::optional<std::string_view> utf8_final_name(std::filesystem::path&&) = delete;  // the view would dangle

// The extension of the last name is exactly "jsonl" (case-sensitive; ".jsonl"
// alone has no extension). The claude transcripts.
bool is_jsonl_source(const std::filesystem::path& path);

}  // namespace quorl
