/*
 * Renders messages as JSON lines, one row per message and one per non-blank reply, and writes them
 * to two files. Rows are built in blocks, blocks are rendered in parallel within a window, and two
 * windows take turns so that one is written while the next is rendered. Each file is first staged
 * in a temporary sibling and takes its final name at commit, so the two files can be prepared side
 * by side and put in place afterwards.
 */
#include "cache/message_rows.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "digest.h"
#include "fs/atomic_writer.h"
#include "json/writer.h"
#include "text.h"

namespace quorl {

namespace {

using Clock = std::chrono::steady_clock;

void append_digest(std::string& out, uint64_t hash) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Only the low 16 bits are kept: a hash ending in 5678 hex gives the digits 5, 6, 7 and 8. The
  // first shift needs no mask because at most four bits remain.
  const auto d = static_cast<uint16_t>(hash);
  const char digits[6] = {'"', HEX[d >> 12], HEX[(d >> 8) & 15], HEX[(d >> 4) & 15], HEX[d & 15], '"'};
  out.append(digits, 6);
}

// The parts are escaped without quotes of their own because one pair encloses the whole: agent a,
// session s1, turn 3 gives "a:s1:3". Message and reply rows share this id, so they can be joined
// on it.
void append_id(std::string& out, const Message& m) {
  out.push_back('"');
  json::append_escaped(out, m.agent);
  out.push_back(':');
  json::append_escaped(out, m.session);
  out.push_back(':');
  json::append_u64(out, m.turn);
  out.push_back('"');
}

// Blank when nothing but white space: found from the front, where a reply
// mostly shows a visible character at once.
bool reply_present(const Message& m) { return !trim_start_white_space(m.reply).empty(); }

// The rows take their text's hash from the caller, which hashes a chunk's
// texts side by side.
void message_row(std::string& out, const Message& m, uint64_t text_hash) {
  out += "{\"id\":";
  append_id(out, m);
  out += ",\"agent\":";
  json::append_string(out, m.agent);
  out += ",\"project\":";
  json::append_string(out, m.project);
  out += ",\"session\":";
  json::append_string(out, m.session);
  out += ",\"ts\":";
  json::append_i64(out, m.ts);
  out += ",\"turn\":";
  json::append_u64(out, m.turn);
  out += ",\"text\":";
  json::append_string(out, m.text);
  out += ",\"content_digest\":";
  append_digest(out, text_hash);
  out += ",\"who\":";
  json::append_string(out, m.who);
  // The one optional key: an empty model leaves it out instead of writing an empty string.
  if (!m.model.empty()) {
    out += ",\"model\":";
    json::append_string(out, m.model);
  }
  out += ",\"model_source\":";
  json::append_string(out, m.model_source);
  out.push_back('}');
}

void reply_row(std::string& out, const Message& m, uint64_t reply_hash) {
  out += "{\"id\":";
  append_id(out, m);
  out += ",\"reply\":";
  json::append_string(out, m.reply);
  out += ",\"content_digest\":";
  append_digest(out, reply_hash);
  out += ",\"reply_chars\":";
  json::append_u64(out, m.reply_chars);
  // The comparison is strict, so a count equal to the limit still reads false.
  out += m.reply_chars > REPLY_TRUNCATED_ABOVE ? ",\"reply_truncated\":true}" : ",\"reply_truncated\":false}";
}

enum class RowKind : uint8_t { message, reply };

// Renders one block's rows into `out` (cleared first; its buffer keeps its
// capacity from block to block), each row with its line feed; a message
// without a reply row adds nothing. The block's texts are hashed side by side.
void render_block(RowKind kind, std::span<const Message> block, std::string& out) {
  // These arrays have a fixed size, so a block must not exceed ROW_BLOCK messages; Window::render
  // cuts the rows to fit.
  std::string_view texts[ROW_BLOCK];
  uint64_t hashes[ROW_BLOCK];
  const size_t n = block.size();
  for (size_t i = 0; i < n; ++i) {
    const Message& m = block[i];
    // A blank reply becomes an empty view, which the second loop takes as the sign to write no
    // row. A message with empty text still gets its row.
    texts[i] = kind == RowKind::message ? m.text.view() : reply_present(m) ? m.reply.view() : std::string_view();
  }
  fnv1a64_each(std::span(texts, n), std::span(hashes, n));
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    const Message& m = block[i];
    if (kind == RowKind::message) {
      message_row(out, m, hashes[i]);
    } else if (!texts[i].empty()) {
      reply_row(out, m, hashes[i]);
    } else {
      continue;
    }
    out.push_back('\n');
  }
}

// A window of consecutive blocks rendered side by side into reused buffers.
struct Window {
  std::vector<std::string> blocks = std::vector<std::string>(ROW_WINDOW);
  // Buffers past this count may still hold rows of an earlier, fuller window, so a writer must
  // take just the first `used`.
  size_t used = 0;

  void render(RowKind kind, std::span<const Message> rows) {
    // Rounds up so that a short last block is counted: if ROW_BLOCK were 4, 9 rows would make 3
    // blocks of 4, 4 and 1. The rows must fit in ROW_WINDOW blocks.
    used = (rows.size() + ROW_BLOCK - 1) / ROW_BLOCK;
    tbb::parallel_for(size_t{0}, used, [&](size_t b) {
      render_block(kind, rows.subspan(b * ROW_BLOCK, std::min(ROW_BLOCK, rows.size() - b * ROW_BLOCK)), blocks[b]);
    });
  }
};

