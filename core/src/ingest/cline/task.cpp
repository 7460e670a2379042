/*
 * Turns one conversation file into human messages, with replies attached, and tool events. The
 * file is stat'ed, read and parsed first, and a failure there ends in a report with one issue and
 * no rows. Otherwise one reader object takes the array's elements strictly in order, because a
 * reply joins the latest human message and a tool result completes a call recorded earlier. Tool
 * calls are held as indexes into the event list, reachable by call id or by tool name, and both
 * routes share a per-event flag so that a completed call is not picked again by name. Messages
 * stay mutable until the last element has been read.
 */
#include "ingest/cline/task.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

constexpr std::string_view AGENT = "cline";
constexpr std::string_view NOT_AN_ARRAY = "expected top-level message array";

// api_conversation_history.json: an array of messages (other keys ignored):
//   role       string   "user" or "assistant"
//   content    string, or an array of blocks selected by `type`:
//                "text"         text
//                "tool_use"     name, id, input (any value)          assistant
//                "tool_result"  tool_use_id, content (string or array
//                               of {text}), is_error (boolean)        user
//   ts         integer  milliseconds since the epoch
//   modelInfo  object   modelId (string)

// A decimal task id (optional sign, digits only, no overflow) is the time
// the task began; anything else gives 0.
int64_t fallback_time(std::string_view name) {
  bool negative = false;
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
    negative = name[0] == '-';
    name.remove_prefix(1);
  }
  if (name.empty()) return 0;
  // Accumulate toward the sign so that the minimum fits.
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (negative) {
      // The bound is tested before multiplying, since signed overflow is undefined. With digit 8
      // it is -922337203685477580, so the accumulated -922337203685477580 still passes and gives
      // exactly INT64_MIN; digit 9 makes the bound one step tighter and the result is 0.
      if (value < (INT64_MIN + digit) / 10) return 0;
      value = value * 10 - digit;
    } else {
      if (value > (INT64_MAX - digit) / 10) return 0;
      value = value * 10 + digit;
    }
  }
  return value;
}

// Removes the one span from the first opening to the last closing
// environment-details tag: editor state the extension appends to a turn.
void remove_environment_details(std::string& text) {
  constexpr std::string_view OPEN = "<environment_details>", CLOSE = "</environment_details>";
  const size_t open = text.find(OPEN);
  const size_t close = text.rfind(CLOSE);
  // A missing tag, or a last closing tag that stands before the first opening one, leaves the text
  // as it is. With two blocks the text between them goes too, since the span runs from the first
  // opening to the last closing.
  if (open == std::string::npos || close == std::string::npos || open >= close) return;
  text.erase(open, close + CLOSE.size() - open);
}

// The inside of the first of these tags that wraps anything: the order of
// the tags decides, not their place in the text.
std::string_view unwrap(std::string_view text) {
  struct Tag {
    std::string_view open, close;
  };
  static constexpr Tag TAGS[] = {{"<task>", "</task>"},
                                 {"<feedback>", "</feedback>"},
                                 {"<answer>", "</answer>"},
                                 {"<user_message>", "</user_message>"}};
  for (const auto& [open, close] : TAGS) {
    const size_t start = text.find(open);
    const size_t end = text.rfind(close);
    // A tag pair that is incomplete or reversed passes the turn to the next tag. Once end is past
    // start, the closing tag cannot overlap the opening one, so the length below does not wrap
    // around. "<answer>a</answer><task>b</task>" gives "b".
    if (start == std::string_view::npos || end == std::string_view::npos || end <= start) continue;
    return text.substr(start + open.size(), end - start - open.size());
  }
  return text;
}

// "[{tool} for '{argument}'] Result:" or "[{tool}] Result:" at the start of a
// text block: the tool's name and the output after the colon (one line feed
// or blank after it dropped).
struct ResultText {
  std::string_view tool;
  std::string_view output;
};

