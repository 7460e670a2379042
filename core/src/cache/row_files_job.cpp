/*
 * Stages the message files and the session files at the same time, then renames them into place in
 * a separate commit step. The pool task writes only the sessions fields of the shared result and
 * the calling thread only message_files, so no lock is needed.
 */
#include "cache/row_files_job.h"

#include <tbb/task_group.h>

#include "text.h"

namespace quorl {

RowFilePaths RowFilePaths::in(const std::filesystem::path& data_dir) {
  return {data_dir / MESSAGES_FILE, data_dir / REPLIES_FILE, data_dir / SESSIONS_FILE, data_dir / SESSION_FAMILY_FILE};
}

Status RowFilesResult::first_error() const {
  if (!message_files.messages) return message_files.messages;
  if (!message_files.replies) return message_files.replies;
  // A session count is no Status, so only its error is carried over.
  if (!sessions) return fail(sessions.error());
  return {};
}

StagedRowFiles stage_row_files_job(std::span<const Message> messages, const RowFilePaths& paths,
                                   std::string_view ingest_signature, bool compare_published) {
  using Clock = std::chrono::steady_clock;
  StagedRowFiles out;
  const std::string_view signature = trim_white_space(ingest_signature);
  tbb::task_group pool;
  pool.run([&] {
    const auto start = Clock::now();
    out.sessions.emplace(stage_sessions_index(messages, paths.sessions, paths.session_family, signature, compare_published));
    out.sessions_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  });
  out.message_files.emplace(stage_message_files_job(messages, paths.messages, paths.replies));
  // The task writes into out and reads signature by reference, so it must end before either goes
  // away.
  pool.wait();
  return out;
}

// Both optionals must be filled, as staging leaves them. A failed message file does not stop the
// session commit.
RowFilesResult StagedRowFiles::commit() {
  using Clock = std::chrono::steady_clock;
  RowFilesResult out;
  // Renames in one directory take turns: one after another costs the same.
  out.message_files = message_files->commit();
  const auto start = Clock::now();
  out.sessions = sessions->commit();
  // Staging and commit time are summed: 30 ms and 2 ms report 32 ms.
  out.sessions_time = sessions_time + std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return out;
}

RowFilesResult publish_row_files_job(std::span<const Message> messages, const RowFilePaths& paths,
                                     std::string_view ingest_signature) {
  return stage_row_files_job(messages, paths, ingest_signature).commit();
}

}  // namespace quorl
