#include "ingest/claude/transcript.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "byte_search.h"
#include "fs/path_components.h"
#include "fs/source_text.h"
#include "ingest/claude/events.h"
#include "ingest/claude/identity.h"
#include "ingest/helpers.h"
#include "json/reader.h"
#include "text.h"

namespace quorl::ingest {
namespace {

constexpr std::string_view AGENT = "claude";

// A transcript line, as far as the parser reads it (other keys are ignored):
//   type              "user", "assistant" or anything else
//   isMeta            true: a user line the agent wrote for itself
//   isSidechain       true: a side conversation inside a main transcript
//   isCompactSummary  true: the human turn is a compaction summary (a recap)
//   userType          "external" for what a person typed
//   message           {role, model, content}; content stays a raw value
//   timestamp         RFC 3339
//   sessionId         the session of the line in a main transcript
//   cwd               working directory; counts only as a non-empty string
// A null value reads as absent; a repeated key is an error.
constexpr std::array<json::FieldSpec, 9> LINE_FIELDS{{
    {"type"},
    {"isMeta"},
    {"isSidechain"},
    {"isCompactSummary"},
    {"userType"},
    {"message"},
    {"timestamp"},
    {"sessionId"},
    {"cwd"},
}};
constexpr json::RecordShape LINE_SHAPE{"Line", LINE_FIELDS};

constexpr std::array<json::FieldSpec, 3> MSG_FIELDS{{{"role"}, {"model"}, {"content"}}};
constexpr json::RecordShape MSG_SHAPE{"Msg", MSG_FIELDS};

// Read from lines that carry a working directory but no message.
constexpr std::array<json::FieldSpec, 1> PROJECT_LINE_FIELDS{{{"cwd"}}};
constexpr json::RecordShape PROJECT_LINE_SHAPE{"ProjectLine", PROJECT_LINE_FIELDS};

struct Msg {
  std::optional<std::string_view> role;
  std::optional<std::string_view> model;
  std::optional<json::View> content;
};

struct Line {
  std::optional<std::string_view> type;
  std::optional<bool> is_meta;
  std::optional<bool> is_sidechain;
  std::optional<bool> is_compact_summary;
  std::optional<std::string_view> user_type;
  std::optional<Msg> message;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> session_id;
  std::optional<json::View> cwd;
};

// A raw value kept unparsed in meaning: any JSON value, null reading as absent.
json::ParseStatus decode_raw(json::View v, std::optional<json::View>& out) {
  if (v.is_null())
    out.reset();
  else
    out = v;
  return {};
}

json::ParseStatus decode_msg(json::View v, std::optional<Msg>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Msg m;
  auto st = json::read_record(v, MSG_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, m.role);
      case 1: return json::decode(f, m.model);
      default: return decode_raw(f, m.content);
    }
  });
  if (!st) return st;
  out = m;
  return {};
}

json::ParseStatus read_line(json::View v, Line& line) {
  return json::read_record(v, LINE_SHAPE, [&](size_t i, json::View f) -> json::ParseStatus {
    switch (i) {
      case 0: return json::decode(f, line.type);
      case 1: return json::decode(f, line.is_meta);
      case 2: return json::decode(f, line.is_sidechain);
      case 3: return json::decode(f, line.is_compact_summary);
      case 4: return json::decode(f, line.user_type);
      case 5: return decode_msg(f, line.message);
      case 6: return json::decode(f, line.timestamp);
      case 7: return json::decode(f, line.session_id);
      default: return decode_raw(f, line.cwd);
    }
  });
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the raw line holds `quoted` (a key name in double quotes) followed,
// after JSON white space, by a colon. Every occurrence is tried.
bool has_key(std::string_view line, std::string_view quoted) {
  size_t from = 0;
  while (line.size() - from >= quoted.size()) {
    const size_t at = find_bytes(line, quoted, from);
    if (at == std::string_view::npos) return false;
    size_t i = at + quoted.size();
    while (i < line.size() && is_json_space(line[i])) ++i;
    if (i < line.size() && line[i] == ':') return true;
    from = at + 1;
  }
  return false;
}

bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

void note_bad_line(IntakeTally& tally, const json::ParseError& error, std::string_view line) {
  std::string text = error.to_string();
  text += ": ";
  text += utf8_head(line, 80);
  intake_note(tally, text);
}

// The file name without its last extension; empty without a file name.
std::string file_stem(const std::filesystem::path& path) {
  auto name = final_name(path);
  if (!name) return {};
  size_t dot = name->rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? *name : name->substr(0, dot);
  return lossy_utf8(stem);
}

}  // namespace

