/*
 * Turns foreign text into display form in two steps: `first_change` finds where the text first
 * needs changing, and `append_printable` rewrites from there, so the part before it is copied in
 * bulk. The `printable` overloads reduce their argument to text and end in this pair. The warning
 * functions first ask `first_word_on`, which consults a process-wide set under one mutex. That set
 * filters between the construction and destruction of a `SourceWarningsOnce`; outside that span it
 * is neither consulted nor filled.
 */
#include "printable.h"

#include <sqlite3.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "console.h"
#include "text.h"
#include "unicode_v16/tables.h"

namespace quorl {

bool is_invisible_format_char(char32_t c) { return unicode_v16::is_invisible_format_char(c); }

namespace {

bool needs_escape(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_invisible_format_char(c); }

constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

// Offset of the first character that is escaped or replaced, or the text's
// size when the text comes out unchanged (the usual case).
size_t first_change(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // Printable ASCII is passed over without decoding.
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = next_char(text, i);
    // Ill-formed bytes and a genuine U+FFFD both decode to REPLACEMENT_CHAR. Comparing the source
    // bytes with its UTF-8 form tells them apart, so a genuine one does not count as a change.
    if (needs_escape(c) || (c == REPLACEMENT_CHAR && text.substr(start, i - start) != REPLACEMENT_UTF8))
      return start;
  }
  return text.size();
}

void append_escape(std::string& out, char32_t c) {
  static constexpr char HEX[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  for (char32_t v = c; v; v >>= 4) digits[n++] = HEX[v & 15];
  while (n < 4) digits[n++] = '0';
  out += "\\u";
  while (n) out.push_back(digits[--n]);
}

// Appends `text` from `from` on, escaping and replacing as needed.
void append_printable(std::string& out, std::string_view text, size_t from) {
  // `from` must lie on a character boundary, or decoding would start inside a sequence;
  // `first_change` returns such an offset.
  size_t i = from;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = next_char(text, i);
    if (needs_escape(c))
      append_escape(out, c);
    else if (c == REPLACEMENT_CHAR)
      out += REPLACEMENT_UTF8;
    else
      out.append(text.substr(start, i - start));
  }
}

}  // namespace

std::string printable(std::string_view text) {
  size_t from = first_change(text);
  std::string out;
  // A one-byte control character grows to six bytes, so the 16 spare bytes cover three of them
  // before the string may have to reallocate.
  out.reserve(text.size() + (from < text.size() ? 16 : 0));
  out.append(text.substr(0, from));
  append_printable(out, text, from);
  return out;
}

std::string printable(const char* text) { return printable(std::string_view(text)); }

std::string printable(const std::string& text) { return printable(std::string_view(text)); }

std::string printable(std::string&& text) {
  if (first_change(text) == text.size()) return std::move(text);
  return printable(std::string_view(text));
}

std::string printable(const std::filesystem::path& path) { return printable(std::string_view(path.native())); }

std::string printable(const Error& error) { return printable(std::string_view(error.message())); }

std::string printable_os_error(int errnum) { return printable(os_error_text(errnum)); }

std::string printable_sqlite_error(int code) { return printable(sqlite3_errstr(code)); }

std::string printable_json_error(std::string_view message, uint64_t line, uint64_t column) {
  std::string text(message);
  if (line != 0) text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return printable(std::move(text));
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

namespace {

std::mutex SAID_LOCK;
// Under SAID_LOCK: whether a SourceWarningsOnce lives, and the (agent, path)
// pairs named while it does.
bool ONCE = false;
std::set<std::pair<std::string, std::string>, std::less<>> SAID;

// Whether a warning may name this source: not when it or a directory above
// it was named already, for what lies below a directory that could not be
// read was not read either.
bool first_word_on(std::string_view agent, const std::filesystem::path& path) {
  std::lock_guard lock(SAID_LOCK);
  if (!ONCE) return true;
  const std::string& native = path.native();
  std::pair<std::string, std::string> above{std::string(agent), std::string()};
  // Walks up one slash at a time. For /a/b/c the probes are /a/b and then /a; the slash at offset
  // 0 ends the loop, so the root is not probed and `cut - 1` cannot wrap. Paths are compared as
  // text, so two spellings of one file count as two sources.
  for (size_t cut = native.rfind('/'); cut != std::string::npos && cut > 0; cut = native.rfind('/', cut - 1)) {
    above.second.assign(native, 0, cut);
    if (SAID.contains(above)) return false;
  }
  // Testing and recording are one step under the lock: `second` is false when the pair was already
  // in the set.
  return SAID.emplace(std::string(agent), native).second;
}

}  // namespace

SourceWarningsOnce::SourceWarningsOnce() {
  std::lock_guard lock(SAID_LOCK);
  ONCE = true;
}

SourceWarningsOnce::~SourceWarningsOnce() {
  std::lock_guard lock(SAID_LOCK);
  ONCE = false;
  // Forgetting the names lets the next SourceWarningsOnce report the same sources again.
  SAID.clear();
}

void warn_source(std::string_view agent, const std::filesystem::path& path, std::string_view text) {
  if (!first_word_on(agent, path)) return;
  std::string line = "  ! ";
  line += agent;
  line += ": ";
  line += printable(text);
  line += '\n';
  // The line is built whole and goes out in one call, after the lock has been released.
  write_stderr(line);
}

void warn_source_skip(std::string_view agent, const std::filesystem::path& path, std::string_view reason) {
  if (!first_word_on(agent, path)) return;
  std::string line = "  ! ";
  line += agent;
  line += ": skipping ";
  line += printable(path);
  line += ": ";
  line += printable(reason);
  line += '\n';
  write_stderr(line);
}

void warn_source_skip(std::string_view agent, const std::filesystem::path& path, const Error& reason) {
  // The other overload does the `first_word_on` check. Checking here too would record the source
  // and so suppress this very warning.
  warn_source_skip(agent, path, std::string_view(reason.message()));
}

}  // namespace quorl
