#pragma once
// The row stream of `index --emit-rows` and the human lines of an index run.
//
// While rows are on, standard output carries JSON Lines, each one compact
// object followed by a line feed, keys in exactly this order:
//   {"row":{"agent","id","model","project","reply","session","side","text","ts","turn","who"}}
//     id is "{agent}:{session}:{turn}"; side a boolean; ts and turn integers;
//     who the label of classify_message_text with the process's harness
//     prefixes (the message's own who is not written).
//   {"progress":{"agent":...}}  after the rows of one parsed file; the agent of
//     its first message, "" when it yielded none.
//   {"total":{"files":N}}       the number of files a pass is about to parse.
// and the run's human lines in between. Every write takes the standard-output
// lock and carries whole lines, so lines from the worker pool never
// interleave. The first failed write closes the stream for the rest of the
// process; nothing is reported, retried or written to standard output after
// it, and the run itself goes on.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model.h"

namespace quorl::emit {

// Turns the row stream on (rows requested, stream open). Called once by the
// command dispatch, before the index run starts; nothing turns rows off.
void turn_on();

// Whether rows were requested; stays true after the stream closed.
bool on();
// Whether the stream still accepts writes.
bool stream_open();

// Row lines for messages served without parsing (from the parse cache or
// added by the registry), in one write; nothing for an empty list.
void rows_only(std::span<const Message> messages);
// The row lines of one parsed file and its progress line, in one write.
void file_done(std::span<const Message> messages);
// One total line; nothing when `files` is 0.
void total(uint64_t files);

// One human line. Rows off: printed on standard output. Rows on: written into
// the stream while it is open and dropped once it closed, except that the
// phase-timing line ("phases: source-check ...") then goes to standard error
// as "* [quorl perf] ingest {line}" when QUORL_PERF_PHASES is "1".
void human_line(std::string_view text);

// The row lines of `messages`, each ending with a line feed.
std::string format_row_lines(std::span<const Message> messages);

// Writes `bytes` whole to standard output if the stream is open; a failure
// closes the stream.
void emit_write(std::string_view bytes);

}  // namespace quorl::emit
