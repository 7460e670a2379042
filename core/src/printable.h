#pragma once
// Printable text: every path or foreign value shown in a warning, notice or
// error goes through `printable`, which escapes control characters (below
// U+0020, U+007F to U+009F) and invisible format characters as "\u" +
// lowercase hex, zero-padded to at least four digits, without braces or
// surrogate pairs (U+001B -> \u001b, U+E0001 -> \ue0001). Everything else, the
// backslash included, is copied unchanged, and ill-formed UTF-8 is shown as
// U+FFFD, so the result is for display, not for decoding.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace quorl {

// General category Cf, plus U+2028 and U+2029 (Unicode 16.0).
bool is_invisible_format_char(char32_t c);

// Text, borrowed or shared (a SharedStr converts to string_view).
std::string printable(std::string_view text);
std::string printable(const char* text);
std::string printable(const std::string& text);
// Owned text: returned as it is when nothing needs escaping.
std::string printable(std::string&& text);
// A path: its bytes as UTF-8 with ill-formed sequences replaced, then escaped.
std::string printable(const std::filesystem::path& path);
// An error value: its outermost message only, not the causes.
std::string printable(const Error& error);
// An operating-system error: "{text} (os error {n})".
std::string printable_os_error(int errnum);
// An SQLite result code: the library's message for it.
std::string printable_sqlite_error(int code);
// A JSON parse error: "{message} at line {line} column {column}", or the
// message alone when `line` is 0.
std::string printable_json_error(std::string_view message, uint64_t line, uint64_t column);

// A path as text for messages: ill-formed UTF-8 replaced by U+FFFD, not escaped.
std::string display_path(const std::filesystem::path& path);

// Reports a skipped source file: "  ! {agent}: skipping {path}: {reason}" and a
// line feed on standard error, path and reason printable.
void warn_source_skip(std::string_view agent, const std::filesystem::path& path, std::string_view reason);
void warn_source_skip(std::string_view agent, const std::filesystem::path& path, const Error& reason);
// Reports a source that could not be read: "  ! {agent}: {text}" and a line
// feed, `text` printable and naming the source.
void warn_source(std::string_view agent, const std::filesystem::path& path, std::string_view text);

// While one lives, the two warnings above name each source once: an index
// run looks at the same stores several times (before, while and after reading
// them), and the first word on a source stands, also for what lies below a
// directory it named. One at a time per process.
class SourceWarningsOnce {
 public:
  SourceWarningsOnce();
  ~SourceWarningsOnce();
  SourceWarningsOnce(const SourceWarningsOnce&) = delete;
  SourceWarningsOnce& operator=(const SourceWarningsOnce&) = delete;
};

}  // namespace quorl
