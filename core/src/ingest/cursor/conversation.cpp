/*
 * Turns one stored conversation into messages and tool events. The conversation's record gives the
 * start time, model and bubble order; each bubble is then fetched by key, where type 1 opens a
 * message and type 2 adds reply text to the latest message, a tool event, or both. A row that
 * cannot be read marks the conversation incomplete, though later bubbles are still read. Counts
 * are kept on a private tally and added to the registered one only for a complete read.
 */
#include "ingest/cursor/conversation.h"

#include <cmath>
#include <limits>

#include "ingest/cursor/kv.h"
#include "ingest/cursor/store.h"
#include "ingest/helpers.h"
#include "intake.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view AGENT = "cursor";

// Empty for a value that is no object, a missing key and a value that is no string, so callers
// treat the three alike.
std::optional<std::string_view> string_member(json::View object, std::string_view key) {
  auto v = object.is_object() ? object.find(key) : std::nullopt;
  return v ? v->get_string() : std::nullopt;
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// Good for one run(), which moves `out_` away. The context and the id are borrowed and must
// outlive it.
class ConversationRead {
 public:
  ConversationRead(const CursorReadContext& context, std::string_view id) : context_(context), id_(id) {}

  CursorConversation run();

 private:
  // Needs `tally_`, so run() sets it before read(). Each problem is noted on the tally, but
  // `cause` keeps the first, which is why `complete` is cleared last.
  void note(std::string text) {
    intake_note(*tally_, text);
    if (out_.complete) out_.cause = std::move(text);
    out_.complete = false;
  }
  // Reads the record and its bubbles into `out_`, counting on `tally_`.
  void read();
  void bubble(std::string_view bubble_id);

  const CursorReadContext& context_;
  std::string_view id_;
  IntakeTallyRef tally_;
  int64_t t0_ = 0;
  std::string model_;
  std::string project_;
  // Counts kept user messages only, so turns run 0, 1, 2 without gaps for skipped bubbles.
  uint32_t turn_ = 0;
  // Kept open until the last bubble, since a later bubble can still extend the last reply.
  std::vector<RawMessage> raw_;
  CursorConversation out_;
  json::Parser parser_;
};

void ConversationRead::bubble(std::string_view bubble_id) {
  // For conversation "c1" and bubble "b2" the key is "bubbleId:c1:b2".
  std::string key = "bubbleId:" + std::string(id_) + ":" + std::string(bubble_id);
  auto record = cursor_kv_record(*context_.db, CursorKvTable::disk_kv, key);
  if (!record) return note("bubble query: " + record.error().message);
  // A number in a bubble's place is a bubble that cannot be read; no row or
  // NULL is one the editor dropped.
  if (auto number = cursor_number_kind(record->type); !number.empty())
    return note("bubble " + std::string(bubble_id) + " holds " + std::string(number) + ", not text");
  if (!record->text) return;
  const std::string& value = *record->text;
  // Counted before parsing, so a bubble that does not decode is seen as well as noted, while a
  // dropped one is not counted.
  IntakeTally::add(tally_->seen);
  auto doc = parser_.parse(value);
  if (!doc) return note(doc.error().to_string() + ": " + std::string(utf8_head(value, 80)));
  if (!doc->is_object()) return note("bubble is not a JSON object: " + std::string(utf8_head(value, 80)));

  int64_t tb = t0_;
  if (auto created = string_member(*doc, "createdAt")) tb = ingest::rfc3339_to_ms(*created);
  // A bubble time that does not parse falls back to the conversation's, for
  // its message and its tool event alike.
  const int64_t ts = tb >= 1 ? tb : t0_;
  std::string_view text = string_member(*doc, "text").value_or("");
  auto type_value = doc->is_object() ? doc->find("type") : std::nullopt;
  // A missing or unusable type leaves this empty, which equals neither 1 nor 2, so the bubble ends
  // up as `non_human`.
  std::optional<int64_t> type = type_value ? type_value->get_i64() : std::nullopt;

  if (type == 1) {
    // A user bubble skipped here or as injected text opens no message, so agent text after it
    // joins the reply of the message before.
    if (blank(text)) return IntakeTally::add(tally_->empty_text);
    if (ingest::is_injected_text(text)) return IntakeTally::add(tally_->wrapper);
    IntakeTally::add(tally_->rows);
    raw_.push_back(RawMessage{.agent = AGENT,
                              .project = project_,
                              .session = std::string(id_),
                              .ts = ts,
                              .turn = turn_++,
                              .text = std::string(text),
                              .model = model_,
                              .reply = {},
                              .reply_chars = 0,
                              .side = false,
                              .parent = {}});
    return;
  }
  if (type != 2) return IntakeTally::add(tally_->non_human);

  auto thought = doc->find("isThought");
  const bool visible = !(thought && thought->get_bool() == true) && !blank(text);
  bool made_event = false;
  if (auto tool = doc->find("toolFormerData"); tool && tool->is_object()) {
    // A tool event does not depend on the text: a thought, or a bubble before the first message,
    // can still give one.
    if (auto event = cursor_tool_event(id_, bubble_id, ts, *tool)) {
      IntakeTally::add(tally_->events);
      out_.events.push_back(std::move(*event));
      made_event = true;
    }
  }
  // Agent text before the first kept user message has no message to join and is dropped, yet the
  // bubble still counts in `agent_rows`.
  if (visible && !raw_.empty()) {
    RawMessage& last = raw_.back();
    last.reply_chars += ingest::append_capped_text(last.reply, text);
  }
  IntakeTally::add(visible || made_event ? tally_->agent_rows : tally_->non_human);
}

CursorConversation ConversationRead::run() {
  // Answered before the connection is checked, so this id needs no database.
  if (id_ == CURSOR_SCHEMA_ABSENT_ID) return std::move(out_);
  if (context_.db == nullptr) {
    out_.complete = false;
    return std::move(out_);
  }
  // Counted privately, and kept on the intake only for a read that is kept:
  // one that cannot be read whole leaves the conversation's last good rows
  // with the account of the read that gave them, so a store put back as it
  // was accounts as it did before.
  tally_ = std::make_shared<IntakeTally>();
  out_.tally = tally_;
  read();
  if (out_.complete) {
    auto token = context_.tokens.find(id_);
    // The registered tally replaces the private one before the counts are added. A conversation
    // without a token is registered with an empty one.
    out_.tally = intake_register_token(AGENT, context_.store, id_, token == context_.tokens.end() ? "" : token->second);
    intake_add(*out_.tally, *tally_);
  }
  return std::move(out_);
}

void ConversationRead::read() {
  auto stored = cursor_kv_record(*context_.db, CursorKvTable::disk_kv, "composerData:" + std::string(id_));
  if (!stored) {
    note("composerData query: " + stored.error().message);
    return;
  }
  if (auto number = cursor_number_kind(stored->type); !number.empty()) {
    note("composerData holds " + std::string(number) + ", not text");
    return;
  }
  // Unlike a dropped bubble, a missing or NULL record makes the conversation incomplete.
  if (!stored->text) {
    note("missing composerData row");
    return;
  }
  const std::string& value = *stored->text;
  // The headers are still being walked while bubble() parses with `parser_`, so the record needs
  // its own parser.
  json::Parser record_parser;
  auto record = record_parser.parse(value);
  // A record that is no object, or whose headers are no array, holds
  // bubbles that cannot be found: as unreadable as one that is not JSON.
  auto headers = record && record->is_object() ? record->find("fullConversationHeadersOnly") : std::nullopt;
  if (!record || !record->is_object() || (headers && !headers->is_array())) {
    note("bad composerData: " + std::string(utf8_head(value, 80)));
    return;
  }
  // Time, model and project must be set before the first bubble, which copies them into its
  // message.
  if (auto created = record->find("createdAt")) t0_ = cursor_conversation_time(*created);
  if (auto config = record->find("modelConfig"); config && config->is_object())
    model_ = std::string(string_member(*config, "modelName").value_or(""));
  auto project = context_.projects.find(id_);
  project_ = project == context_.projects.end() ? std::string(AGENT) : project->second;

  // A record without headers is a complete conversation with no messages.
  if (headers) {
    for (json::View header : headers->elements())
      if (auto bubble_id = string_member(header, "bubbleId")) bubble(*bubble_id);
  }
  out_.messages.reserve(raw_.size());
  for (RawMessage& m : raw_) out_.messages.push_back(std::move(m).freeze());
}

}  // namespace

