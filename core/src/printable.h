#pragma once
// Printable text: every path or foreign value shown in a warning, notice or
// error goes through `printable`, which escapes control characters and
// invisible format characters as "\u" + lowercase hex (at least four digits,
// no braces, no surrogate pairs). Everything else, the backslash included, is
// copied unchanged, so the result is for display, not for decoding.

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace quorl {

bool is_invisible_format_char(char32_t c);

// Text (owned, borrowed or shared). Invalid UTF-8 is shown as U+FFFD.
std::string printable(std::string_view text);
// A path: its bytes as UTF-8 with invalid sequences replaced, then escaped.
std::string printable(const std::filesystem::path& path);
// An error value: its outermost message only.
std::string printable(const Error& error);
// An operating-system error: "{text} (os error {n})".
std::string printable_os_error(int errnum);

// A path as text for messages: invalid UTF-8 replaced by U+FFFD, not escaped.
std::string display_path(const std::filesystem::path& path);

// "  ! {agent}: skipping {path}: {reason}\n" on standard error.
void warn_source_skip(std::string_view agent, const std::filesystem::path& path, std::string_view reason);

}  // namespace quorl
