/*
 * Reads one session's message rows and turns them into messages and events. The rows are walked in
 * time order and sent on by role: user text opens a message, assistant text is added to the reply
 * of the latest message, and tool calls become events that a later tool result completes through a
 * map of pending call ids. The parent session must be read before the first row, because each
 * message is stamped with it. Messages stay open to change until the last row is done, and only
 * then are frozen into the result. A bad row is noted and skipped, while a failed step ends the
 * walk.
 */
#include "ingest/crush/session.h"

#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "ingest/helpers.h"
#include "intake.h"
#include "json/reader.h"
#include "text.h"

namespace quorl {

namespace {

constexpr std::string_view AGENT = "crush";

std::optional<std::string_view> string_member(json::View object, std::string_view key) {
  auto v = object.find(key);
  return v ? v->get_string() : std::nullopt;
}

// The "data" object of a part of the given type, if the part is one.
std::optional<json::View> part_data(json::View part, std::string_view type) {
  // A part without a type is turned away here too: an empty optional never equals a type name.
  if (!part.is_object() || string_member(part, "type") != type) return std::nullopt;
  auto data = part.find("data");
  if (!data || !data->is_object()) return std::nullopt;
  return data;
}

// The text parts, one line each.
std::string joined_text(json::View parts) {
  std::string text;
  for (json::View part : parts.elements()) {
    auto data = part_data(part, "text");
    auto piece = data ? string_member(*data, "text") : std::nullopt;
    if (!piece) continue;
    // The separator depends on the text so far, not on the piece. Pieces "", "a", "b" give "a\nb",
    // but "a", "", "b" give "a\n\nb".
    if (!text.empty()) text += '\n';
    text += *piece;
  }
  return text;
}

// Good for one read: read() moves the result out. The connection, project and session are held by
// reference or view, so the caller must keep them alive until read() returns.
class SessionReader {
 public:
  SessionReader(const SqliteConnection& db, const std::filesystem::path& database, std::string_view project,
                std::string_view session, std::string_view token)
      : db_(db),
        project_(project),
        session_(session),
        tally_(intake_register_token(AGENT, database, session, std::string(token))) {}

  CrushSession read();

 private:
  // The flag is tested before it is cleared, so only the first problem becomes the cause. The text
  // is moved from last, after the tally has been given it.
  void note(std::string text) {
    intake_note(*tally_, text);
    if (out_.complete) out_.cause = std::move(text);
    out_.complete = false;
  }
  void read_parent();
  void user_row(json::View parts, int64_t ts);
  void assistant_row(json::View parts, std::string_view model, int64_t ts, size_t row);
  void tool_result(json::View data);

