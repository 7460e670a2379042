#pragma once
// The boundary-rank exchange: one JSON request (`BatchRequest`, as an object
// or as an array of its six fields) and one compact JSON reply per request.
//
// Request: {"protocol": u32, "query": string, "stats": {key: [n, s] or
// {"n": n, "s": s, ...}}, "compact": bool, "decut": bool, "items": [{"text":
// string, "spans": null or [null or [start, end], ...], "validate_spans":
// bool}]}; protocol, query, items and text are required, the rest default to
// no statistics, false, false, no spans and true. Keys that name no field are
// skipped; a field given twice is refused.
//
// Reply: {"protocol":2,"results":[...]} with per item, in item order,
// {"factor","qualities","match_class","matched","spans"} (full),
// {"factor","match_class"} (compact) or {"error"} (the item failed). Error
// reply for a whole request: {"error":"<message>"}.

#include <string>
#include <string_view>

#include "boundary_rank/batch.h"
#include "json/reader.h"

namespace quorl::boundary_rank {

// Reads one request; errors carry the reader's message and place.
json::ParseResult<BatchRequest> read_batch_request(json::Parser& parser, std::string_view text);

// Appends the reply text of `response` (no trailing newline).
void append_batch_response(std::string& out, const BatchResponse& response);

// Appends {"error":"<message>"}.
void append_error_reply(std::string& out, std::string_view message);

inline constexpr std::string_view PANIC_REPLY = R"({"error":"boundary-rank request panicked"})";

}  // namespace quorl::boundary_rank
