/*
 * Derives who a rollout belongs to from its header fields and file name, and turns messages
 * between agents into one readable text. The message shell takes its session through the id
 * functions, which fall back to the file name, while the notification renderer picks its fields
 * out of the message text with the label lookup. The functions share no state, and the views
 * returned by the lookup and comparison helpers point into the caller's text, which must outlive
 * them.
 */
#include "ingest/codex/identity.h"

#include <cctype>

#include "fs/path_components.h"
#include "ingest/codex/message_text.h"
#include "ingest/helpers.h"
#include "text.h"

namespace quorl::ingest::codex {
namespace {

constexpr std::string_view AGENT = "codex";

std::optional<std::string_view> notification_kind(std::string_view value) {
  if (value == "MESSAGE" || value == "FOLLOWUP_TASK") return "message";
  if (value == "NEW_TASK") return "task";
  return std::nullopt;
}

}  // namespace

RawMessage new_codex_message(const std::filesystem::path& path, std::optional<std::string_view> project,
                             std::optional<std::string_view> session, std::optional<std::string_view> timestamp,
                             uint32_t turn, std::optional<std::string_view> parent) {
  RawMessage m;
  m.agent = AGENT;
  m.project = std::string(project.value_or("unknown"));
  m.session = codex_session_id(session, path);
  m.ts = rfc3339_to_ms(timestamp);
  m.turn = turn;
  // An empty parent still marks a side message, so side can be true while parent is "".
  m.side = parent.has_value();
  m.parent = std::string(parent.value_or(""));
  return m;
}

std::string codex_session_id_from_path(const std::filesystem::path& path) {
  auto name = final_name(path);
  if (!name) return {};
  std::string_view stem = name_stem(*name);
  if (!is_valid_utf8(stem)) return {};
  // The start of the fifth field from the end, when there are five.
  size_t start = stem.size();
  // Each round steps back to the previous dash, and the id starts after the fifth:
  // "rollout-2025-aaaaaaaa-bbbb-7ccc-dddd-eeeeeeeeeeee" gives
  // "aaaaaaaa-bbbb-7ccc-dddd-eeeeeeeeeeee". A stem such as "a-b-c" runs out of dashes and is
  // returned whole. The test for start 0 keeps start - 1 from wrapping when a dash was the first
  // byte.
  for (int dashes = 0; dashes < 5; ++dashes) {
    size_t dash = stem.rfind('-', start == 0 ? std::string_view::npos : start - 1);
    if (start == 0 || dash == std::string_view::npos) return std::string(stem);
    start = dash;
  }
  return std::string(stem.substr(start + 1));
}

std::string codex_session_id(std::optional<std::string_view> known, const std::filesystem::path& path) {
  return known ? std::string(*known) : codex_session_id_from_path(path);
}

bool codex_is_guardian_source(std::optional<std::string_view> source) {
  if (!source) return false;
  json::Parser parser;
  auto s = codex_session_source(parser, *source);
  return s && s->subagent && s->subagent->other == "guardian";
}

std::optional<std::string> render_subagent_notification(const Payload& payload, std::string_view receiver) {
  // An absent recipient never equals the receiver, so an unaddressed message is rejected here too.
  if (payload.type != "agent_message" || payload.recipient != receiver || !payload.content) return std::nullopt;
  auto text = codex_content_text(*payload.content);
  if (!text) return std::nullopt;
  auto type = line_value(*text, "Message Type:");
  auto kind = type ? notification_kind(*type) : std::nullopt;
  if (!kind) return std::nullopt;

  std::string out = "[subagent ";
  out += *kind;
  out += "] ";
  constexpr std::string_view MARKER = "Payload:";
  // The marker may stand anywhere in the text, and everything after its first occurrence is kept,
  // further lines included. A blank body falls through to the task line below.
  if (size_t at = text->find(MARKER); at != std::string::npos) {
    std::string_view body = trim_white_space(std::string_view(*text).substr(at + MARKER.size()));
    if (!body.empty()) return out += body;
  }
  // These views may point into text, so it must stay alive until out is built. With kind "task",
  // task name "audit" and author "root" the result is "[subagent task] audit (from root)".
  std::string_view task = line_value(*text, "Task name:").value_or(receiver);
  std::optional<std::string_view> sender = payload.author ? payload.author : line_value(*text, "Sender:");
  out += task;
  if (sender) {
    out += " (from ";
    out += *sender;
    out += ')';
  }
  return out;
}

std::optional<std::string_view> line_value(std::string_view text, std::string_view label) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(label)) {
      std::string_view value = trim_white_space(line.substr(label.size()));
      // An empty value ends the search, even if a later line repeats the label with a value.
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

bool is_uuid_v7(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    // Offset 14 is the first digit of the third group, which holds the version. Hex digits of
    // either case pass.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '7') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> later_uuid_v7(std::optional<std::string_view> a, std::string_view b) {
  if (!a || !is_uuid_v7(*a) || !is_uuid_v7(b)) return std::nullopt;
  // A version 7 UUID begins with its millisecond timestamp, so for ids in the same letter case the
  // byte order follows creation time. Equal ids give nothing.
  if (*a > b) return a;
  return std::nullopt;
}

std::optional<std::string_view> distinct_text(std::optional<std::string_view> a, std::string_view b) {
  if (!a || a->empty() || *a == b) return std::nullopt;
  return a;
}

}  // namespace quorl::ingest::codex
