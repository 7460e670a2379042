#pragma once
// UTF-8 text utilities shared by every module: validation, lossy decoding of
// byte strings (paths), scalar-value walking, Unicode White_Space trimming.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorl {

inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// Decodes one scalar value at `s[i]` and advances `i`. An ill-formed sequence
// yields U+FFFD and advances past its maximal subpart (at least one byte), the
// same split that lossy conversion uses.
char32_t next_char(std::string_view s, size_t& i);

bool is_valid_utf8(std::string_view s);

// Bytes as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

// Number of scalar values (an ill-formed subpart counts as one).
uint64_t char_count(std::string_view utf8);

// Byte length of the first `n` scalar values (or the whole text when shorter).
size_t prefix_bytes_for_chars(std::string_view utf8, uint64_t n);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character: for quoting the head of a text in an error note.
std::string_view utf8_head(std::string_view utf8, size_t max_bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view s);
std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);

// Space, tab, line feed, form feed or carriage return.
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Calls `f` with each run of bytes between ASCII white space (the words of a
// key=value record line); stops early when `f` returns false.
template <class F>
void for_each_ascii_word(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start && !f(s.substr(start, i - start))) return;
  }
}

// ASCII-only case folding (A-Z).
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
std::string ascii_lower(std::string_view s);

}  // namespace quorl
