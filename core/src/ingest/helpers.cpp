#include "ingest/helpers.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "fs/moving_sources.h"
#include "fs/source_text.h"
#include "ingest/adapter.h"
#include "ingest/discovery.h"
#include "ingest/store_env.h"
#include "ingest/store_links.h"
#include "json/reader.h"
#include "json/writer.h"
#include "printable.h"
#include "text.h"

namespace quorl::ingest {
namespace {

// ---- RFC 3339 ------------------------------------------------------------
//
// date-time = YYYY "-" MM "-" DD sep hh ":" mm ":" ss ["." 1*DIGIT] offset
// offset    = "Z" / ("+" / "-") hh ":" mm
//
// Choices beyond the strict grammar, made once for every adapter:
// - sep is "T", "t" or one blank, and "z" stands for "Z": RFC 3339 allows the
//   lower-case letters and the blank explicitly, and some stores write them.
// - Any number of fraction digits is accepted; digits past the ninth are
//   dropped (the result has millisecond precision anyway).
// - Second 60 (a leap second) is accepted and counts as the first second of
//   the next minute, so it sorts after second 59 and never fails a record.
// - Years 0000-9999 are accepted; times before 1970 give negative values.
// - Everything else is strict: no surrounding blanks, no missing offset or
//   seconds, month 01-12, day within its month (leap years included), hour
//   00-23, minute 00-59, offset hours 00-23 and minutes 00-59.

bool take_digits(std::string_view s, size_t& i, int n, int& out) {
  if (i + static_cast<size_t>(n) > s.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[i + static_cast<size_t>(k)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += static_cast<size_t>(n);
  out = v;
  return true;
}

bool take(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> DAYS{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[static_cast<size_t>(m - 1)];
}

// Days from 1970-01-01 to a proleptic Gregorian date (negative before it).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!take_digits(s, i, 4, year) || !take(s, i, '-') || !take_digits(s, i, 2, month) || !take(s, i, '-') ||
      !take_digits(s, i, 2, day))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!take_digits(s, i, 2, hour) || !take(s, i, ':') || !take_digits(s, i, 2, minute) || !take(s, i, ':') ||
      !take_digits(s, i, 2, second))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  int64_t nanos = 0;
  if (take(s, i, '.')) {
    size_t start = i;
    int64_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return std::nullopt;
  }

  int64_t offset_seconds = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!take_digits(s, i, 2, oh) || !take(s, i, ':') || !take_digits(s, i, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return seconds * 1000 + nanos / 1'000'000;
}

// The last plain name of a path ("" when it ends in "..", is the root, ".",
// or empty); "." and empty pieces inside the path do not count.
std::string_view last_plain_name(std::string_view p) {
  std::string_view last;
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view piece = p.substr(i, end - i);
    if (!piece.empty() && piece != ".") last = piece;
    i = end + 1;
  }
  return last == ".." ? std::string_view() : last;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

}  // namespace

std::filesystem::path adapter_home_dir() { return store_env().home; }

const std::string& home_user_name() {
  static const std::string name = ascii_lower(last_plain_name(adapter_home_dir().native()));
  return name;
}

std::optional<std::string> database_not_a_file(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  return S_ISDIR(st.st_mode) ? "the database is a directory, not a file" : std::string(NOT_A_FILE_OR_DIRECTORY);
}

std::string file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "s:0:0";
  int64_t ms = 0;
  const auto& t = st.st_mtim;
  // Times before the epoch, invalid nanoseconds and (absurd) overflowing
  // seconds all count as unknown.
  if (t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < 1'000'000'000 &&
      !__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t{1000}, &ms))
    ms += t.tv_nsec / 1'000'000;
  else
    ms = 0;
  return "s:" + std::to_string(ms) + ":" + std::to_string(static_cast<uint64_t>(st.st_size));
}

int64_t rfc3339_to_ms(std::optional<std::string_view> text) {
  if (!text) return 0;
  return parse_rfc3339_ms(*text).value_or(0);
}

std::string project_from_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.empty()) return "unknown";
  const size_t n = pieces.size();
  // The home directory itself, written the Linux, macOS or Windows way.
  if ((n == 2 || n == 3) &&
      (eq_ignore_ascii_case(pieces[n - 2], "home") || eq_ignore_ascii_case(pieces[n - 2], "users")))
    return "~";

  // Names too generic to tell projects apart get their parent in front.
  std::string_view last = pieces.back();
  const std::string lowered = ascii_lower(last);
  bool generic = lowered == home_user_name();
  for (std::string_view g :
       {"src", "web", "app", "lib", "mobile", "client", "server", "desktop", "documents", "downloads"})
    generic = generic || lowered == g;
  if (generic && n > 1) {
    std::string out(pieces[n - 2]);
    out += '/';
    out += last;
    return out;
  }
  return std::string(last);
}

std::string truncate_chars(std::string_view text, uint64_t limit) {
  // A text of at most `limit` bytes cannot hold more characters.
  if (text.size() <= limit) return std::string(text);
  return truncate_chars(text, limit, char_count(text));
}

std::string truncate_chars(std::string_view text, uint64_t limit, uint64_t chars) {
  if (chars <= limit) return std::string(text);
  size_t cut = prefix_bytes_for_chars(text, limit);
  std::string out;
  out.reserve(cut + 3);
  out.append(text.substr(0, cut));
  out += "\u2026";
  return out;
}