// The next window is rendered while the current one is written, so two
// windows' rows are held at most; the file is still written strictly in order,
// into the temporary sibling that the returned writer renames over `path`.
Result<AtomicFileWriter> stage_rows_file(RowKind kind, std::span<const Message> messages,
                                         const std::filesystem::path& path) {
  auto writer = AtomicFileWriter::create(path, 0);
  if (!writer) return writer;
  constexpr size_t PER_WINDOW = ROW_BLOCK * ROW_WINDOW;
  auto window_at = [&](size_t at) { return messages.subspan(at, std::min(PER_WINDOW, messages.size() - at)); };
  Window windows[2];
  if (!messages.empty()) windows[0].render(kind, window_at(0));
  for (size_t at = 0, k = 0; at < messages.size(); at += PER_WINDOW, ++k) {
    const size_t next = at + PER_WINDOW;
    tbb::task_group ahead;
    if (next < messages.size()) ahead.run([&] { windows[(k + 1) % 2].render(kind, window_at(next)); });
    // The parity of `k` keeps writer and renderer apart: round 0 writes window 0 while window 1 is
    // filled, and round 1 writes window 1 while window 0 is refilled.
    const Window& current = windows[k % 2];
    Status st = writer->write_pieces(std::span(current.blocks).first(current.used));
    // Must come before the error return, because the task refers to `k`, `next` and `windows`,
    // which would be gone once the function left.
    ahead.wait();
    if (!st) return fail(std::move(st).error());  // the dropped writer removes its file
  }
  return writer;
}

Status write_rows_file(RowKind kind, std::span<const Message> messages, const std::filesystem::path& path) {
  auto staged = stage_rows_file(kind, messages, path);
  if (!staged) return fail(std::move(staged).error());
  return staged->commit();
}

}  // namespace

std::string content_digest(std::string_view text) {
  std::string out;
  append_digest(out, fnv1a64(text));
  // Strips the quotes that append_digest puts around the four digits.
  return out.substr(1, 4);
}

void append_message_row(std::string& out, const Message& m) { message_row(out, m, fnv1a64(m.text)); }

bool append_reply_row(std::string& out, const Message& m) {
  // A blank reply leaves `out` untouched. Unlike render_block, this adds no line feed after a row.
  if (!reply_present(m)) return false;
  reply_row(out, m, fnv1a64(m.reply));
  return true;
}

std::vector<std::string> render_message_rows(std::span<const Message> messages) {
  std::vector<std::string> rows(messages.size());
  tbb::parallel_for(size_t{0}, messages.size(), [&](size_t i) {
    rows[i].reserve(128);
    append_message_row(rows[i], messages[i]);
  });
  return rows;
}

// A blank reply leaves its slot empty, so results stay aligned with the messages by index.
std::vector<std::optional<std::string>> render_reply_rows(std::span<const Message> messages) {
  std::vector<std::optional<std::string>> rows(messages.size());
  tbb::parallel_for(size_t{0}, messages.size(), [&](size_t i) {
    std::string row;
    row.reserve(128);
    if (append_reply_row(row, messages[i])) rows[i] = std::move(row);
  });
  return rows;
}

Status write_messages_jsonl(std::span<const Message> messages, const std::filesystem::path& path) {
  return write_rows_file(RowKind::message, messages, path);
}

Status write_replies_jsonl(std::span<const Message> messages, const std::filesystem::path& path) {
  return write_rows_file(RowKind::reply, messages, path);
}

StagedMessageFiles stage_message_files_job(std::span<const Message> messages,
                                           const std::filesystem::path& messages_path,
                                           const std::filesystem::path& replies_path) {
  StagedMessageFiles out;
  tbb::task_group pool;
  pool.run([&] {
    const auto start = Clock::now();
    out.replies.emplace(stage_rows_file(RowKind::reply, messages, replies_path));
    out.replies_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  });
  const auto start = Clock::now();
  out.messages.emplace(stage_rows_file(RowKind::message, messages, messages_path));
  out.messages_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // The task writes into `out`, so it must finish before `out` is returned. The two times overlap
  // and do not add up to the elapsed time.
  pool.wait();
  return out;
}

MessageFilesResult StagedMessageFiles::commit() {
  auto put = [](std::optional<Result<AtomicFileWriter>>& staged, std::chrono::nanoseconds& time) -> Status {
    const auto start = Clock::now();
    // A staging failure is kept in the staged result and surfaces here as that file's status. The
    // error or writer is used up, so commit is meant for one call.
    Status st = !*staged ? Status(fail(std::move(*staged).error())) : (*staged)->commit();
    time += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    return st;
  };
  MessageFilesResult out;
  out.messages_time = messages_time;
  out.replies_time = replies_time;
  // The files are committed independently: a failure on messages does not stop the replies from
  // being put in place.
  out.messages = put(messages, out.messages_time);
  out.replies = put(replies, out.replies_time);
  return out;
}

MessageFilesResult write_message_files_job(std::span<const Message> messages,
                                           const std::filesystem::path& messages_path,
                                           const std::filesystem::path& replies_path) {
  return stage_message_files_job(messages, messages_path, replies_path).commit();
}

}  // namespace quorl
