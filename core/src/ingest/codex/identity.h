#pragma once
// Who a codex rollout belongs to and what its notifications say: the message
// shell every turn starts from, the session id a file name carries, the test
// for the approval-review rollouts of the guardian agent, the rendering of one
// agent's notification to another, and the comparisons of session ids.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/codex/records.h"
#include "model.h"

namespace quorl::ingest::codex {

// A codex message with empty text, model and reply: the project or "unknown",
// the session or the one of the file name, ts from the RFC 3339 timestamp (0
// when absent or invalid), and side exactly when a parent is given (an empty
// one included).
RawMessage new_codex_message(const std::filesystem::path& path, std::optional<std::string_view> project,
                             std::optional<std::string_view> session, std::optional<std::string_view> timestamp,
                             uint32_t turn, std::optional<std::string_view> parent);

// The last five dash-separated fields of the file stem (the UUID in the names
// codex writes), or the whole stem when it has fewer; "" without a stem that
// is valid UTF-8.
std::string codex_session_id_from_path(const std::filesystem::path& path);

// `known` when there is one, else the id of the file name.
std::string codex_session_id(std::optional<std::string_view> known, const std::filesystem::path& path);

// The session header's source names a subagent whose "other" is exactly
// "guardian". An absent or unreadable source is no guardian.
bool codex_is_guardian_source(std::optional<std::string_view> source);

// "[subagent {kind}] {text}" for an agent_message addressed to `receiver`
// whose "Message Type:" line is MESSAGE, NEW_TASK or FOLLOWUP_TASK: the body
// after "Payload:", else the task name (or the receiver) with its sender.
std::optional<std::string> render_subagent_notification(const Payload& payload, std::string_view receiver);

// The trimmed rest of the first line that begins with `label`; nothing when
// there is none or it is empty.
std::optional<std::string_view> line_value(std::string_view text, std::string_view label);

// 36 bytes: hex digits, "-" at 8, 13, 18 and 23, and version "7" at 14.
bool is_uuid_v7(std::string_view text);

// `a` when both are UUID version 7 texts and `a` is greater by its bytes.
std::optional<std::string_view> later_uuid_v7(std::optional<std::string_view> a, std::string_view b);

// `a` when it is present, not empty and differs from `b`.
std::optional<std::string_view> distinct_text(std::optional<std::string_view> a, std::string_view b);

}  // namespace quorl::ingest::codex
