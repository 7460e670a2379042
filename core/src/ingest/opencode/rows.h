#pragma once
// Opencode rows to messages and events. The reader hands over every decoded
// row of one database in statement order (session, message time, message id,
// the part's place in its message), then the end of rows, then every child
// session. One opencode message becomes at most one human turn: the text parts
// of a user message are its text, the text parts of the assistant messages
// that follow it in its session its reply. Tool parts become "tool" events,
// child sessions "subagent_start" events in their parent's stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake.h"
#include "json/reader.h"
#include "model.h"

namespace quorl::ingest {

// One row of the row statement, viewing the statement's current row: valid
// until the next step. Absent fields were SQL NULL.
struct OpencodeRow {
  std::string_view session_id;
  std::optional<std::string_view> directory;
  int64_t message_time = 0;
  std::string_view message_id;
  std::optional<std::string_view> role;
  std::optional<std::string_view> model;
  std::string_view kind;  // "text", "tool" or anything else; NULL reads as ""
  std::optional<std::string_view> text;
  std::optional<std::string_view> tool;
  std::optional<std::string_view> call_id;
  std::optional<std::string_view> status;
  std::optional<std::string_view> input;  // JSON text
  // The stored output's first 4000 characters, or all of it when it holds a
  // NUL byte (SQLite's text functions stop at the first NUL).
  std::string_view output;
  uint64_t output_chars = 0;  // of the whole stored output, as SQLite counts
  uint64_t output_bytes = 0;  // of the whole stored output
  int64_t part_time = 0;
  std::string_view part_id;
  std::string_view parent_id;  // "" when none
  bool session_exists = false;
  bool message_json_valid = false;
  bool part_json_valid = false;
};

// One child session: a hand-off from its parent session.
struct OpencodeChild {
  std::string_view id;
  std::string_view parent_id;
  std::string_view title;
  int64_t time = 0;
};

// The rows of one database read, turned into turns and events as they come.
// Counts go to the tally it was given; malformed JSON clears `complete()`.
class OpencodeRows {
 public:
  explicit OpencodeRows(IntakeTally& tally) : tally_(tally) {}

  void row(const OpencodeRow& r);
  // After the last row: finishes the open message and turns the buffered
  // tool parts into events, ordered by session, part time and part id.
  void end_of_rows();
  // After end_of_rows, in the order the child statement returns them.
  void child(const OpencodeChild& c);

  bool complete() const { return complete_; }
  std::vector<Message> take_messages();
  std::vector<Event> take_events() { return std::move(events_); }

 private:
  struct Group {
    std::string session_id, message_id, directory, parent_id, role, model, text;
    int64_t message_time = 0;
    uint64_t part_count = 0;
  };
  struct ToolRow {
    std::string session_id, part_id, output;
    std::optional<std::string> tool, call_id, status, input;
    uint64_t output_chars = 0, output_bytes = 0;
    int64_t part_time = 0;
  };

  void open_group(const OpencodeRow& r);
  void finish_group();
  void tool_events();

  IntakeTally& tally_;
  bool complete_ = true;
  std::vector<RawMessage> turns_;
  std::optional<Group> group_;
  uint32_t turn_ = 0;
  std::vector<ToolRow> tools_;
  std::vector<Event> events_;
  json::Parser parser_;
};

}  // namespace quorl::ingest
