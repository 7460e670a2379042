#pragma once
// The checks a parsed scan request must pass before the scan reads anything,
// the keyword tokeniser, the score contract this binary scores with, and the
// literal fragments the event scan uses as a cheap prefilter.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fallback_scan/request.h"

namespace quorl::fallback_scan {

// The scoring constants of this binary; a request must restate them.
inline constexpr ScoreContract BUILT_IN_SCORE_CONTRACT{14, 0.4, 0.55, 0.45, 0.12};
inline constexpr double SCORE_CONTRACT_TOLERANCE = 1e-12;

inline constexpr uint64_t MAX_LIMIT = 512;
inline constexpr uint64_t MAX_CANDIDATE_LIMIT = 32768;
inline constexpr size_t MAX_QUERY_TOKENS = 16;
inline constexpr size_t MIN_LONE_TOKEN_BYTES = 3;
inline constexpr size_t MAX_CURSOR_SESSION_BYTES = 4096;
inline constexpr size_t MAX_CALLER_MARKS = 1'000'000;

// Every anchor must miss this text: the scan renders it itself, so an event
// can match it without its raw payload holding it, and an anchor inside it
// would make the prefilter drop such an event.
inline constexpr std::string_view SYNTHETIC_EVENT_TEXT = "subagent result failed";

// The message of the first rule the request breaks, or nothing when it may be
// served. The messages are the reply's `detail`.
std::optional<std::string_view> validate_scan_request(const ScanRequest& request);

// The query trimmed of Unicode white space, split at tab, line feed, form
// feed, carriage return, space, "-" and "_"; empty pieces dropped. The tokens
// are views into `query`.
std::vector<std::string_view> tokenize_scan_query(std::string_view query);

// Each field finite and within SCORE_CONTRACT_TOLERANCE of the built-in value.
bool check_score_contract(const ScoreContract& contract);

// One lowercase anchor of at least 3 bytes per token that has one, in token
// order: the token is cut at every "i", "k" and "s" (either case), and the
// longest piece not found in SYNTHETIC_EVENT_TEXT wins, ties going to the
// greatest in byte order. Callers sort and de-duplicate.
std::vector<std::string> query_prefilter_anchors(const std::vector<std::string_view>& tokens);

}  // namespace quorl::fallback_scan