std::optional<std::string> claude_message_text(json::View content) {
  if (auto s = content.get_string()) return std::string(*s);
  if (!content.is_array()) return std::nullopt;
  std::string text;
  for (json::View block : content.elements()) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (!type || type->get_string() != std::optional<std::string_view>("text")) continue;
    auto piece = block.find("text");
    auto piece_text = piece ? piece->get_string() : std::nullopt;
    if (!piece_text) continue;
    if (!text.empty()) text += '\n';
    text += *piece_text;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

ParsedSource parse_claude_transcript(const std::filesystem::path& path, IntakeTally& tally) {
  ParsedSource out;
  std::optional<std::string> parent = claude_subagent_parent(path);

  auto read = read_source_file(path);
  if (!read) {
    out.cause = note_unreadable_source(tally, AGENT, path, read.error());
    out.outcome = ReadOutcome::Skipped;
    return out;
  }
  const std::string_view text = *read;

  if (is_claude_worker_transcript(path)) {
    uint64_t lines = 0;
    for_each_source_line(text, [&](std::string_view line, uint64_t) { lines += !is_blank_line(line); });
    IntakeTally::add(tally.seen, lines);
    IntakeTally::add(tally.throwaway, lines);
    return out;
  }

  const std::string stem = file_stem(path);
  if (parent) {
    if (auto first = claude_first_session_id(text)) *parent = std::string(*first);
  }
  const bool side = parent.has_value();

  std::vector<RawMessage> messages;
  std::vector<uint32_t> recap_turns;
  PendingToolCalls pending;
  CwdCounts cwd_counts;
  std::optional<std::string> first_cwd;
  std::vector<std::string> tool_paths;
  uint32_t turn = 0;
  json::Parser parser;

  auto count_cwd = [&](std::optional<json::View> cwd) {
    if (!cwd) return;
    auto s = cwd->get_string();
    if (!s || s->empty()) return;
    if (auto it = cwd_counts.find(*s); it != cwd_counts.end())
      ++it->second;
    else
      cwd_counts.emplace(std::string(*s), 1);
    if (!first_cwd) first_cwd = std::string(*s);
  };

  for_each_source_line(text, [&](std::string_view raw, uint64_t line_index) {
    if (raw.empty()) return;
    IntakeTally::add(tally.seen);

    if (!has_key(raw, "\"message\"")) {
      if (has_key(raw, "\"cwd\"")) {
        if (auto doc = parser.parse(raw, json::Input::valid_utf8)) {
          std::optional<json::View> cwd;
          auto st = json::read_record(*doc, PROJECT_LINE_SHAPE,
                                      [&](size_t, json::View f) -> json::ParseStatus { return decode_raw(f, cwd); });
          if (st) count_cwd(cwd);
        }
      }
      IntakeTally::add(tally.non_message);
      return;
    }

    auto doc = parser.parse(raw, json::Input::valid_utf8);
    if (!doc) {
      note_bad_line(tally, doc.error(), raw);
      return;
    }
    Line line;
    if (auto st = read_line(*doc, line); !st) {
      note_bad_line(tally, st.error(), raw);
      return;
    }

    count_cwd(line.cwd);
    std::string_view session = parent ? std::string_view(stem) : line.session_id.value_or(std::string_view(stem));

    if (line.is_sidechain == true && !parent) {
      IntakeTally::add(tally.sidechain);
      return;
    }
    if (!line.type) {
      IntakeTally::add(tally.non_human);
      return;
    }

    const std::optional<json::View> content = line.message ? line.message->content : std::nullopt;

    if (*line.type == "assistant") {
      if (line.message && line.message->role == "assistant") {
        if (content) {
          claude_tool_input_path(*content, tool_paths);
          if (content->is_array())
            record_claude_tool_uses(*content, session, rfc3339_to_ms(line.timestamp), line_index, stem, out.events,
                                    pending, tally);
        }
        if (!messages.empty()) {
          RawMessage& last = messages.back();
          const auto& model = line.message->model;
          if (last.model.empty() && model && !model->empty() && *model != "<synthetic>") last.model = *model;
          if (content) {
            if (auto reply = claude_message_text(*content))
              last.reply_chars += append_capped_text(last.reply, *reply);
          }
        }
      }
      IntakeTally::add(tally.agent_rows);
      return;
    }

    if (*line.type != "user") {
      IntakeTally::add(tally.non_human);
      return;
    }

    // Results complete their tool calls whatever becomes of the line itself.
    if (raw.size() >= 13 && contains_bytes(raw, "\"tool_result\"") && content && content->is_array())
      apply_claude_tool_results(*content, out.events, pending);

    if (line.is_meta == true) {
      IntakeTally::add(tally.meta);
      return;
    }
    if (line.user_type && *line.user_type != "external") {
      IntakeTally::add(tally.non_human);
      return;
    }
    if (!line.message) {
      IntakeTally::add(tally.non_message);
      return;
    }
    if (line.message->role != "user") {
      IntakeTally::add(tally.non_human);
      return;
    }
    std::optional<std::string> said = content ? claude_message_text(*content) : std::nullopt;
    if (!said || trim_white_space(*said).empty()) {
      IntakeTally::add(tally.empty_text);
      return;
    }
    if (is_injected_text(*said)) {
      IntakeTally::add(tally.wrapper);
      return;
    }

    IntakeTally::add(tally.rows);
    if (line.is_compact_summary == true) recap_turns.push_back(turn);
    RawMessage& m = messages.emplace_back();
    m.agent = AGENT;
    m.session = std::string(session);
    m.ts = rfc3339_to_ms(line.timestamp);
    m.turn = turn;
    m.text = std::move(*said);
    m.side = side;  // parent and project are set once for all, below
    ++turn;
  });

  // Not one line is JSON: the file is no transcript, and its last good rows
  // stand in for it.
  if (messages.empty() && out.events.empty())
    if (std::optional<std::string> error = no_json_line(text, parser)) {
      out.outcome = ReadOutcome::Invalid;
      out.cause = unusable_source(AGENT, path, std::move(*error));
      return out;
    }

  // One label and one parent for the whole file, and one text per run of
  // messages of the same session, shared instead of copied.
  const SharedStr project(claude_project(cwd_counts, first_cwd, tool_paths, path));
  const SharedStr shared_parent(parent.value_or(std::string()));
  const SharedStr recap("recap");
  SharedStr session;
  out.messages.reserve(messages.size());
  for (RawMessage& raw : messages) {
    const uint32_t message_turn = raw.turn;
    if (raw.session != session.view()) session = SharedStr(std::move(raw.session));
    raw.session = std::string();
    Message m = std::move(raw).freeze();
    m.project = project;
    m.session = session;
    m.parent = shared_parent;
    if (std::binary_search(recap_turns.begin(), recap_turns.end(), message_turn)) {
      m.who = recap;
      m.model_source = recap;
    }
    out.messages.push_back(std::move(m));
  }
  return out;
}

ParsedSource claude_parse_source(const std::filesystem::path& path, int64_t mtime_ns, uint64_t size) {
  IntakeTallyRef tally = source_token_id(AGENT, path, mtime_ns, size);
  return parse_claude_transcript(path, *tally);
}

}  // namespace quorl::ingest