// Both views in the result point into `text`, so they must be used while it lives. Text that lacks
// the exact header gives nothing and is then treated as ordinary user text.
std::optional<ResultText> result_text(std::string_view text) {
  if (!text.starts_with('[')) return std::nullopt;
  size_t n = 1;
  // The cast is needed because isalnum is undefined for negative char values, which bytes of
  // non-ASCII text can be.
  while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '_' || text[n] == '-'))
    ++n;
  if (n == 1) return std::nullopt;
  const std::string_view tool = text.substr(1, n - 1);
  std::string_view rest = text.substr(n);
  size_t after;
  if (rest.starts_with("] Result:")) {
    // 9 is the length of "] Result:". For "[read_file] Result:" n is 10, so the output starts at
    // 19.
    after = n + 9;
  } else if (rest.starts_with(" for '")) {
    // The search starts at 6, just past the opening quote, so an empty argument matches too. For
    // "[read_file for 'a.txt'] Result:" n is 10 and close is 11; adding the 10 characters of the
    // closing part puts the output at 31. The first closing part ends the argument.
    const size_t close = rest.find("'] Result:", 6);
    if (close == std::string_view::npos) return std::nullopt;
    after = n + close + 10;
  } else {
    return std::nullopt;
  }
  std::string_view output = text.substr(after);
  if (output.starts_with("\r\n"))
    output.remove_prefix(2);
  else if (output.starts_with('\n') || output.starts_with(' '))
    output.remove_prefix(1);
  return ResultText{tool, output};
}

class TaskReader {
 public:
  // Keeps a reference to the tally, which must outlive the reader. Without a recorded working
  // directory the project is the agent's own name.
  TaskReader(std::string session, const std::optional<ClineHistoryEntry>& history, IntakeTally& tally)
      : session_(std::move(session)), tally_(tally) {
    fallback_ts_ = fallback_time(session_);
    project_ = history && !history->cwd.empty() ? project_from_path(history->cwd) : "cline";
    if (history) default_model_ = history->model;
  }

  void element(json::View e) {
    IntakeTally::add(tally_.seen);
    // Counts every element, even one that is not an object or has no known role, so the index is
    // the element's place in the array and made-up call ids stay unique.
    const uint64_t index = element_index_++;
    std::string_view role;
    int64_t ts = fallback_ts_;
    std::string_view model = default_model_;
    if (e.is_object()) {
      role = string_member(e, "role").value_or("");
      // A floating-point or unreadable time is ignored, and the element keeps the time taken from
      // the task id.
      if (auto t = e.find("ts"); t && t->kind() != json::Kind::f64)
        if (auto v = t->get_i64()) ts = *v;
      // An id given here replaces the history's model even when it is empty.
      if (auto info = e.find("modelInfo"))
        if (auto id = string_member(*info, "modelId")) model = *id;
    }
    if (role == "assistant") return assistant(e, index, ts, model);
    if (role == "user") return user(e, ts, model);
    IntakeTally::add(tally_.non_human);
  }

  std::vector<RawMessage> messages;
  std::vector<Event> events;

 private:
  void assistant(json::View e, uint64_t index, int64_t ts, std::string_view model) {
    auto content = e.find("content");
    std::string reply(content ? content->get_string().value_or("") : "");
    uint64_t block_index = 0;
    if (content) {
      for (json::View block : content->elements()) {
        const uint64_t b = block_index++;
        auto type = string_member(block, "type");
        if (type == "tool_use") {
          tool_use(block, index, b, ts);
        } else if (type == "text") {
          auto text = string_member(block, "text");
          if (!text) continue;
          if (!reply.empty()) reply += '\n';
          reply += *text;
        }
      }
    }
    // A reply before the first human message has nowhere to go and is dropped, though its tool
    // calls are already recorded. Several assistant elements in a row add to the same message, and
    // the first non-empty model stays.
    if (!trim_white_space(reply).empty() && !messages.empty()) {
      RawMessage& last = messages.back();
      last.reply_chars += append_capped_text(last.reply, reply);
      if (!model.empty() && last.model.empty()) last.model = model;
    }
    IntakeTally::add(tally_.agent_rows);
  }