  const SqliteConnection& db_;
  std::string_view project_;
  std::string_view session_;
  IntakeTallyRef tally_;
  // Stays empty when there is no parent or it could not be read; a non-empty value marks the
  // session's messages as side messages.
  std::string parent_;
  // Advances only for user rows that are kept, so turn numbers have no gaps.
  uint32_t turn_ = 0;
  std::vector<RawMessage> raw_;
  // Call id to the position of its event, until its result arrives.
  std::unordered_map<std::string, size_t> pending_;
  CrushSession out_;
};

void SessionReader::read_parent() {
  auto stmt = db_.prepare("SELECT COALESCE(parent_session_id,'') FROM sessions WHERE id = ?1");
  // An error from prepare is handed down through the bind and step results, so a single check
  // below reports whichever of the three failed, and no later call touches a missing statement.
  SqliteStatus bound = stmt ? stmt->bind_text(1, session_) : std::unexpected(stmt.error());
  auto row = bound ? stmt->step() : std::unexpected(bound.error());
  if (!row) return note("session parent: " + row.error().message);
  if (!*row) return note("session parent: no session row");
  if (!is_valid_utf8(stmt->column_text(0))) return note("session parent: the parent session id is not UTF-8");
  parent_ = std::string(stmt->column_text(0));
}

void SessionReader::user_row(json::View parts, int64_t ts) {
  std::string text = joined_text(parts);
  if (trim_white_space(text).empty()) return IntakeTally::add(tally_->empty_text);
  // A user row dropped here or above opens no message, so assistant text that follows it joins the
  // reply of the last kept message. With user "a", an injected row and assistant "b", "b" becomes
  // part of the reply to "a".
  if (ingest::is_injected_text(text)) return IntakeTally::add(tally_->wrapper);
  IntakeTally::add(tally_->rows);
  raw_.push_back(RawMessage{.agent = AGENT,
                            .project = std::string(project_),
                            .session = std::string(session_),
                            .ts = ts,
                            .turn = turn_++,
                            .text = std::move(text),
                            .model = {},
                            .reply = {},
                            .reply_chars = 0,
                            .side = !parent_.empty(),
                            .parent = parent_});
}

void SessionReader::tool_result(json::View data) {
  // A missing id becomes "", which never matches, because assistant_row registers only non-empty
  // ids.
  std::string id(string_member(data, "tool_call_id").value_or(""));
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Events are reached by position, since a reference kept from the time of the call could dangle
  // once the vector grows.
  Event& e = out_.events[it->second];
  std::string_view content = string_member(data, "content").value_or("");
  // Both sizes describe the full content, not the shortened preview stored as output.
  const uint64_t chars = char_count(content);
  e.output = ingest::truncate_chars(content, ingest::PREVIEW_CHARS);
  e.output_chars = chars;
  e.output_bytes = content.size();
  auto is_error = data.find("is_error");
  auto flag = is_error ? is_error->get_bool() : std::nullopt;
  // Without a usable flag the outcome stays unset instead of counting as a success.
  e.ok = flag ? std::optional<bool>(!*flag) : std::nullopt;
  // Once the entry is gone, a second result for the same call is ignored and cannot overwrite the
  // first.
  pending_.erase(it);
}

void SessionReader::assistant_row(json::View parts, std::string_view model, int64_t ts, size_t row) {
  size_t position = 0;
  for (json::View part : parts.elements()) {
    // Counts parts of every type, so the number is the part's index in the array.
    const size_t at = position++;
    if (auto data = part_data(part, "tool_call")) {
      IntakeTally::add(tally_->events);
      Event e{.agent = AGENT, .session = std::string(session_), .ts = ts, .kind = "tool"};
      e.name = std::string(string_member(*data, "name").value_or("?"));
      if (auto input = string_member(*data, "input")) {
        json::Parser parser;
        ingest::ToolInputSummary summary = ingest::tool_input_text_summary(*input, parser);
        e.input = std::move(summary.summary);
        e.input_chars = summary.chars;
      }
      std::optional<std::string_view> id = string_member(*data, "id");
      // A missing or blank id is replaced by one built from the session, row and part position:
      // the second part of the fourth row of session S gives "crush:S:3:1".
      e.call_id = id && !trim_white_space(*id).empty()
                      ? std::string(*id)
                      : "crush:" + std::string(session_) + ":" + std::to_string(row) + ":" + std::to_string(at);
      // Registered before the push, when the size is the index the event is about to get. The id
      // is kept as written, so a result can find its call even if the id is blank and the event
      // carries a built one. A repeated id points to the newer call.
      if (id && !id->empty()) pending_.insert_or_assign(std::string(*id), out_.events.size());
      out_.events.push_back(std::move(e));
    } else if (auto result = part_data(part, "tool_result")) {
      tool_result(*result);
    }
  }
  std::string reply = joined_text(parts);
  // Text that comes before any kept user message has no message to join and is dropped.
  if (!trim_white_space(reply).empty() && !raw_.empty()) {
    RawMessage& last = raw_.back();
    last.reply_chars += ingest::append_capped_text(last.reply, reply);
    // The first row that brings both text and a model names the model; later rows do not change
    // it.
    if (last.model.empty() && !model.empty()) last.model = std::string(model);
  }
  IntakeTally::add(tally_->agent_rows);
}

CrushSession SessionReader::read() {
  // Set before the early returns, so that a failed read also carries its tally.
  out_.tally = tally_;
  // rowid, not the random id, breaks ties of created_at: a question and its
  // answer are often written in the same second.
  auto stmt = db_.prepare(
      "SELECT role, parts, model, created_at FROM messages WHERE session_id = ? ORDER BY created_at, rowid");
  if (!stmt) {
    note("message query: " + stmt.error().message);
    return std::move(out_);
  }
  if (auto bound = stmt->bind_text(1, session_); !bound) {
    note("message rows: " + bound.error().message);
    return std::move(out_);
  }
  read_parent();

  json::Parser parser;
  size_t row = 0;
  // The counter also advances past skipped rows, which keeps built call ids tied to the row's
  // place in the query.
  for (;; ++row) {
    auto step = stmt->step();
    if (step && !*step) break;
    IntakeTally::add(tally_->seen);
    if (!step) {
      note("message row: " + step.error().message);
      // A failed step leaves the statement done; further steps would restart it.
      break;
    }
    // SQLite lets a column hold a value of another type and converts it when read as text or
    // integer, so the types are checked before any value is fetched.
    const int model_type = stmt->column_type(2);
    if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_TEXT ||
        (model_type != SQLITE_TEXT && model_type != SQLITE_NULL) || stmt->column_type(3) != SQLITE_INTEGER) {
      note("message row: a column holds a value of the wrong type");
      continue;
    }
    const std::string_view role = stmt->column_text(0);
    const std::string_view parts_text = stmt->column_text(1);
    // SQLite keeps text as the bytes it was given; the parts are checked by
    // their parse, the texts taken as they are here.
    if (!is_valid_utf8(role) || (model_type == SQLITE_TEXT && !is_valid_utf8(stmt->column_text(2)))) {
      note("message row: a text column is not UTF-8");
      continue;
    }
    auto parts = parser.parse(parts_text);
    if (!parts || !parts->is_array()) {
      std::string error = parts ? std::string("parts are not a JSON array") : parts.error().to_string();
      note(error + ": " + std::string(utf8_head(parts_text, 80)));
      continue;
    }
    const int64_t ts = crush_time_ms(stmt->column_int64(3));
    if (role == "user") {
      user_row(*parts, ts);
    } else if (role == "assistant") {
      // A null model is passed as empty, leaving the message's model open for a later row.
      assistant_row(*parts, model_type == SQLITE_TEXT ? stmt->column_text(2) : std::string_view(), ts, row);
    } else {
      // Crush writes tool results in rows of their own.
      if (role == "tool")
        for (json::View part : parts->elements())
          if (auto result = part_data(part, "tool_result")) tool_result(*result);
      IntakeTally::add(tally_->non_human);
    }
  }
  // A session without a row in a store whose rows all name no session: those
  // rows may well be its own, and cannot be read as anyone's.
  if (row == 0) {
    // Yields 1 only when messages has rows and none of them names a known session. An empty table
    // yields 0, so a session that simply has no messages is not a problem.
    auto orphans = db_.prepare(
        "SELECT EXISTS(SELECT 1 FROM messages) AND "
        "NOT EXISTS(SELECT 1 FROM messages WHERE session_id IN (SELECT id FROM sessions))");
    auto found = orphans ? orphans->step() : std::unexpected(orphans.error());
    if (!found)
      note("message rows: " + found.error().message);
    else if (*found && orphans->column_int64(0) != 0)
      note("message rows: none belongs to a session");
  }
  out_.messages.reserve(raw_.size());
  for (RawMessage& m : raw_) out_.messages.push_back(std::move(m).freeze());
  return std::move(out_);
}

}  // namespace

// 1,700,000,000 becomes 1,700,000,000,000, while 1,700,000,000,000 is returned as it is, as are
// zero and negative values. The upper bound also keeps the product far from overflow.
int64_t crush_time_ms(int64_t value) { return value > 0 && value < 100'000'000'000 ? value * 1000 : value; }

CrushSession read_crush_session(const SqliteConnection& db, const std::filesystem::path& database,
                                std::string_view project, std::string_view session, std::string_view token) {
  return SessionReader(db, database, project, session, token).read();
}

}  // namespace quorl
