/*
 * Turns a stream of database rows into human turns and tool events. Text rows of one message are
 * gathered in `group_`; when a text row of another message arrives, or the rows end, the group is
 * closed and either becomes a turn or extends the reply of the last one. Tool rows wait in a
 * buffer until the end, when they are sorted and appended to the events. Callers feed the rows in
 * statement order, then signal the end, then add child sessions, because turn numbers and event
 * order depend on that sequence.
 */
#include "ingest/opencode/rows.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ingest/helpers.h"
#include "text.h"

namespace quorl::ingest {
namespace {

constexpr std::string_view AGENT = "opencode";
constexpr uint64_t CHILD_TITLE_CHARS = 200;

// Texts opencode itself puts into user messages when it hands file contents
// or tool results back to the model.
constexpr std::array<std::string_view, 5> TOOL_ECHO_PREFIXES = {"<path>", "<type>", "<content>", "Called the ",
                                                                "Image read successfully"};

bool is_tool_echo(std::string_view text) {
  std::string_view rest = trim_start_white_space(text);
  return std::ranges::any_of(TOOL_ECHO_PREFIXES, [rest](std::string_view p) { return rest.starts_with(p); });
}

// Copies the view, since the row's bytes are gone after the statement's next step; an absent value
// stays absent and does not become an empty string.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

void OpencodeRows::row(const OpencodeRow& r) {
  // A malformed row is noted and dropped without touching the open message. The part is tested
  // first, so a row with both documents malformed gets one note.
  if (!r.part_json_valid) {
    intake_note(tally_, "malformed part JSON: " + std::string(r.part_id));
    complete_ = false;
    return;
  }
  if (!r.message_json_valid) {
    intake_note(tally_, "malformed message JSON: " + std::string(r.message_id));
    complete_ = false;
    return;
  }
  if (r.kind == "tool") {
    // The open message stays open: its text parts around a tool part belong
    // together.
    IntakeTally::add(tally_.agent_rows);
    tools_.push_back(ToolRow{.session_id = std::string(r.session_id),
                             .part_id = std::string(r.part_id),
                             .output = std::string(r.output),
                             .tool = owned(r.tool),
                             .call_id = owned(r.call_id),
                             .status = owned(r.status),
                             .input = owned(r.input),
                             .output_chars = r.output_chars,
                             .output_bytes = r.output_bytes,
                             .part_time = r.part_time});
    return;
  }
  // From here on a dropped row is counted under one reason, the first that applies, and leaves the
  // open message open.
  if (!r.session_exists) return IntakeTally::add(tally_.meta);
  const std::string_view role = r.role.value_or("");
  if (role != "user" && role != "assistant") return IntakeTally::add(tally_.non_human);
  if (!r.text || trim_white_space(*r.text).empty()) return IntakeTally::add(tally_.empty_text);
  if (role == "user" && (is_tool_echo(*r.text) || is_injected_text(*r.text))) return IntakeTally::add(tally_.wrapper);
  if (role == "assistant") IntakeTally::add(tally_.agent_rows);

  if (group_ && group_->session_id == r.session_id && group_->message_id == r.message_id) {
    if (!group_->text.empty()) group_->text += '\n';
    group_->text += *r.text;
    ++group_->part_count;
    return;
  }
  // The flag is taken before finish_group resets the group, and `turn_` is zeroed only afterwards,
  // because a closing user message still takes its number from the old session: after turns 0 and
  // 1 it becomes 2, and the next session starts at 0.
  const bool new_session = group_ && group_->session_id != r.session_id;
  if (group_) finish_group();
  if (new_session) turn_ = 0;
  open_group(r);
}

void OpencodeRows::open_group(const OpencodeRow& r) {
  group_ = Group{.session_id = std::string(r.session_id),
                 .message_id = std::string(r.message_id),
                 .directory = std::string(r.directory.value_or("")),
                 .parent_id = std::string(r.parent_id),
                 .role = std::string(r.role.value_or("")),
                 .model = std::string(r.model.value_or("")),
                 .text = std::string(r.text.value_or("")),
                 .message_time = r.message_time,
                 .part_count = 1};
}

// A finished message: a user message becomes a human turn, an assistant
// message adds to the reply of its session's last turn (one that comes before
// any turn of its session is lost).
void OpencodeRows::finish_group() {
  // Moved out and reset first, so that each early return below leaves no open message behind.
  Group g = std::move(*group_);
  group_.reset();
  if (g.role == "assistant") {
    if (turns_.empty() || turns_.back().session != g.session_id) return;
    RawMessage& turn = turns_.back();
    turn.reply_chars += append_capped_text(turn.reply, g.text);
    // The first assistant message that names a model decides; later ones do not replace it.
    if (turn.model.empty() && !g.model.empty()) turn.model = std::move(g.model);
    return;
  }
  if (g.role != "user") return;
  if (trim_white_space(g.text).empty()) return IntakeTally::add(tally_.empty_text, g.part_count);
  // Each part passed this test alone; here the joined text is tested, and a hit counts every part
  // of the message.
  if (is_injected_text(g.text)) return IntakeTally::add(tally_.wrapper, g.part_count);
  // A turn counts as one row and its surplus parts are counted apart: 3 parts add 2 to
  // `non_message` and 1 to `rows`, so the sum still matches the parts gathered.
  if (g.part_count >= 2) IntakeTally::add(tally_.non_message, g.part_count - 1);
  IntakeTally::add(tally_.rows);
  RawMessage turn;
  turn.agent = AGENT;
  turn.project = project_from_path(g.directory);
  turn.session = std::move(g.session_id);
  turn.ts = g.message_time;
  turn.turn = turn_++;
  turn.text = std::move(g.text);
  turn.side = !g.parent_id.empty();
  turn.parent = std::move(g.parent_id);
  turns_.push_back(std::move(turn));
}

void OpencodeRows::end_of_rows() {
  if (group_) finish_group();
  tool_events();
}

void OpencodeRows::tool_events() {
  // By the part's own time, not its message's: a stable sort keeps the
  // statement's order among equal keys.
  std::ranges::stable_sort(tools_, [](const ToolRow& a, const ToolRow& b) {
    if (a.session_id != b.session_id) return a.session_id < b.session_id;
    if (a.part_time != b.part_time) return a.part_time < b.part_time;
    return a.part_id < b.part_id;
  });
  events_.reserve(events_.size() + tools_.size());
  for (ToolRow& t : tools_) {
    Event e;
    e.agent = AGENT;
    e.session = std::move(t.session_id);
    e.ts = t.part_time;
    e.kind = "tool";
    e.name = t.tool ? std::move(*t.tool) : std::string("?");
    if (t.input) {
      if (auto value = parser_.parse(*t.input)) {
        ToolInputSummary summary = tool_input_summary(*value);
        e.input = std::move(summary.summary);
        e.input_chars = summary.chars;
      }
    }
    e.output = truncate_chars(t.output, PREVIEW_CHARS);
    // SQLite's own counts stop at a NUL byte; such an output came whole.
    if (t.output.find('\0') == std::string::npos) {
      e.output_chars = t.output_chars;
      e.output_bytes = t.output_bytes;
    } else {
      // For 5 bytes with a NUL at offset 2 the string's own size gives 5, where a count that stops
      // at the NUL would give 2.
      e.output_chars = char_count(t.output);
      e.output_bytes = t.output.size();
    }
    if (t.status == "completed") {
      e.ok = true;
    } else if (t.status == "error") {
      e.ok = false;
    }
    e.call_id = t.call_id ? std::move(*t.call_id) : std::move(t.part_id);
    IntakeTally::add(tally_.events);
    events_.push_back(std::move(e));
  }
  tools_.clear();
}

void OpencodeRows::child(const OpencodeChild& c) {
  IntakeTally::add(tally_.agent_rows);
  IntakeTally::add(tally_.events);
  Event e;
  e.agent = AGENT;
  e.session = std::string(c.parent_id);
  e.ts = c.time;
  e.kind = "subagent_start";
  e.name = c.title.empty() ? std::string("subagent") : truncate_chars(c.title, CHILD_TITLE_CHARS);
  e.call_id = std::string(c.id);
  e.child_session = std::string(c.id);
  events_.push_back(std::move(e));
}

std::vector<Message> OpencodeRows::take_messages() {
  std::vector<Message> out;
  out.reserve(turns_.size());
  // Freezing consumes the turn, so the list is cleared afterwards and a second call returns
  // nothing.
  for (RawMessage& t : turns_) out.push_back(std::move(t).freeze());
  turns_.clear();
  return out;
}

}  // namespace quorl::ingest
