#include "ingest/codex/rollout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_search.h"
#include "console.h"
#include "fs/path_components.h"
#include "fs/source_text.h"
#include "ingest/codex/events.h"
#include "ingest/codex/identity.h"
#include "ingest/codex/message_text.h"
#include "ingest/codex/records.h"
#include "ingest/helpers.h"
#include "json/reader.h"
#include "printable.h"
#include "text.h"

namespace quorl::ingest::codex {
namespace {

constexpr std::string_view AGENT = "codex";

// The fixed opening of the lines codex writes:
//   {"timestamp":"<time>","type":"<type>","payload":{"type":"<payload type>"
constexpr std::string_view HEAD = R"({"timestamp":")";
constexpr std::string_view AFTER_TIMESTAMP = R"(","type":")";
constexpr std::string_view AFTER_TYPE = R"(","payload":{"type":")";

// The word every submission line holds; only such lines are parsed by the
// first pass.
constexpr std::string_view SUBMISSION_MARK = R"("user_message")";

// A line without the fixed opening is parsed only when it holds one of these.
constexpr std::array<std::string_view, 8> PREFILTER{R"("role":)",      R"("call_id":)", "session_meta", "turn_context",
                                                    "web_search_call", "agent_message", "task_started", "compacted"};

// A timestamp that reads as itself: no escape and no control byte.
bool plain_timestamp(std::string_view ts) {
  return std::none_of(ts.begin(), ts.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

bool has_backslash(std::string_view s) { return s.find('\\') != std::string_view::npos; }

// The fixed opening of a line, read as bytes up to the next quote each time
// (escapes are not decoded). The payload type is there only when the bytes
// after the type are those of the opening too.
struct Opening {
  std::string_view timestamp;
  std::string_view type;
  std::optional<std::string_view> payload_type;
  size_t payload_type_end = 0;  // offset of the payload type's closing quote
};

std::optional<Opening> read_opening(std::string_view raw) {
  if (!raw.starts_with(HEAD)) return std::nullopt;
  const size_t ts_end = raw.find('"', HEAD.size());
  if (ts_end == std::string_view::npos || raw.compare(ts_end, AFTER_TIMESTAMP.size(), AFTER_TIMESTAMP) != 0)
    return std::nullopt;
  const size_t type_start = ts_end + AFTER_TIMESTAMP.size();
  const size_t type_end = raw.find('"', type_start);
  if (type_end == std::string_view::npos) return std::nullopt;
  Opening o;
  o.timestamp = raw.substr(HEAD.size(), ts_end - HEAD.size());
  o.type = raw.substr(type_start, type_end - type_start);
  if (raw.compare(type_end, AFTER_TYPE.size(), AFTER_TYPE) == 0) {
    const size_t ptype_start = type_end + AFTER_TYPE.size();
    const size_t ptype_end = raw.find('"', ptype_start);
    if (ptype_end != std::string_view::npos) {
      o.payload_type = raw.substr(ptype_start, ptype_end - ptype_start);
      o.payload_type_end = ptype_end;
    }
  }
  return o;
}

// What the fixed opening alone says about a line, decided while the line is
// still in the cache from cutting it, so that the second pass need not touch
// the lines it only counts.
enum class Route : uint8_t {
  blank,         // counted nowhere
  meta,          // an event other than a task start: counted, never parsed
  non_message,   // a type or payload type that yields nothing: counted
  parse,         // a type that is always parsed
  compacted,     // a compaction point, read from its opening
  output,        // a tool output: the member scan, else the full parse
  probe,         // no fixed opening: parsed when a probe word is found
};

struct LineRoute {
  std::string_view line;
  Route route = Route::blank;
  bool plain_timestamp = false;  // the opening's timestamp reads as itself
  uint32_t members = 0;          // for outputs: where the member list begins
  // For outputs of the compact shape: 1 + the position of the prepared
  // output, 0 when the line must be parsed whole.
  uint32_t prepared = 0;
};

bool is_parsed_item(std::string_view ptype) {
  return ptype == "message" || ptype == "function_call" || ptype == "agent_message" || ptype == "web_search_call" ||
         ptype == "tool_search_call" || ptype == "custom_tool_call";
}

bool is_call_item(std::string_view ptype) {
  return ptype == "function_call" || ptype == "custom_tool_call" || ptype == "tool_search_call" ||
         ptype == "web_search_call";
}

LineRoute route_line(std::string_view raw, const std::optional<Opening>& opening) {
  LineRoute r{raw};
  if (raw.empty()) return r;
  r.route = Route::probe;
  if (!opening) return r;
  const std::string_view type = opening->type;
  r.plain_timestamp = plain_timestamp(opening->timestamp);
  if (type == "session_meta" || type == "turn_context") {
    r.route = Route::parse;
  } else if (type == "compacted") {
    r.route = Route::compacted;
  } else if (type != "response_item" && type != "event_msg") {
    r.route = Route::non_message;
  } else if (!opening->payload_type) {
    r.route = Route::probe;
  } else if (type == "event_msg") {
    r.route = *opening->payload_type == "task_started" ? Route::parse : Route::meta;
  } else if (is_parsed_item(*opening->payload_type)) {
    r.route = Route::parse;
  } else if (*opening->payload_type == "function_call_output" || *opening->payload_type == "custom_tool_call_output") {
    // Offsets of lines over 4 GiB do not fit: such a line takes the full parse.
    if (opening->payload_type_end + 1 <= UINT32_MAX) {
      r.route = Route::output;
      r.members = static_cast<uint32_t>(opening->payload_type_end + 1);
    } else {
      r.route = Route::parse;
    }
  } else {
    r.route = Route::non_message;
  }
  return r;
}

// Whether the first pass must read a line: it holds the submission word. A
// line whose opening names its type and payload type without escapes can
// only be a submission when those are the submission's own, which spares
// scanning the long lines (tool outputs, reasoning) for the word.
bool may_hold_submission(std::string_view raw, const std::optional<Opening>& o) {
  if (o && !has_backslash(o->type)) {
    if (o->type != "event_msg") return false;
    if (o->payload_type && !has_backslash(*o->payload_type)) return *o->payload_type == "user_message";
  }
  return contains_bytes(raw, SUBMISSION_MARK);
}

// Counts kept while parsing and added to the tally once at the end.
struct Counts {
  uint64_t seen = 0, rows = 0, agent_rows = 0, events = 0, wrapper = 0, meta = 0, sidechain = 0, non_message = 0,
           non_human = 0, empty_text = 0, replay = 0;
};

// The subagent a rollout belongs to, from its first session header.
struct SubagentContext {
  std::string parent;                           // the parent session; empty when unknown
  std::optional<std::string> agent_path;        // the path naming this subagent
  std::optional<std::string> boundary_turn_id;  // where an unnamed subagent's own part begins
  bool foreign_meta_seen = false;               // a later header carried another session's id
  bool boundary_reached = false;                // the subagent's own part has begun
};

// Scratch that a thread keeps from rollout to rollout: parsers with their
// tapes and string storage, and the list of lines. Fresh memory costs a page
// fault per page on first touch, so a worker reuses what it grew.
struct Workspace {
  json::Parser line;
  EventParsers parsers;
  std::vector<LineRoute> lines;
  std::vector<CodexToolEvents::PreparedOutput> outputs;
};

class Rollout {
 public:
  Rollout(const std::filesystem::path& path, IntakeTally& tally, Workspace& work)
      : path_(path), tally_(tally), work_(work), line_parser_(work.line), parsers_(work.parsers) {
    auto name = final_name(path);
    std::string_view stem = name ? name_stem(*name) : std::string_view();
    stem_ = name && is_valid_utf8(stem) ? std::string(stem) : std::string("rollout");
    path_session_ = codex_session_id_from_path(path);
  }

  ingest_cache::ParsedRead run(std::string_view text) {
    // First pass: cut the lines, route them, and read what was submitted.
    // Tool outputs, most of the bytes, are read here while each is still in
    // the cache from cutting it; what becomes of them waits for the second
    // pass.
    std::vector<LineRoute>& lines = work_.lines;
    std::vector<CodexToolEvents::PreparedOutput>& outputs = work_.outputs;
    lines.clear();
    outputs.clear();
    size_t calls = 0;
    for_each_source_line(text, [&](std::string_view line, uint64_t) {
      const std::optional<Opening> opening = read_opening(line);
      if (may_hold_submission(line, opening)) read_submission(line);
      LineRoute& r = lines.emplace_back(route_line(line, opening));
      if (r.route == Route::output && r.plain_timestamp && outputs.size() < UINT32_MAX) {
        if (auto prepared = CodexToolEvents::prepare_output(line, r.members, parsers_)) {
          outputs.push_back(std::move(*prepared));
          r.prepared = static_cast<uint32_t>(outputs.size());
        }
      }
      calls += opening && opening->payload_type && is_call_item(*opening->payload_type);
    });
    // Room for every event at once: a growing list would move them all and
    // touch fresh memory at each step.
    tools_.events.reserve(calls);
    std::sort(submitted_.begin(), submitted_.end());
    submitted_.erase(std::unique(submitted_.begin(), submitted_.end()), submitted_.end());

    // Second pass: what each line contributes, in order.
    for (size_t i = 0; i < lines.size(); ++i) {
      line_index_ = i;
      take(lines[i]);
    }
    flush_counts();
    return finish();
  }

 private:
  // A "user_message" event adds its trimmed text to the submitted texts.
  void read_submission(std::string_view line) {
    auto doc = line_parser_.parse(line, json::Input::valid_utf8);
    SubmissionLine sub;
    if (!doc || !read_submission_line(*doc, sub)) return;
    if (sub.type != "event_msg" || !sub.payload || sub.payload->type != "user_message" || !sub.payload->message)
      return;
    std::string_view said = trim_white_space(*sub.payload->message);
    if (!said.empty()) submitted_.emplace_back(said);
  }

  void take(const LineRoute& r) {
    if (r.route == Route::blank) return;
    ++c_.seen;
    if (guardian_) {
      ++c_.sidechain;
      return;
    }
    switch (r.route) {
      case Route::blank: break;
      case Route::meta: ++c_.meta; break;
      case Route::non_message: ++c_.non_message; break;
      case Route::parse: full_parse(r.line); break;
      case Route::compacted: {
        auto opening = read_opening(r.line);
        compacted(r.plain_timestamp ? std::optional(opening->timestamp) : std::nullopt);
        break;
      }
      case Route::output:
        if (in_replay()) {
          ++c_.replay;
        } else if (r.prepared) {
          ++c_.agent_rows;
          tools_.complete(std::move(work_.outputs[r.prepared - 1]));
        } else {
          full_parse(r.line);
        }
        break;
      case Route::probe:
        if (std::any_of(PREFILTER.begin(), PREFILTER.end(),
                        [&](std::string_view w) { return contains_bytes(r.line, w); }))
          full_parse(r.line);
        else
          ++c_.non_message;
        break;
    }
  }

  // Seen is already counted.
  void full_parse(std::string_view raw) {
    auto doc = line_parser_.parse(raw, json::Input::valid_utf8);
    if (!doc) return note_bad_line(doc.error(), raw);
    Line line;
    if (auto st = read_line(*doc, line); !st) return note_bad_line(st.error(), raw);
    if (!line.type) {
      ++c_.non_message;
    } else if (*line.type == "session_meta") {
      session_meta(line);
    } else if (*line.type == "turn_context") {
      ++c_.meta;
      if (line.payload && line.payload->model && !line.payload->model->empty()) model_ = *line.payload->model;
    } else if (*line.type == "compacted") {
      compacted(line.timestamp);
    } else if (*line.type == "event_msg") {
      event_msg(line);
    } else if (*line.type == "response_item") {
      response_item(line);
    } else {
      ++c_.non_message;
    }
  }

  void note_bad_line(const json::ParseError& error, std::string_view raw) {
    intake_note(tally_, error.to_string() + ": " + std::string(utf8_head(raw, 80)));
  }

  bool in_replay() const { return ctx_ && !ctx_->boundary_reached; }

  void session_meta(const Line& line) {
    ++c_.meta;
    if (session_meta_seen_) {
      // A later header with another session's id: the rollout replays that
      // session, which becomes the parent.
      if (!session_id_ || !line.payload || !ctx_) return;
      if (auto id = distinct_text(line.payload->id, *session_id_)) {
        ctx_->foreign_meta_seen = true;
        ctx_->parent = std::string(*id);
      }
      return;
    }
    session_meta_seen_ = true;
    if (!line.payload) return;
    const Payload& p = *line.payload;
    if (p.cwd) project_ = project_from_path(*p.cwd);
    if (p.id && !p.id->empty()) session_id_ = std::string(*p.id);
    if (p.thread_source != "subagent") return;
    if (codex_is_guardian_source(p.source)) {
      guardian_ = true;
      return;
    }
    SubagentContext& ctx = ctx_.emplace();
    if (p.parent_thread_id && !p.parent_thread_id->empty()) ctx.parent = std::string(*p.parent_thread_id);
    if (p.agent_path && !p.agent_path->empty()) {
      ctx.agent_path = std::string(*p.agent_path);
    } else if (p.source) {
      auto source = codex_session_source(parsers_.inner, *p.source);
      if (source && source->subagent && source->subagent->thread_spawn) {
        const auto& spawned = source->subagent->thread_spawn->agent_path;
        if (spawned && !spawned->empty()) ctx.agent_path = std::string(*spawned);
      }
    }
  }

  void event_msg(const Line& line) {
    ++c_.meta;
    if (!session_id_ || !line.payload || !in_replay() || line.payload->type != "task_started") return;
    // A later task start moves the boundary with it.
    if (auto turn = later_uuid_v7(line.payload->turn_id, *session_id_)) ctx_->boundary_turn_id = std::string(*turn);
  }

  void compacted(std::optional<std::string_view> ts) {
    if (in_replay()) {
      ++c_.replay;
      return;
    }
    ++c_.rows;
    recap_turns_.push_back(turn_);
    add_message(std::string(), ts, false);
  }

  void response_item(const Line& line) {
    if (!line.payload || !line.payload->type) {
      ++c_.non_message;
      return;
    }
    const Payload& p = *line.payload;
    const std::string_view type = *p.type;
    if (type == "agent_message") return notification(line);
    if (type == "message" && p.role == "user" && ctx_ && !ctx_->agent_path) return subagent_input(line);
    if (in_replay()) {
      ++c_.replay;
      return;
    }
    if (type == "message") {
      if (!p.content) {
        ++c_.empty_text;
      } else if (p.role == "user") {
        human_turn(line);
      } else if (p.role == "assistant") {
        assistant_reply(*p.content);
      } else {
        ++c_.non_human;
      }
      return;
    }
    const CallSite site{session(), rfc3339_to_ms(line.timestamp), stem_, line_index_};
    if (type == "function_call" || type == "custom_tool_call" || type == "tool_search_call") {
      ++c_.agent_rows;
      ++c_.events;
      tools_.call(p, type, site, parsers_);
    } else if (type == "web_search_call") {
      ++c_.agent_rows;
      ++c_.events;
      tools_.web_search(p, site, parsers_);
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      ++c_.agent_rows;
      tools_.output(p, parsers_);
    } else {
      ++c_.non_message;
    }
  }

  void human_turn(const Line& line) {
    auto text = codex_content_text(*line.payload->content);
    if (!text) {
      ++c_.empty_text;
    } else if (is_injected_text(*text) || is_codex_harness_context(*text)) {
      ++c_.wrapper;
    } else if (!is_submitted_text(submitted_, *text)) {
      ++c_.non_human;
    } else {
      ++c_.rows;
      add_message(std::move(*text), line.timestamp, true);
    }
  }

  void assistant_reply(std::span<const Block> content) {
    ++c_.agent_rows;
    auto text = codex_assistant_text(content);
    if (!text || messages_.empty()) return;
    RawMessage& last = messages_.back();
    last.reply_chars += append_capped_text(last.reply, *text);
    if (last.model.empty() && !model_.empty()) last.model = model_;
  }

  // An agent_message: a notification addressed to this subagent.
  void notification(const Line& line) {
    if (!ctx_ || !ctx_->agent_path) {
      ++c_.non_human;
      return;
    }
    auto text = render_subagent_notification(*line.payload, *ctx_->agent_path);
    if (!text) {
      ++c_.non_human;
      return;
    }
    if (!ctx_->boundary_reached) begin_own_part();
    ++c_.rows;
    add_message(std::move(*text), line.timestamp, true);
  }

  // A user input of a subagent without an agent path: its task (the input
  // of the boundary turn) and the messages after it.
  void subagent_input(const Line& line) {
    const Payload& p = *line.payload;
    std::optional<std::string> text;
    if (p.content) {
      if (auto content = codex_content_text(*p.content)) text = codex_unwrap_input(submitted_, std::move(*content));
    }
    SubagentContext& ctx = *ctx_;
    bool accepted;
    std::string_view kind = "task";
    if (ctx.boundary_reached) {
      accepted = true;
      kind = "message";
    } else if (p.meta && p.meta->turn_id) {
      accepted = ctx.boundary_turn_id == *p.meta->turn_id;
    } else {
      // An untagged input may belong to the replayed session.
      accepted = !ctx.foreign_meta_seen && ctx.boundary_turn_id.has_value();
    }
    if (!text || !accepted) {
      ++c_.replay;
      return;
    }
    if (kind == "task") begin_own_part();
    ++c_.rows;
    std::string said = "[subagent ";
    said += kind;
    said += "] ";
    said += *text;
    add_message(std::move(said), line.timestamp, true);
  }

  // What came before the subagent's own part was its parent's history.
  void begin_own_part() {
    ctx_->boundary_reached = true;
    c_.rows -= messages_.size();
    c_.events -= tools_.events.size();
    c_.replay += messages_.size();
    messages_.clear();
    tools_.events.clear();
    tools_.forget_calls();
    turn_ = 0;
  }

  std::string_view session() const { return session_id_ ? std::string_view(*session_id_) : path_session_; }

  void add_message(std::string text, std::optional<std::string_view> ts, bool with_model) {
    RawMessage m = new_codex_message(path_, project_, session(), ts, turn_++,
                                     ctx_ ? std::optional<std::string_view>(ctx_->parent) : std::nullopt);
    m.text = std::move(text);
    if (with_model) m.model = model_;
    messages_.push_back(std::move(m));
  }

  void flush_counts() {
    const std::pair<std::atomic<uint64_t>*, uint64_t> counts[] = {{&tally_.seen, c_.seen},
                                                                  {&tally_.rows, c_.rows},
                                                                  {&tally_.agent_rows, c_.agent_rows},
                                                                  {&tally_.events, c_.events},
                                                                  {&tally_.wrapper, c_.wrapper},
                                                                  {&tally_.meta, c_.meta},
                                                                  {&tally_.sidechain, c_.sidechain},
                                                                  {&tally_.non_message, c_.non_message},
                                                                  {&tally_.non_human, c_.non_human},
                                                                  {&tally_.empty_text, c_.empty_text},
                                                                  {&tally_.replay, c_.replay}};
    for (auto [counter, n] : counts)
      if (n) IntakeTally::add(*counter, n);
  }

  ingest_cache::ParsedRead finish() {
    ingest_cache::ParsedRead out;
    out.outcome = ReadOutcome::Complete;
    out.messages.reserve(messages_.size());
    // A subagent's own part restarts the turns, so the list may be out of order.
    std::sort(recap_turns_.begin(), recap_turns_.end());
    const SharedStr recap("recap");
    for (RawMessage& raw : messages_) {
      const uint32_t turn = raw.turn;
      Message m = std::move(raw).freeze();
      if (std::binary_search(recap_turns_.begin(), recap_turns_.end(), turn)) {
        m.who = recap;
        m.model_source = recap;
      }
      out.messages.push_back(std::move(m));
    }
    out.events = std::move(tools_.events);
    return out;
  }

  const std::filesystem::path& path_;
  IntakeTally& tally_;
  std::string stem_;
  std::string path_session_;

  SubmittedTexts submitted_;
  std::optional<std::string> project_;
  std::optional<std::string> session_id_;
  std::string model_;
  std::optional<SubagentContext> ctx_;
  bool session_meta_seen_ = false;
  bool guardian_ = false;
  uint32_t turn_ = 0;
  uint64_t line_index_ = 0;
  std::vector<RawMessage> messages_;
  std::vector<uint32_t> recap_turns_;
  CodexToolEvents tools_;

  Counts c_;

  Workspace& work_;
  json::Parser& line_parser_;
  EventParsers& parsers_;
};

}  // namespace

ingest_cache::ParsedRead parse_codex_rollout(const std::filesystem::path& path, IntakeTally& tally) {
  auto read = read_source_file(path);
  if (!read) {
    ingest_cache::ParsedRead skipped{{}, {}, ReadOutcome::Skipped};
    skipped.cause = note_unreadable_source(tally, AGENT, path, read.error());
    return skipped;
  }
  thread_local Workspace work;
  ingest_cache::ParsedRead out = Rollout(path, tally, work).run(read->text());
  // Not one line is JSON: the file is no rollout, and its last good rows
  // stand in for it.
  if (out.messages.empty() && out.events.empty())
    if (std::optional<std::string> error = ingest::no_json_line(read->text(), work.line)) {
      out.outcome = ReadOutcome::Invalid;
      out.cause = ingest::unusable_source(AGENT, path, std::move(*error));
    }
  return out;
}

ingest_cache::ParsedRead codex_parse_source(const std::filesystem::path& path, int64_t mtime_ns, uint64_t size) {
  IntakeTallyRef tally = source_token_id(AGENT, path, mtime_ns, size);
  return parse_codex_rollout(path, *tally);
}

}  // namespace quorl::ingest::codex
