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

void append_digest(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto d = static_cast<uint16_t>(fnv1a64(text));
  const char digits[4] = {HEX[d >> 12], HEX[(d >> 8) & 15], HEX[(d >> 4) & 15], HEX[d & 15]};
  out.push_back('"');
  out.append(digits, 4);
  out.push_back('"');
}

void append_id(std::string& out, const Message& m) {
  out.push_back('"');
  json::append_escaped(out, m.agent);
  out.push_back(':');
  json::append_escaped(out, m.session);
  out.push_back(':');
  json::append_u64(out, m.turn);
  out.push_back('"');
}

bool reply_present(const Message& m) { return !trim_white_space(m.reply).empty(); }

// Renders one chunk's rows into reused slots (their buffers keep their
// capacity, so a run allocates only while rows grow), each row with its line
// feed; an absent row is an empty slot.
template <class Render>
void render_chunk(std::span<const Message> chunk, std::vector<std::string>& slots, Render render) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunk.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      std::string& out = slots[i];
      out.clear();
      if (render(out, chunk[i])) out.push_back('\n');
    }
  });
}

template <class Render>
Status write_rows_file(std::span<const Message> messages, const std::filesystem::path& path, Render render) {
  auto writer = AtomicFileWriter::create(path, ROWS_WRITE_BUFFER);
  if (!writer) return fail(std::move(writer).error());
  std::vector<std::string> slots(std::min(ROW_CHUNK, messages.size()));
  for (size_t at = 0; at < messages.size(); at += ROW_CHUNK) {
    auto chunk = messages.subspan(at, std::min(ROW_CHUNK, messages.size() - at));
    render_chunk(chunk, slots, render);
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (auto st = writer->write(slots[i]); !st) return st;  // the dropped writer removes its file
    }
  }
  return writer->commit();
}

bool render_message(std::string& out, const Message& m) {
  append_message_row(out, m);
  return true;
}

template <class F>
std::chrono::nanoseconds timed(Status& result, F f) {
  const auto start = Clock::now();
  result = f();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

}  // namespace

std::string content_digest(std::string_view text) {
  std::string out;
  append_digest(out, text);
  return out.substr(1, 4);
}

void append_message_row(std::string& out, const Message& m) {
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
  append_digest(out, m.text);
  out += ",\"who\":";
  json::append_string(out, m.who);
  if (!m.model.empty()) {
    out += ",\"model\":";
    json::append_string(out, m.model);
  }
  out += ",\"model_source\":";
  json::append_string(out, m.model_source);
  out.push_back('}');
}

bool append_reply_row(std::string& out, const Message& m) {
  if (!reply_present(m)) return false;
  out += "{\"id\":";
  append_id(out, m);
  out += ",\"reply\":";
  json::append_string(out, m.reply);
  out += ",\"content_digest\":";
  append_digest(out, m.reply);
  out += ",\"reply_chars\":";
  json::append_u64(out, m.reply_chars);
  out += m.reply_chars > REPLY_TRUNCATED_ABOVE ? ",\"reply_truncated\":true}" : ",\"reply_truncated\":false}";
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
  return write_rows_file(messages, path, render_message);
}

Status write_replies_jsonl(std::span<const Message> messages, const std::filesystem::path& path) {
  return write_rows_file(messages, path, append_reply_row);
}

MessageFilesResult write_message_files_job(std::span<const Message> messages,
                                           const std::filesystem::path& messages_path,
                                           const std::filesystem::path& replies_path) {
  MessageFilesResult out;
  tbb::task_group pool;
  pool.run([&] { out.replies_time = timed(out.replies, [&] { return write_replies_jsonl(messages, replies_path); }); });
  out.messages_time = timed(out.messages, [&] { return write_messages_jsonl(messages, messages_path); });
  pool.wait();
  return out;
}

}  // namespace quorl
