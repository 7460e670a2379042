#include "cache/row_files_job.h"

#include <tbb/task_group.h>

#include "cache/sessions_index.h"
#include "text.h"

namespace quorl {

RowFilePaths RowFilePaths::in(const std::filesystem::path& data_dir) {
  return {data_dir / MESSAGES_FILE, data_dir / REPLIES_FILE, data_dir / SESSIONS_FILE, data_dir / SESSION_FAMILY_FILE};
}

Status RowFilesResult::first_error() const {
  if (!message_files.messages) return message_files.messages;
  if (!message_files.replies) return message_files.replies;
  if (!sessions) return fail(sessions.error());
  return {};
}

RowFilesResult publish_row_files_job(std::span<const Message> messages, const RowFilePaths& paths,
                                     std::string_view ingest_signature) {
  using Clock = std::chrono::steady_clock;
  RowFilesResult out;
  const std::string_view signature = trim_white_space(ingest_signature);
  tbb::task_group pool;
  pool.run([&] {
    const auto start = Clock::now();
    out.sessions = write_sessions_index(messages, paths.sessions, paths.session_family, signature);
    out.sessions_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  });
  out.message_files = write_message_files_job(messages, paths.messages, paths.replies);
  pool.wait();
  return out;
}

}  // namespace quorl
