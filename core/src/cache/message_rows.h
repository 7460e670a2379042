#pragma once
// `messages.jsonl` and `replies.jsonl`: one compact JSON object per line, each
// ended by one line feed, rows in the order of the message list.
//
//   messages.jsonl  {"id","agent","project","session","ts","turn","text",
//                    "content_digest","who","model","model_source"}
//                   "model" only when the model is not the empty string
//   replies.jsonl   {"id","reply","content_digest","reply_chars","reply_truncated"}
//                   only for a message whose reply is not blank (Unicode
//                   white space); the reply itself is written untrimmed
//
// "id" is "{agent}:{session}:{turn}", the same in both files. "content_digest"
// is the low 16 bits of FNV-1a 64 of the text (of the reply in a reply row) as
// four lowercase hex digits. "reply_truncated" is true when reply_chars
// exceeds 64000, whatever the length of the text written.
//
// Each file is rendered in windows of blocks of rows: the blocks of a window
// side by side on the worker pool, each block's rows into one buffer (their
// content digests hashed side by side), and written strictly in order, one
// gathered write per window, into a temporary sibling that replaces the target
// only when complete. The next window is rendered while the current one is
// written, so at most two windows of rows are held at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fs/atomic_writer.h"
#include "model.h"

namespace quorl {

inline constexpr std::string_view MESSAGES_FILE = "messages.jsonl";
inline constexpr std::string_view REPLIES_FILE = "replies.jsonl";

inline constexpr size_t ROW_BLOCK = 512;   // rows rendered into one buffer
inline constexpr size_t ROW_WINDOW = 16;   // blocks rendered side by side
inline constexpr uint64_t REPLY_TRUNCATED_ABOVE = 64000;

// "{:04x}" of the low 16 bits of FNV-1a 64: "2325" for the empty text.
std::string content_digest(std::string_view text);

// One row without its line feed, appended to `out`.
void append_message_row(std::string& out, const Message& m);
// Appends the reply row and returns true, or returns false for a blank reply.
bool append_reply_row(std::string& out, const Message& m);

std::vector<std::string> render_message_rows(std::span<const Message> messages);
// One entry per message; none where the reply is blank.
std::vector<std::optional<std::string>> render_reply_rows(std::span<const Message> messages);

// Each writes its whole file or leaves the target as it was. Errors are the
// system's, unchanged.
Status write_messages_jsonl(std::span<const Message> messages, const std::filesystem::path& path);
Status write_replies_jsonl(std::span<const Message> messages, const std::filesystem::path& path);

struct MessageFilesResult {
  Status messages;
  std::chrono::nanoseconds messages_time{};
  Status replies;
  std::chrono::nanoseconds replies_time{};
};

// Both files rendered into temporary siblings of their targets, not yet in
// place; dropped uncommitted, the temporary files go.
struct StagedMessageFiles {
  std::optional<Result<AtomicFileWriter>> messages;
  std::chrono::nanoseconds messages_time{};
  std::optional<Result<AtomicFileWriter>> replies;
  std::chrono::nanoseconds replies_time{};

  // Puts each file in place that was written whole; an error of either side
  // is reported for that side.
  MessageFilesResult commit();
};

// Renders messages.jsonl on the calling thread while replies.jsonl is
// rendered by a pool task; each side runs to its end whatever the other does.
StagedMessageFiles stage_message_files_job(std::span<const Message> messages,
                                           const std::filesystem::path& messages_path,
                                           const std::filesystem::path& replies_path);

// stage_message_files_job, then commit.
MessageFilesResult write_message_files_job(std::span<const Message> messages,
                                           const std::filesystem::path& messages_path,
                                           const std::filesystem::path& replies_path);

}  // namespace quorl