  void tool_use(json::View block, uint64_t index, uint64_t b, int64_t ts) {
    Event ev;
    ev.agent = AGENT;
    ev.session = session_;
    ev.ts = ts;
    ev.kind = "tool";
    auto name = string_member(block, "name");
    ev.name = name ? std::string(*name) : "?";
    auto id = string_member(block, "id");
    const bool explicit_id = id && !trim_white_space(*id).empty();
    // A missing or blank id is replaced by the position: the second block of the fourth element
    // becomes "cline:3:1". Such an id is not put in `pending_`, so only a result that names the
    // tool can complete the call.
    ev.call_id = explicit_id ? std::string(*id) : "cline:" + std::to_string(index) + ":" + std::to_string(b);
    if (auto input = block.find("input")) {
      ToolInputSummary s = tool_input_summary(*input);
      ev.input = std::move(s.summary);
      ev.input_chars = s.chars;
    }
    IntakeTally::add(tally_.events);
    const size_t at = events.size();
    // A repeated id points to the later call from here on; the earlier one can then be completed
    // only by tool name.
    if (explicit_id) pending_.insert_or_assign(ev.call_id, at);
    awaiting_[ev.name].push_back(at);
    // `done_` must grow together with `events`, as both are read with the same index.
    done_.push_back(false);
    events.push_back(std::move(ev));
  }

  void complete(size_t at, std::string_view output, std::optional<bool> ok) {
    Event& ev = events[at];
    // Only the preview is cut; the two sizes below measure the whole output.
    ev.output = truncate_chars(output, PREVIEW_CHARS);
    ev.output_chars = char_count(output);
    ev.output_bytes = output.size();
    ev.ok = ok;
    done_[at] = true;
  }

  void tool_result(json::View block) {
    auto waiting = pending_.find(std::string(string_member(block, "tool_use_id").value_or("")));
    // An absent id is looked up as the empty string, which is never stored, so such a result is
    // ignored like one with an unknown id.
    if (waiting == pending_.end()) return;
    std::string output;
    if (auto content = block.find("content")) {
      if (auto s = content->get_string()) {
        output = *s;
      } else {
        bool first = true;
        for (json::View part : content->elements()) {
          auto text = string_member(part, "text");
          if (!text) continue;
          // Tests `first` and not whether the output is empty, so an empty leading part keeps its
          // line: "" and "a" give a line feed followed by "a".
          if (!first) output += '\n';
          output += *text;
          first = false;
        }
      }
    }
    auto is_error = block.find("is_error");
    auto error = is_error ? is_error->get_bool() : std::nullopt;
    // `ok` is the opposite of is_error, and stays unset when the flag is missing or not a boolean.
    complete(waiting->second, output, error ? std::optional<bool>(!*error) : std::nullopt);
    // Erased so that a second result with this id does not overwrite the first. The name queue
    // keeps its entry, which `done_` marks as finished.
    pending_.erase(waiting);
  }

  // The earliest call of the tool still waiting for its output.
  void result_by_name(const ResultText& r) {
    auto queue = awaiting_.find(std::string(r.tool));
    if (queue == awaiting_.end()) return;
    auto& order = queue->second;
    while (!order.empty() && done_[order.front()]) order.pop_front();
    if (order.empty()) return;
    const size_t at = order.front();
    order.pop_front();
    // The index is compared because a reused id may by now belong to a later call, which must go
    // on waiting for its own result.
    if (auto id = pending_.find(events[at].call_id); id != pending_.end() && id->second == at) pending_.erase(id);
    // The text form carries no error flag, so success stays unknown.
    complete(at, r.output, std::nullopt);
  }

  void user(json::View e, int64_t ts, std::string_view model) {
    auto content = e.find("content");
    std::string text(content ? content->get_string().value_or("") : "");
    bool had_tool_result = false, had_result_text = false;
    if (content) {
      for (json::View block : content->elements()) {
        auto type = string_member(block, "type");
        if (type == "text") {
          auto t = string_member(block, "text");
          if (!t) continue;
          if (auto r = result_text(*t)) {
            had_result_text = true;
            result_by_name(*r);
            continue;
          }
          if (!text.empty()) text += '\n';
          text += *t;
        } else if (type == "tool_result") {
          had_tool_result = true;
          tool_result(block);
        }
      }
    }
    // One result header makes the whole message tool output, so text in its other blocks is
    // dropped. Every return from here on adds to one heading, keeping the tally balanced against
    // `seen`.
    if (had_result_text) return IntakeTally::add(tally_.non_human);
    remove_environment_details(text);
    const std::string_view human = trim_white_space(unwrap(text));
    // A message that only carried tool results has no human text, which is normal and counts as an
    // agent row; without results it counts as empty.
    if (human.empty()) return IntakeTally::add(had_tool_result ? tally_.agent_rows : tally_.empty_text);
    if (is_injected_text(human)) return IntakeTally::add(had_tool_result ? tally_.agent_rows : tally_.wrapper);
    IntakeTally::add(tally_.rows);
    RawMessage m;
    m.agent = AGENT;
    m.project = project_;
    m.session = session_;
    m.ts = ts;
    // Only kept human messages advance the turn, so turns run from 0 without gaps.
    m.turn = turn_++;
    m.text = std::string(human);
    m.model = std::string(model);
    messages.push_back(std::move(m));
  }

