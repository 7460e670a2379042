#include "ingest/antigravity/transcript.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>
#include <utility>

#include "fs/file_identity.h"
#include "fs/path_components.h"
#include "fs/source_text.h"
#include "ingest/antigravity/mail.h"
#include "ingest/helpers.h"
#include "ingest/store_links.h"
#include "json/reader.h"
#include "json/writer.h"
#include "printable.h"
#include "text.h"

namespace quorl::ingest::antigravity {
namespace {

using json::FieldSpec;
using json::ParseStatus;
using json::RecordShape;
using json::View;

// One transcript line, a step of the conversation: an object, or an array of
// the six fields in this order. Every field may be missing or null; a field
// given twice or of another type makes the line undecodable.
//   type        string   the step's kind (see `step_loop`)
//   source      string   its producer: "MODEL", "USER_EXPLICIT", "SYSTEM", ...
//   status      string   a tool step's outcome: "DONE", "ERROR", "RUNNING"
//   content     any      the step's text when a string
//   created_at  string   RFC 3339
//   tool_calls  array    of ToolCall: {name: string, args: any} (or [name, args])
constexpr std::array<FieldSpec, 6> TLINE_FIELDS{
    {{"type"}, {"source"}, {"status"}, {"content"}, {"created_at"}, {"tool_calls"}}};
constexpr RecordShape TLINE_SHAPE{"TLine", TLINE_FIELDS};
constexpr std::array<FieldSpec, 2> TOOL_CALL_FIELDS{{{"name"}, {"args"}}};
constexpr RecordShape TOOL_CALL_SHAPE{"ToolCall", TOOL_CALL_FIELDS};

// The keys whose text names a call's input, tried in this order.
constexpr std::array<std::string_view, 5> SUMMARY_KEYS{"CommandLine", "AbsolutePath", "Query", "SearchDirectory",
                                                       "toolSummary"};
constexpr std::array<std::string_view, 6> TOOL_RESULT_TYPES{"GENERIC",     "VIEW_FILE",   "RUN_COMMAND",
                                                            "GREP_SEARCH", "CODE_ACTION", "LIST_DIRECTORY"};

struct ToolCall {
  std::string name;  // "?" when the call names none
  std::string input;  // at most PREVIEW_CHARS characters plus "…"
  uint64_t input_chars = 0;
  std::optional<std::string> cwd;  // a non-empty working directory from args.Cwd
};

// A decoded step: what the step loop and the project choice need, owned, so
// that the line's parse can be dropped.
struct Step {
  std::optional<std::string> type, source, status, created_at;
  std::optional<std::string> content;  // only a string content
  std::vector<ToolCall> calls;
};

// The transcript writes string arguments JSON-encoded once more: the text of
// such a value is itself a JSON string literal. That literal's content, else
// nothing. `scratch` must not be the parser of the value itself.
std::optional<std::string> decoded_literal(std::string_view text, json::Parser& scratch) {
  std::string_view t = trim_white_space(text);
  if (t.size() < 2 || t.front() != '"') return std::nullopt;
  auto doc = scratch.parse(t);
  if (!doc) return std::nullopt;
  auto s = doc->get_string();
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

std::string compact_sorted(View v) {
  std::string out;
  json::append_sorted(out, v);
  return out;
}

// The text a call's arguments are shown by: the first of SUMMARY_KEYS whose
// value gives text, else the whole arguments as compact JSON.
std::string input_summary(std::optional<View> args, json::Parser& scratch) {
  if (!args) return {};
  if (args->is_object()) {
    for (std::string_view key : SUMMARY_KEYS) {
      auto value = args->find(key);
      if (!value) continue;
      std::string text;
      if (auto s = value->get_string()) {
        if (auto literal = decoded_literal(*s, scratch)) {
          text = std::move(*literal);
        } else {
          std::string_view bare = *s;
          while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
          while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
          text = bare;
        }
      } else {
        text = compact_sorted(*value);
      }
      std::string_view trimmed = trim_white_space(text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return compact_sorted(*args);
}

// A working directory named by the arguments' "Cwd", decoded once when the
// transcript encoded it a second time (projects would otherwise end in a
// quote or keep escapes).
std::optional<std::string> call_cwd(std::optional<View> args, json::Parser& scratch) {
  if (!args || !args->is_object()) return std::nullopt;
  auto cwd = args->find("Cwd");
  auto s = cwd ? cwd->get_string() : std::nullopt;
  if (!s || s->empty()) return std::nullopt;
  std::string dir = decoded_literal(*s, scratch).value_or(std::string(*s));
  return dir.empty() ? std::nullopt : std::optional<std::string>(std::move(dir));
}

ParseStatus read_tool_call(View v, ToolCall& call, json::Parser& scratch) {
  std::optional<std::string> name;
  std::optional<View> args;
  auto st = json::read_record(v, TOOL_CALL_SHAPE, [&](size_t i, View f) -> ParseStatus {
    if (i == 0) return json::decode(f, name);
    if (!f.is_null()) args = f;
    return {};
  });
  if (!st) return st;
  call.name = name ? std::move(*name) : std::string("?");
  std::string summary = input_summary(args, scratch);
  call.input = truncate_chars(summary, PREVIEW_CHARS);
  call.input_chars = char_count(summary);
  call.cwd = call_cwd(args, scratch);
  return {};
}

ParseStatus read_step(View v, Step& step, json::Parser& scratch) {
  return json::read_record(v, TLINE_SHAPE, [&](size_t i, View f) -> ParseStatus {
    switch (i) {
      case 0: return json::decode(f, step.type);
      case 1: return json::decode(f, step.source);
      case 2: return json::decode(f, step.status);
      case 3:
        if (auto s = f.get_string()) step.content = std::string(*s);
        return {};
      case 4: return json::decode(f, step.created_at);
      default:
        if (f.is_null()) return {};
        if (!f.is_array()) return std::unexpected(f.invalid_type("a sequence"));
        step.calls.reserve(f.size());
        for (View e : f.elements()) {
          if (auto st = read_tool_call(e, step.calls.emplace_back(), scratch); !st) return st;
        }
        return {};
    }
  });
}

// The working directory named most often by the calls; of several named
// equally often the first one met, so that the project does not flip from
// run to run.
std::string choose_project(const std::vector<Step>& steps) {
  std::vector<std::pair<std::string_view, uint64_t>> counts;  // in first-seen order
  std::unordered_map<std::string_view, size_t> index;
  for (const Step& step : steps) {
    for (const ToolCall& call : step.calls) {
      if (!call.cwd) continue;
      auto [it, fresh] = index.try_emplace(*call.cwd, counts.size());
      if (fresh)
        counts.emplace_back(*call.cwd, 1);
      else
        ++counts[it->second].second;
    }
  }
  if (counts.empty()) return std::string(AGENT);
  const auto* best = &counts.front();
  for (const auto& c : counts)
    if (c.second > best->second) best = &c;
  return project_from_path(best->first);
}

bool is_tool_result_type(std::string_view type) {
  return std::find(TOOL_RESULT_TYPES.begin(), TOOL_RESULT_TYPES.end(), type) != TOOL_RESULT_TYPES.end();
}

std::string_view text_or_empty(const std::optional<std::string>& s) { return s ? std::string_view(*s) : ""; }

// Turns the decoded steps into messages and events. Tool calls queue up
// behind the assistant step that made them and are taken, in order, by the
// result steps that follow it; the next assistant step drops what is left.
void step_loop(const std::vector<Step>& steps, std::string_view session, const std::string& project,
               IntakeTally& tally, std::vector<RawMessage>& messages, std::vector<Event>& events) {
  std::deque<const ToolCall*> pending;
  uint32_t turn = 0;
  uint32_t event_counter = 0;
  auto next_call_id = [&] { return "ag" + std::to_string(++event_counter); };

  for (const Step& step : steps) {
    const std::string_view type = text_or_empty(step.type);
    const std::string_view source = text_or_empty(step.source);
    const bool from_model = step.source && source == "MODEL";

    if (from_model && step.type && type == "PLANNER_RESPONSE") {
      pending.clear();
      if (step.content && !messages.empty()) {
        RawMessage& last = messages.back();
        last.reply_chars += append_capped_text(last.reply, *step.content);
      }
      for (const ToolCall& call : step.calls) pending.push_back(&call);
      IntakeTally::add(tally.agent_rows);
    } else if (from_model && step.type && is_tool_result_type(type)) {
      Event& e = events.emplace_back();
      e.agent = AGENT;
      e.session = std::string(session);
      e.ts = rfc3339_to_ms(step.created_at);
      e.kind = "tool";
      if (!pending.empty()) {
        e.name = pending.front()->name;
        e.input = pending.front()->input;
        e.input_chars = pending.front()->input_chars;
        pending.pop_front();
      } else {
        e.name = ascii_lower(type);
      }
      if (step.content) {
        e.output = truncate_chars(*step.content, PREVIEW_CHARS);
        e.output_chars = char_count(*step.content);
        e.output_bytes = step.content->size();
      }
      if (step.status && *step.status == "DONE")
        e.ok = true;
      else if (step.status && *step.status == "ERROR")
        e.ok = false;
      e.call_id = next_call_id();
      IntakeTally::add(tally.agent_rows);
      IntakeTally::add(tally.events);
    } else if (from_model && step.type && type == "INVOKE_SUBAGENT") {
      if (!pending.empty() && eq_ignore_ascii_case(pending.front()->name, "INVOKE_SUBAGENT")) pending.pop_front();
      IntakeTally::add(tally.agent_rows);
      IntakeTally::add(tally.events);
      Event& e = events.emplace_back();
      e.agent = AGENT;
      e.session = std::string(session);
      e.ts = rfc3339_to_ms(step.created_at);
      e.kind = "subagent_start";
      e.name = "subagent";
      if (step.content) {
        e.input = truncate_chars(*step.content, PREVIEW_CHARS);
        e.input_chars = char_count(*step.content);
      }
      e.call_id = next_call_id();
    } else if (step.type && type == "USER_INPUT" && step.source && source == "USER_EXPLICIT") {
      std::optional<std::string> text = step.content ? extract_user_request(*step.content) : std::nullopt;
      if (!text) {
        IntakeTally::add(tally.empty_text);
      } else if (is_injected_text(*text) || is_metadata_block(*text)) {
        IntakeTally::add(tally.wrapper);
      } else {
        IntakeTally::add(tally.rows);
        RawMessage& m = messages.emplace_back();
        m.agent = AGENT;
        m.project = project;
        m.session = std::string(session);
        m.ts = rfc3339_to_ms(step.created_at);
        m.turn = turn++;
        m.text = std::move(*text);
      }
    } else {
      // Results of tools the loop makes no event of (web searches and
      // questions, say) still answer their call: the call leaves the queue,
      // so that later results do not pair with the wrong call.
      if (from_model && !pending.empty()) pending.pop_front();
      IntakeTally::add(tally.non_message);
    }
  }
}

}  // namespace

DirChain probe_dir_chain(const std::filesystem::path& base, std::string_view first, std::string_view second) {
  std::filesystem::path path = base;
  for (int level = 0; level < 3; ++level) {
    if (level == 1) path /= first;
    if (level == 2) path /= second;
    auto meta = lstat_metadata(path);
    if (!meta) {
      if (meta.error().kind() == ErrorKind::not_found) return {};
      return {std::nullopt, unreadable_source_issue(AGENT, path, "source-stat-failed", meta.error())};
    }
    if (S_ISLNK(meta->mode)) {
      warn_link_not_followed(AGENT, path);
      return {std::nullopt, linked_root_issue(AGENT, path)};
    }
    if (!S_ISDIR(meta->mode)) return {};
  }
  return {path, std::nullopt};
}

std::optional<std::string> extract_user_request(std::string_view text) {
  constexpr std::string_view OPEN = "<USER_REQUEST>";
  constexpr std::string_view CLOSE = "</USER_REQUEST>";
  std::string_view request = text;
  const size_t open = text.find(OPEN);
  const size_t close = text.find(CLOSE);
  if (open != std::string_view::npos && close != std::string_view::npos && open + OPEN.size() < close)
    request = text.substr(open + OPEN.size(), close - open - OPEN.size());
  std::string_view trimmed = trim_white_space(request);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_metadata_block(std::string_view text) {
  std::string_view rest = trim_start_white_space(text);
  return rest.starts_with("<ADDITIONAL_METADATA") || rest.starts_with("<USER_SETTINGS_CHANGE");
}

ParsedSource read_antigravity_transcript(const std::filesystem::path& transcript, std::string_view session,
                                         IntakeTally& tally) {
  ParsedSource out;
  auto read = read_source_file(transcript);
  if (!read) {
    out.outcome = ReadOutcome::Skipped;
    out.cause = note_unreadable_source(tally, AGENT, transcript, read.error());
    return out;
  }

  // Two parsers: one for the line, one for the literals inside its values.
  json::Parser line_parser, literal_parser;
  std::vector<Step> steps;
  std::optional<std::string> first_error;
  for_each_source_line(read->text(), [&](std::string_view line, uint64_t) {
    if (line.empty()) return;
    IntakeTally::add(tally.seen);
    Step step;
    auto doc = line_parser.parse(line);
    ParseStatus st = doc ? read_step(*doc, step, literal_parser) : ParseStatus(std::unexpected(doc.error()));
    if (!st) {
      std::string error = st.error().to_string();
      intake_note(tally, error + ": " + std::string(utf8_head(line, 80)));
      if (!first_error) first_error = std::move(error);
      return;
    }
    steps.push_back(std::move(step));
  });
  // Not one line is a step: the file is no transcript.
  if (steps.empty() && first_error) {
    out.outcome = ReadOutcome::Invalid;
    out.cause = unusable_source(AGENT, transcript, std::move(*first_error));
    return out;
  }

  const std::string project = choose_project(steps);
  std::vector<RawMessage> raw;
  step_loop(steps, session, project, tally, raw, out.events);
  out.messages.reserve(raw.size());
  for (RawMessage& m : raw) out.messages.push_back(std::move(m).freeze());
  return out;
}

ParsedConversation parse_antigravity_transcript(const std::filesystem::path& dir) {
  ParsedConversation out;
  const std::string session = lossy_utf8(final_name(dir).value_or(""));
  // A conversation whose transcript is lost gives nothing, but its mail is
  // still looked at: every other problem in it is named in the same run. (A
  // directory above both is named once.)
  auto incomplete = [&](SourceReadIssue issue) {
    out.issues.push_back(std::move(issue));
    out.complete = false;
    std::vector<Event> unused;
    std::vector<SourceReadIssue> mail;
    read_antigravity_mail(dir, session, unused, mail);
    for (SourceReadIssue& i : mail)
      if (std::ranges::find(out.issues, i) == out.issues.end()) out.issues.push_back(std::move(i));
    return std::move(out);
  };

  DirChain logs = probe_dir_chain(dir, ".system_generated", "logs");
  if (logs.issue) return incomplete(std::move(*logs.issue));
  if (!logs.dir) return out;

  const std::filesystem::path transcript = *logs.dir / "transcript.jsonl";
  auto meta = lstat_metadata(transcript);
  if (!meta) {
    if (meta.error().kind() == ErrorKind::not_found) return out;
    return incomplete(unreadable_source_issue(AGENT, transcript, "source-stat-failed", meta.error()));
  }
  if (!S_ISREG(meta->mode)) return incomplete(misplaced_source_issue(AGENT, transcript, meta->mode, "the transcript"));

  IntakeTallyRef tally = intake_register(AGENT, lossy_utf8(transcript.native()), file_stamp(transcript));
  ParsedSource rows = read_antigravity_transcript(transcript, session, *tally);
  if (rows.cause)
    return incomplete(SourceReadIssue{std::string(AGENT), transcript.native(), std::move(rows.cause->kind),
                                      std::move(rows.cause->reason)});
  out.messages = std::move(rows.messages);
  out.events = std::move(rows.events);
  out.complete = read_antigravity_mail(dir, session, out.events, out.issues);
  return out;
}

}  // namespace quorl::ingest::antigravity
