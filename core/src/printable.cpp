#include "printable.h"

#include <cstdio>

#include "text.h"
#include "unicode_v16/tables.h"

namespace quorl {

bool is_invisible_format_char(char32_t c) { return unicode_v16::is_invisible_format_char(c); }

namespace {

bool needs_escape(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_invisible_format_char(c); }

void append_escape(std::string& out, char32_t c) {
  static constexpr char hex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  for (char32_t v = c; v; v >>= 4) buf[n++] = hex[v & 15];
  while (n < 4) buf[n++] = '0';
  out += "\\u";
  while (n) out.push_back(buf[--n]);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = next_char(text, i);
    if (needs_escape(c))
      append_escape(out, c);
    else if (c == REPLACEMENT_CHAR)
      append_utf8(out, c);  // also covers ill-formed input
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

std::string printable(const std::filesystem::path& path) { return printable(std::string_view(path.native())); }

std::string printable(const Error& error) { return printable(std::string_view(error.message())); }

std::string printable_os_error(int errnum) { return printable(std::string_view(os_error_text(errnum))); }

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

void warn_source_skip(std::string_view agent, const std::filesystem::path& path, std::string_view reason) {
  std::string line = "  ! ";
  line += agent;
  line += ": skipping ";
  line += printable(path);
  line += ": ";
  line += printable(reason);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quorl