int64_t cursor_conversation_time(json::View created_at) {
  auto v = created_at.get_f64();
  if (!created_at.is_number() || !v || std::isnan(*v)) return 0;
  // Positive values below 100'000'000'000 are taken as seconds: 1'700'000'000 becomes
  // 1'700'000'000'000, while a value already that large is kept as milliseconds.
  double ms = *v > 0 && *v < 100'000'000'000.0 ? *v * 1000 : *v;
  // Clamped because casting a double outside the int64 range is undefined. The constant rounds up
  // to 2^63 as a double, so `>=` is needed.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

std::optional<Event> cursor_tool_event(std::string_view conversation, std::string_view bubble, int64_t ts,
                                       json::View tool) {
  auto name = string_member(tool, "name");
  auto call_id = string_member(tool, "toolCallId");
  const bool has_call_id = call_id && !blank(*call_id);
  // A blank name is not enough by itself; a usable name or call id must be there.
  if (!(name && !blank(*name)) && !has_call_id) return std::nullopt;

  Event e{.agent = AGENT, .session = std::string(conversation), .ts = ts, .kind = "tool"};
  // "?" stands in only for an absent name. A blank one that came with a call id is kept.
  e.name = name ? std::string(*name) : "?";
  std::optional<std::string_view> input = string_member(tool, "params");
  if (!input || blank(*input)) input = string_member(tool, "rawArgs");
  if (input) {
    json::Parser parser;
    ingest::ToolInputSummary summary = ingest::tool_input_text_summary(*input, parser);
    e.input = std::move(summary.summary);
    e.input_chars = summary.chars;
  }
  std::string_view result = string_member(tool, "result").value_or("");
  // Size and character count are those of the full result, although `output` holds just a preview.
  e.output_chars = char_count(result);
  e.output = ingest::truncate_chars(result, ingest::PREVIEW_CHARS, e.output_chars);
  e.output_bytes = result.size();
  // A status outside these lists leaves `ok` as it was.
  if (auto status = string_member(tool, "status")) {
    if (*status == "completed") e.ok = true;
    for (std::string_view failed : {"error", "failed", "errored", "aborted", "canceled", "cancelled", "rejected"})
      if (*status == failed) e.ok = false;
  }
  // Without a call id the bubble's id gives a repeatable one: bubble "b2" becomes "cursor:b2".
  e.call_id = has_call_id ? std::string(*call_id) : "cursor:" + std::string(bubble);
  return e;
}

CursorConversation cursor_parse_conversation(const CursorReadContext& context, std::string_view id) {
  return ConversationRead(context, id).run();
}

}  // namespace quorl
