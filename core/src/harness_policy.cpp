/*
 * Turns the user's prefix file into two results from one read: an identity that keeps the bytes
 * exactly and a list of cleaned lines. The text is checked as UTF-8 before either is built, so an
 * ill-formed file gives an error and no partial policy.
 */
#include "harness_policy.h"

#include "fs/data_dir.h"
#include "fs/state_files.h"
#include "printable.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view IDENTITY_DOMAIN = "quorl-harness-policy-v4";

// Offset of the first ill-formed sequence, or the size when there is none.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    size_t next = i;
    char32_t c = next_char(s, next);
    // U+FFFD itself is three bytes; a replacement for a bad sequence is not.
    if (c == REPLACEMENT_CHAR && !(next - at == 3 && s.substr(at, 3) == "\xef\xbf\xbd")) return at;
    i = next;
  }
  return s.size();
}

}  // namespace

Result<HarnessPolicy> load_harness_policy() {
  auto dir = fs::resolve_data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::filesystem::path path = *dir / HARNESS_PREFIXES_FILE;

  auto bytes = read_file_guarded(path, HARNESS_PREFIXES_LIMIT);
  if (!bytes) return fail(cannot_read_error(path, bytes.error()));
  const bool present = bytes->has_value();
  std::string_view text = present ? std::string_view(**bytes) : std::string_view();

  if (size_t bad = first_invalid_utf8(text); bad != text.size()) {
    return fail(Error(ErrorKind::invalid_data, "invalid UTF-8 in " + display_path(path) + ": ill-formed sequence at byte " +
                                                   std::to_string(bad)));
  }

  HarnessPolicy policy;
  // The 2 is for the zero byte and the presence byte; with the 23 bytes of the domain they make
  // the 25-byte header.
  policy.identity.reserve(IDENTITY_DOMAIN.size() + 2 + text.size());
  policy.identity += IDENTITY_DOMAIN;
  policy.identity += '\0';
  // Tells an absent file from an empty one: neither adds text, so without this byte their
  // identities would be equal.
  policy.identity += present ? '\1' : '\0';
  policy.identity += text;

  while (!text.empty()) {
    size_t end = text.find('\n');
    // On a last line without a line feed `end` is npos and substr takes the rest. "a\n\n #b\nc"
    // gives "a" and "c".
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    policy.prefixes.emplace_back(line);
  }
  return policy;
}

}  // namespace quorl