uint64_t append_capped_text(std::string& buffer, std::string_view piece) {
  piece = trim_white_space(piece);
  if (piece.empty()) return 0;
  const uint64_t added = char_count(piece) + (buffer.empty() ? 0 : 1);
  // Counting is only needed once the byte length could reach the cap; a
  // character takes at most four bytes.
  if (buffer.size() >= REPLY_TEXT_CAP &&
      (buffer.size() >= 4 * REPLY_TEXT_CAP || char_count(buffer) >= REPLY_TEXT_CAP))
    return added;
  if (!buffer.empty()) buffer += ' ';
  buffer.append(piece);
  if (buffer.size() > REPLY_TEXT_CAP && char_count(buffer) > REPLY_TEXT_CAP) {
    buffer.resize(prefix_bytes_for_chars(buffer, REPLY_TEXT_CAP));
    buffer += "\u2026";
  }
  return added;
}

bool is_injected_text(std::string_view text) {
  std::string_view t = trim_start_white_space(text);
  if (starts_with_any(t, {"<command-name>", "<command-message>", "<command-args>", "<local-command", "<bash-input>",
                          "<bash-stdout>", "<user-prompt-submit-hook>", "Caveat:"}))
    return true;
  if (t.find("<command-name>") != std::string_view::npos && t.find("</command-name>") != std::string_view::npos)
    return true;
  if (starts_with_any(t, {"<system-reminder>", "<teammate-message", "<task-notification", "[SYSTEM NOTIFICATION",
                          "<system-notification"}))
    return true;
  if (t.starts_with('{')) {
    for (std::string_view marker :
         {R"("idle_notification")", R"("task_completed")", R"("shutdown_request")", R"("type":"idle")"})
      if (t.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

ToolInputSummary tool_input_summary(json::View input) {
  if (input.is_null()) return {};
  std::string full;
  if (input.is_object()) {
    bool any = false;
    auto add_part = [&](std::string_view part) {
      if (any) full += " \u00b7 ";
      any = true;
      full += part;
    };
    for (std::string_view key :
         {"command", "file_path", "notebook_path", "path", "pattern", "query", "url", "prompt", "description", "cmd"}) {
      auto v = input.find(key);
      if (!v) continue;
      if (auto s = v->get_string()) {
        std::string_view t = trim_white_space(*s);
        if (!t.empty()) add_part(t);
      } else if (v->is_array()) {
        std::string joined;
        bool strings = false;
        for (json::View e : v->elements()) {
          auto es = e.get_string();
          if (!es) continue;
          if (strings) joined += ' ';
          strings = true;
          joined += *es;
        }
        if (strings) add_part(joined);
      }
    }
    if (!any) json::append_sorted(full, input);
  } else {
    json::append_sorted(full, input);
  }
  ToolInputSummary out;
  out.chars = char_count(full);
  out.summary = out.chars > PREVIEW_CHARS ? truncate_chars(full, PREVIEW_CHARS, out.chars) : std::move(full);
  return out;
}

ToolInputSummary tool_input_text_summary(std::string_view input, json::Parser& parser) {
  if (auto parsed = parser.parse(input)) return tool_input_summary(*parsed);
  return {truncate_chars(input, PREVIEW_CHARS), char_count(input)};
}

ReadCause unusable_source(std::string_view agent, const std::filesystem::path& path, std::string reason) {
  warn_source_skip(agent, path, reason);
  return ReadCause{std::string(SOURCE_INVALID_KIND), std::move(reason)};
}

SourceReadIssue unusable_source_issue(std::string_view agent, const std::filesystem::path& path, std::string reason) {
  ReadCause cause = unusable_source(agent, path, std::move(reason));
  return SourceReadIssue{std::string(agent), path.native(), std::move(cause.kind), std::move(cause.reason)};
}

SourceReadIssue unreadable_source_issue(std::string_view agent, const std::filesystem::path& path,
                                        std::string_view kind, const Error& error) {
  SourceIssue issue = io_error_code(agent, path, error);
  warn_source_skip(agent, path, issue.reason);
  // A source that kept moving is named as any look names it.
  if (!displacement_of(error)) issue.kind = kind;
  return SourceReadIssue{std::string(agent), path.native(), std::move(issue.kind), std::move(issue.reason)};
}

SourceReadIssue misplaced_source_issue(std::string_view agent, const std::filesystem::path& path, uint32_t mode,
                                       std::string_view what) {
  if (S_ISLNK(mode)) {
    warn_link_not_followed(agent, path);
    return linked_root_issue(agent, path);
  }
  if (S_ISDIR(mode)) return unusable_source_issue(agent, path, std::string(what) + " is a directory, not a file");
  warn_source_skip(agent, path, NOT_A_FILE_OR_DIRECTORY);
  return SourceReadIssue{std::string(agent), path.native(), std::string(UNSUPPORTED_FILE_TYPE),
                         std::string(NOT_A_FILE_OR_DIRECTORY)};
}

std::optional<std::string> no_json_line(std::string_view text, json::Parser& parser) {
  std::optional<std::string> first;
  bool any = false;
  for_each_source_line(text, [&](std::string_view line, uint64_t) {
    if (any || line.find_first_not_of(" \t\r\f") == std::string_view::npos) return;
    auto doc = parser.parse(line);
    if (doc) {
      any = true;
    } else if (!first) {
      first = doc.error().to_string();
    }
  });
  if (any) return std::nullopt;
  return first;
}

}  // namespace quorl::ingest
