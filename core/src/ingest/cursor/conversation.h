#pragma once
// One cursor conversation read from the global store's snapshot: each human
// bubble becomes a message with the assistant bubbles that follow it as its
// reply, each tool call of an assistant bubble an event.
//
// Records (JSON values of cursorDiskKV):
//   "composerData:{id}"   createdAt (number: seconds below 100,000,000,000,
//                         else milliseconds), modelConfig.modelName (string),
//                         fullConversationHeadersOnly (array of {bubbleId})
//   "bubbleId:{id}:{b}"   createdAt (RFC 3339 string), text (string), type
//                         (1 human, 2 assistant), isThought (bool),
//                         toolFormerData (object: name, params, rawArgs,
//                         result, status, toolCallId)

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/cursor/attribution.h"
#include "intake.h"
#include "json/reader.h"
#include "model.h"
#include "sqlite.h"

namespace quorl {

// What every conversation read of one collect shares.
struct CursorReadContext {
  const SqliteConnection* db = nullptr;  // none when the store could not be snapshotted
  std::filesystem::path store;           // the live global store, for intake
  std::map<std::string, std::string, std::less<>> tokens;  // conversation id to token
  CursorAttribution projects;
};

struct CursorConversation {
  std::vector<Message> messages;
  std::vector<Event> events;
  bool complete = true;
  std::string cause;     // the first problem noted, when not complete
  IntakeTallyRef tally;  // the read's counts (registered when complete); none for the sentinel and without a snapshot
};

// Reads one conversation, registering it on the intake tallies when it reads
// whole (one that does not keeps its last good rows, and with them the
// account of the read that gave them); the schema-absent sentinel reads as
// complete and empty. Never fails: problems
// are noted on the tally and clear `complete`, the first one kept as the
// `cause`. A record that is not JSON, JSON of another shape than above (a
// conversation that is no object or whose headers are no array, a bubble
// that is no object), or a number where a record should be, is such a
// problem: it cannot be read.
CursorConversation cursor_parse_conversation(const CursorReadContext& context, std::string_view id);

// The event of one tool call object; nothing when the object names no tool
// and carries no call id (assistant text bubbles carry such placeholders).
std::optional<Event> cursor_tool_event(std::string_view conversation, std::string_view bubble, int64_t ts,
                                       json::View tool);

// A conversation's createdAt as milliseconds: numbers above 0 and below
// 100,000,000,000 are seconds; anything but a number is 0.
int64_t cursor_conversation_time(json::View created_at);

}  // namespace quorl