  std::string session_;
  IntakeTally& tally_;
  int64_t fallback_ts_ = 0;
  std::string project_;
  std::string default_model_;
  uint64_t element_index_ = 0;
  uint32_t turn_ = 0;
  std::unordered_map<std::string, size_t> pending_;              // explicit call id -> event
  std::unordered_map<std::string, std::deque<size_t>> awaiting_;  // tool name -> events in call order
  std::vector<bool> done_;                                        // per event: its output arrived
};

CollectReport skipped(SourceReadIssue issue, ReadOutcome outcome = ReadOutcome::Skipped) {
  CollectReport out;
  out.outcome = outcome;
  out.issues.push_back(std::move(issue));
  return out;
}

// Content that cannot be used, said on one line: Invalid, listed in the
// history or not, since its last good rows now stand in for it.
CollectReport invalid(const std::filesystem::path& file, std::string reason) {
  return skipped(unusable_source_issue(AGENT, file, std::move(reason)), ReadOutcome::Invalid);
}

}  // namespace

IntakeTallyRef cline_intake(const std::filesystem::path& file) { return intake_register_file(AGENT, file); }

SourceReadIssue cline_source_invalid(const std::filesystem::path& path, std::string reason) {
  return SourceReadIssue{std::string(AGENT), path.native(), "source-invalid", std::move(reason)};
}

CollectReport parse_cline_task(const std::filesystem::path& dir, const std::optional<ClineHistoryEntry>& history,
                               const IntakeFor& intake) {
  const std::filesystem::path file = dir / "api_conversation_history.json";
  // The link itself is examined, not its target, so a linked conversation fails the regular-file
  // test below.
  auto meta = lstat_metadata(file);
  if (!meta) {
    if (meta.error().kind() == ErrorKind::not_found) return {};
    return skipped(unreadable_source_issue(AGENT, file, "source-stat-failed", meta.error()));
  }
  // Something else where the conversation belongs is no task without one:
  // the task keeps what it last gave.
  if (!meta->is_regular())
    return skipped(misplaced_source_issue(AGENT, file, meta->mode, "the task's conversation"),
                   S_ISDIR(meta->mode) ? ReadOutcome::Invalid : ReadOutcome::Skipped);

  IntakeTallyRef tally = intake(file);
  auto text = read_source_file(file);
  if (!text) {
    // A file that yields no elements still counts once as seen, here and in the two failures
    // below, and the note says why.
    IntakeTally::add(tally->seen);
    intake_note(*tally, "cannot read: " + text.error().to_string());
    return skipped(unreadable_source_issue(AGENT, file, "source-read-failed", text.error()));
  }
  json::Parser parser;
  auto doc = parser.parse(text->text());
  if (!doc) {
    IntakeTally::add(tally->seen);
    intake_note(*tally, doc.error().to_string() + ": " + std::string(utf8_head(text->text(), 80)));
    return invalid(file, doc.error().to_string());
  }
  if (!doc->is_array()) {
    IntakeTally::add(tally->seen);
    intake_note(*tally, NOT_AN_ARRAY);
    return invalid(file, std::string(NOT_AN_ARRAY));
  }

  auto name = final_name(dir);
  // The session is the directory name, converted the same way as when the caller looks the task up
  // in the history. A path without a final name gives an empty session and so time 0.
  TaskReader reader(name ? lossy_utf8(*name) : std::string(), history, *tally);
  for (json::View e : doc->elements()) reader.element(e);
  CollectReport out;
  out.messages.reserve(reader.messages.size());
  // Done after the loop because any later assistant element may still extend the last message.
  for (RawMessage& m : reader.messages) out.messages.push_back(std::move(m).freeze());
  out.events = std::move(reader.events);
  return out;
}

}  // namespace quorl::ingest
