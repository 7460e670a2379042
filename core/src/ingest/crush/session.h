#pragma once
// One crush conversation read from its database's private snapshot.
//
// The rows read:
//   sessions  id (text), parent_session_id (text or null): a subagent
//             conversation's parent
//   messages  session_id, role (text), parts (text: a JSON array of
//             {"type", "data"} objects), model (text or null), created_at
//             (integer: seconds in the stores crush writes, milliseconds in
//             older ones), in the order the agent wrote them (created_at, then
//             rowid: created_at holds whole seconds and ids are random)
//
// Part types read: "text" {"text"}; "tool_call" {"id", "name", "input": a
// string holding JSON}; "tool_result" {"tool_call_id", "content", "is_error"}.
// A user row's text parts make one message; an assistant row's text parts are
// its reply, its tool calls events; tool results, in the "tool" rows crush
// writes them to or in assistant rows, complete the event of their call.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "intake.h"
#include "model.h"
#include "sqlite.h"

namespace quorl {

struct CrushSession {
  std::vector<Message> messages;
  std::vector<Event> events;
  bool complete = true;  // every row was read and the session row was found
  std::string cause;     // the first problem noted, when not complete
  IntakeTallyRef tally;  // the session's intake record
};

// Reads one session, registering it on the intake tallies under (database
// path, session id) with the token as stamp; every problem is noted there and
// clears `complete`, the first one kept as the `cause`. A session without a
// row in a store whose message rows all name no session is such a problem
// ("message rows: none belongs to a session"). Never fails.
CrushSession read_crush_session(const SqliteConnection& db, const std::filesystem::path& database,
                                std::string_view project, std::string_view session, std::string_view token);

// A crush time in milliseconds: values above 0 and below 100,000,000,000 are
// seconds.
int64_t crush_time_ms(int64_t value);

}  // namespace quorl
