#include "ingest/kimi/session.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "fs/source_text.h"
#include "ingest/helpers.h"
#include "json/member.h"
#include "json/reader.h"
#include "printable.h"
#include "text.h"

namespace quorl::ingest {
namespace {

using json::string_member;

constexpr std::string_view AGENT = "kimi";

// context.jsonl, one record per line (other members are ignored):
//   role          string   "user", "assistant", "tool"; "_..." for bookkeeping
//   content       string or array of {type: "text", text}
//   tool_calls    array    (assistant) of {id, function: {name, arguments: JSON text}}
//   tool_call_id  string   (tool) the call whose result the record carries
// wire.jsonl, one event per line:
//   timestamp     number   seconds since the epoch, fractions allowed
//   message       object   {type, payload}; the types read are TurnBegin and
//                          SteerInput (a turn starts), ToolCall (payload.id)
//                          and ToolResult (payload.tool_call_id,
//                          payload.return_value {output, is_error})

// Seconds as milliseconds, truncated toward zero and saturated; NaN and
// anything but a number give 0.
int64_t line_time_ms(json::View line) {
  auto ts = line.find("timestamp");
  auto seconds = ts ? ts->get_f64() : std::nullopt;
  if (!seconds || std::isnan(*seconds)) return 0;
  const double ms = std::trunc(*seconds * 1000.0);
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

void note_bad_line(IntakeTally& tally, const json::ParseError& error, std::string_view line) {
  std::string text = error.to_string();
  text += ": ";
  text += utf8_head(line, 80);
  intake_note(tally, text);
}

struct ToolResult {
  std::string output;  // cut to PREVIEW_CHARS
  uint64_t chars = 0;
  uint64_t bytes = 0;
  bool is_error = false;
};

struct Timeline {
  std::vector<int64_t> turn_starts;
  std::unordered_map<std::string, int64_t> call_times;
  std::unordered_map<std::string, ToolResult> results;
};

ToolResult tool_result_of(std::string_view text, bool is_error) {
  return ToolResult{truncate_chars(text, PREVIEW_CHARS), char_count(text), text.size(), is_error};
}

// Gives the first line's JSON error when not one line is JSON.
std::optional<std::string> scan_timeline(std::string_view text, IntakeTally& tally, Timeline& timeline) {
  json::Parser parser;
  std::optional<std::string> first_error;
  bool any_event = false;
  for_each_source_line(text, [&](std::string_view line, uint64_t) {
    if (line.empty()) return;
    IntakeTally::add(tally.seen);
    auto parsed = parser.parse(line);
    if (!parsed) {
      if (!first_error) first_error = parsed.error().to_string();
      return note_bad_line(tally, parsed.error(), line);
    }
    any_event = true;
    const json::View v = *parsed;
    auto message = v.find("message");
    if (!message) return IntakeTally::add(tally.meta);  // not an object, or no message
    const int64_t time = line_time_ms(v);
    auto type = string_member(*message, "type");
    auto payload = message->find("payload");
    if (type == "TurnBegin" || type == "SteerInput") {
      timeline.turn_starts.push_back(time);
      IntakeTally::add(tally.meta);
    } else if (type == "ToolCall") {
      if (auto id = payload ? string_member(*payload, "id") : std::nullopt)
        timeline.call_times.insert_or_assign(std::string(*id), time);
      IntakeTally::add(tally.agent_rows);
    } else if (type == "ToolResult") {
      auto id = payload ? string_member(*payload, "tool_call_id") : std::nullopt;
      auto value = payload ? payload->find("return_value") : std::nullopt;
      if (id && value) {
        std::string output;
        if (auto out = value->find("output")) {
          if (auto s = out->get_string())
            output = *s;
          else
            output = kimi_content_text(*out);
        }
        auto is_error = value->find("is_error");
        const bool error = is_error && is_error->get_bool().value_or(false);
        timeline.results.insert_or_assign(std::string(*id), tool_result_of(output, error));
      }
      IntakeTally::add(tally.agent_rows);
    } else {
      IntakeTally::add(tally.non_message);
    }
  });
  if (any_event) return std::nullopt;
  return first_error;
}

// Times that depend on the user record they follow are settled once the
// number of user records is known: the last turn starts belong to the last
// user records.
constexpr int64_t NO_USER = -1;

struct Walk {
  Walk(const KimiSessionJob& j, const std::string& s, const Timeline& t, IntakeTally& c)
      : job(j), session(s), timeline(t), tally(c) {}

  const KimiSessionJob& job;
  const std::string& session;
  const Timeline& timeline;
  IntakeTally& tally;

  std::vector<RawMessage> messages;
  std::vector<int64_t> message_user;  // the user record each message came from
  std::vector<Event> events;
  // The user record each event follows; NO_USER when its ts is settled (a
  // timeline time, or 0 before the first user record).
  std::vector<int64_t> event_user;
  std::unordered_map<std::string, size_t> pending;  // explicit call id -> event awaiting its output
  int64_t users = 0;                                // user records so far
  uint32_t turn = 0;
  json::Parser arguments;

  void user(json::View record) {
    ++users;
    auto content = record.find("content");
    std::string text = content ? kimi_content_text(*content) : std::string();
    if (trim_white_space(text).empty()) return IntakeTally::add(tally.empty_text);
    if (is_injected_text(text)) return IntakeTally::add(tally.wrapper);
    IntakeTally::add(tally.rows);
    RawMessage m;
    m.agent = AGENT;
    m.project = job.project;
    m.session = session;
    m.turn = turn++;
    m.text = std::move(text);
    m.side = !job.parent.empty();
    m.parent = job.parent;
    messages.push_back(std::move(m));
    message_user.push_back(users - 1);
  }

  void assistant(json::View record, uint64_t line) {
    auto content = record.find("content");
    const std::string text = content ? kimi_content_text(*content) : std::string();
    if (!trim_white_space(text).empty() && !messages.empty()) {
      RawMessage& last = messages.back();
      last.reply_chars += append_capped_text(last.reply, text);
    }
    if (auto calls = record.find("tool_calls"); calls && calls->is_array()) {
      uint64_t p = 0;
      for (json::View call : calls->elements()) tool_call(call, line, p++);
    }
    IntakeTally::add(tally.agent_rows);
  }

  void tool_call(json::View call, uint64_t line, uint64_t position) {
    Event e;
    e.agent = AGENT;
    e.session = session;
    e.kind = "tool";
    auto function = call.find("function");
    auto name = function ? string_member(*function, "name") : std::nullopt;
    e.name = name ? std::string(*name) : "?";
    auto id = string_member(call, "id");
    const bool explicit_id = id && !trim_white_space(*id).empty();
    e.call_id = explicit_id ? std::string(*id)
                            : "kimi:" + session + ":" + std::to_string(line) + ":" + std::to_string(position);
    auto args = function ? string_member(*function, "arguments") : std::nullopt;
    if (args) {
      ToolInputSummary s = tool_input_text_summary(*args, arguments);
      e.input = std::move(s.summary);
      e.input_chars = s.chars;
    }
    auto result = timeline.results.find(e.call_id);
    if (result != timeline.results.end()) {
      e.output = result->second.output;
      e.output_chars = result->second.chars;
      e.output_bytes = result->second.bytes;
      e.ok = !result->second.is_error;
    }
    auto time = timeline.call_times.find(e.call_id);
    if (time != timeline.call_times.end()) {
      e.ts = time->second;
      event_user.push_back(NO_USER);
    } else {
      event_user.push_back(users - 1);
    }
    if (explicit_id && result == timeline.results.end()) pending.insert_or_assign(e.call_id, events.size());
    IntakeTally::add(tally.events);
    events.push_back(std::move(e));
  }

  void tool(json::View record) {
    auto id = string_member(record, "tool_call_id");
    auto waiting = pending.find(std::string(id.value_or("")));
    if (waiting != pending.end()) {
      auto content = record.find("content");
      const std::string text = content ? kimi_content_text(*content) : std::string();
      Event& e = events[waiting->second];
      e.output = truncate_chars(text, PREVIEW_CHARS);
      e.output_chars = char_count(text);
      e.output_bytes = text.size();
      e.ok = !trim_start_white_space(text).starts_with("<system>ERROR");
      pending.erase(waiting);
    }
    IntakeTally::add(tally.agent_rows);
  }

  void record(json::View v, uint64_t line) {
    auto role = string_member(v, "role");
    if (!role || role->empty()) return IntakeTally::add(tally.non_message);
    if (*role == "user") return user(v);
    if (*role == "assistant") return assistant(v, line);
    if (*role == "tool") return tool(v);
    IntakeTally::add(role->starts_with('_') ? tally.meta : tally.non_human);
  }

  // The time of everything that follows user record `u`: with T turn starts
  // and U user records, record u began turn T - U + u (the first turns
  // belong to records the context no longer holds), and records beyond the
  // last start keep the last one.
  int64_t time_after(int64_t u) const {
    const auto& starts = timeline.turn_starts;
    if (u == NO_USER || starts.empty()) return 0;
    const int64_t t = static_cast<int64_t>(starts.size());
    const int64_t offset = t > users ? t - users : 0;
    return starts[static_cast<size_t>(std::min(offset + u, t - 1))];
  }
};

std::string session_id(const std::filesystem::path& dir) {
  auto name = final_name(dir);
  return name ? lossy_utf8(*name) : std::string();
}

}  // namespace

std::string kimi_content_text(json::View content) {
  if (auto s = content.get_string()) return std::string(*s);
  std::string out;
  for (json::View part : content.elements()) {
    if (string_member(part, "type") != "text") continue;
    auto text = string_member(part, "text");
    if (!text) continue;
    if (!out.empty()) out += '\n';
    out += *text;
  }
  return out;
}

IntakeTallyRef kimi_intake(const std::filesystem::path& file) {
  return intake_register_file(AGENT, file);
}

KimiSession parse_kimi_session(const KimiSessionJob& job, const IntakeFor& intake) {
  KimiSession out;
  const std::string session = session_id(job.dir);
  // A file that could not be looked at or read, or something else where it
  // belongs: the session is incomplete, and its last good rows stand in.
  auto incomplete = [&](SourceReadIssue issue) {
    out.issues.push_back(std::move(issue));
    out.complete = false;
    return std::move(out);
  };
  const std::filesystem::path context_path = job.dir / "context.jsonl";
  auto context_meta = lstat_metadata(context_path);
  if (!context_meta) {
    if (context_meta.error().kind() == ErrorKind::not_found) return out;
    return incomplete(unreadable_source_issue(AGENT, context_path, "source-stat-failed", context_meta.error()));
  }
  if (!context_meta->is_regular())
    return incomplete(misplaced_source_issue(AGENT, context_path, context_meta->mode, "the context"));

  IntakeTallyRef context_tally = intake(context_path);
  auto context = read_source_file(context_path);
  if (!context) {
    IntakeTally::add(context_tally->seen);
    intake_note(*context_tally, "cannot read: " + context.error().to_string());
    return incomplete(unreadable_source_issue(AGENT, context_path, "source-read-failed", context.error()));
  }

  // From here the timeline alone decides completeness; the rows are built
  // either way.
  Timeline timeline;
  const std::filesystem::path wire_path = job.dir / "wire.jsonl";
  auto wire_problem = [&](SourceReadIssue issue) {
    out.issues.push_back(std::move(issue));
    out.complete = false;
  };
  if (auto wire_meta = lstat_metadata(wire_path); !wire_meta) {
    if (wire_meta.error().kind() != ErrorKind::not_found)
      wire_problem(unreadable_source_issue(AGENT, wire_path, "source-stat-failed", wire_meta.error()));
  } else if (!wire_meta->is_regular()) {
    wire_problem(misplaced_source_issue(AGENT, wire_path, wire_meta->mode, "the timeline"));
  } else {
    IntakeTallyRef wire_tally = intake(wire_path);
    if (auto wire = read_source_file(wire_path)) {
      // Not one line is an event: the file is no timeline, and the session's
      // times and tool outcomes cannot be told.
      if (std::optional<std::string> error = scan_timeline(wire->text(), *wire_tally, timeline))
        wire_problem(unusable_source_issue(AGENT, wire_path, std::move(*error)));
    } else {
      IntakeTally::add(wire_tally->seen);
      intake_note(*wire_tally, "cannot read: " + wire.error().to_string());
      wire_problem(unreadable_source_issue(AGENT, wire_path, "source-read-failed", wire.error()));
    }
  }

  Walk walk(job, session, timeline, *context_tally);
  json::Parser parser;
  std::optional<std::string> first_error;
  bool any_record = false;
  for_each_source_line(context->text(), [&](std::string_view line, uint64_t index) {
    if (line.empty()) return;
    IntakeTally::add(context_tally->seen);
    auto parsed = parser.parse(line);
    if (!parsed) {
      if (!first_error) first_error = parsed.error().to_string();
      return note_bad_line(*context_tally, parsed.error(), line);
    }
    any_record = true;
    walk.record(*parsed, index);
  });
  // Not one line is a record: the context is no conversation, and the
  // session's last good rows stand in for it.
  if (!any_record && first_error) {
    out.issues.push_back(unusable_source_issue(AGENT, context_path, std::move(*first_error)));
    out.complete = false;
    return out;
  }

  out.messages.reserve(walk.messages.size());
  for (size_t i = 0; i < walk.messages.size(); ++i) {
    walk.messages[i].ts = walk.time_after(walk.message_user[i]);
    out.messages.push_back(std::move(walk.messages[i]).freeze());
  }
  for (size_t i = 0; i < walk.events.size(); ++i)
    if (walk.event_user[i] != NO_USER) walk.events[i].ts = walk.time_after(walk.event_user[i]);
  out.events = std::move(walk.events);
  return out;
}

}  // namespace quorl::ingest
