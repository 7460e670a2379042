#pragma once
// The row-file join of a full publication: messages.jsonl and replies.jsonl
// (themselves a join) beside sessions.jsonl and session_family.meta.json. Every
// side runs to its end even when another fails, so each target is either
// replaced whole or left as it was.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "cache/message_rows.h"
#include "cache/sessions_index.h"
#include "error.h"
#include "model.h"

namespace quorl {

struct RowFilePaths {
  std::filesystem::path messages;
  std::filesystem::path replies;
  std::filesystem::path sessions;
  std::filesystem::path session_family;

  // The four files in a data directory.
  static RowFilePaths in(const std::filesystem::path& data_dir);
};

struct RowFilesResult {
  MessageFilesResult message_files;
  Result<size_t> sessions{size_t{0}};  // the number of sessions written
  std::chrono::nanoseconds sessions_time{};

  // The first failure in the order messages, replies, sessions, or success.
  Status first_error() const;
};

// The row files rendered into temporary siblings of their targets, not yet
// in place; dropped uncommitted, the temporary files go.
struct StagedRowFiles {
  std::optional<StagedMessageFiles> message_files;
  std::optional<StagedSessionsIndex> sessions;
  std::chrono::nanoseconds sessions_time{};

  // Puts every file in place that was written whole (the family record
  // before sessions.jsonl).
  RowFilesResult commit();
};

// stage_message_files_job on the calling thread beside stage_sessions_index
// (given the signature trimmed of surrounding white space, and timed) on the
// pool; `compare_published` is handed to the latter.
StagedRowFiles stage_row_files_job(std::span<const Message> messages, const RowFilePaths& paths,
                                   std::string_view ingest_signature, bool compare_published = false);

// stage_row_files_job, then commit.
RowFilesResult publish_row_files_job(std::span<const Message> messages, const RowFilePaths& paths,
                                     std::string_view ingest_signature);

}  // namespace quorl
