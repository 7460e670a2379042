#pragma once
// Antigravity mail records: the JSON files in a conversation's
// `.system_generated/messages`, one delivered message each. Mail sent by one
// of the conversation's subagent tasks (a sender path with "/task-" in it)
// becomes a "subagent_result" event; other mail is counted and passed over.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/adapter.h"
#include "model.h"

namespace quorl::json {
class View;
}

namespace quorl::ingest::antigravity {

// Appends the subagent result events of the conversation in `dir` to
// `events`, in file name order. True when every part of the messages
// directory that exists could be read and used; otherwise each problem is
// said on one line and appended to `issues`: what could not be looked at or
// read, a link where the directory or a record belongs, something else than
// a file named like a record, and a record that does not decode (noted on
// its intake tally too, "source-invalid"). Each mail file is its own intake
// source.
bool read_antigravity_mail(const std::filesystem::path& dir, std::string_view session, std::vector<Event>& events,
                           std::vector<SourceReadIssue>& issues);

// A mail record's time in milliseconds: an RFC 3339 text, or a number (also
// given as decimal text) of seconds when it lies in (0, 1e11), else of
// milliseconds; truncated toward zero and saturated. 0 for anything else.
int64_t json_timestamp_ms(json::View value);

}  // namespace quorl::ingest::antigravity
