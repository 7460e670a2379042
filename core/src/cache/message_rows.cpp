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
  const auto d = static_cast<uint16_t>(hash);
  const char digits[6] = {'"', HEX[d >> 12], HEX[(d >> 8) & 15], HEX[(d >> 4) & 15], HEX[d & 15], '"'};
  out.append(digits, 6);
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
  out += m.reply_chars > REPLY_TRUNCATED_ABOVE ? ",\"reply_truncated\":true}" : ",\"reply_truncated\":false}";
}

enum class RowKind : uint8_t { message, reply };

// Renders one chunk's rows into reused slots (their buffers keep their
// capacity, so a run allocates only while rows grow), each row with its line
// feed; an absent reply row is an empty slot.
void render_chunk(RowKind kind, std::span<const Message> chunk, std::vector<std::string>& slots) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunk.size()), [&](const tbb::blocked_range<size_t>& r) {
    std::string_view texts[ROW_CHUNK];
    uint64_t hashes[ROW_CHUNK];
    bool present[ROW_CHUNK];
    const size_t n = r.size();
    for (size_t i = 0; i < n; ++i) {
      const Message& m = chunk[r.begin() + i];
      present[i] = kind == RowKind::message || reply_present(m);
      texts[i] = !present[i] ? std::string_view() : kind == RowKind::message ? m.text.view() : m.reply.view();
    }
    fnv1a64_each(std::span(texts, n), std::span(hashes, n));
    for (size_t i = 0; i < n; ++i) {
      const Message& m = chunk[r.begin() + i];
      std::string& out = slots[r.begin() + i];
      out.clear();
      if (!present[i]) continue;
      if (kind == RowKind::message) {
        message_row(out, m, hashes[i]);
      } else {
        reply_row(out, m, hashes[i]);
      }
      out.push_back('\n');
    }
  });
}

// Rendering the next chunk overlaps writing the current one, so two chunks'
// rows are held at most; the file is still written strictly in order.
Status write_rows_file(RowKind kind, std::span<const Message> messages, const std::filesystem::path& path) {
  auto writer = AtomicFileWriter::create(path, ROWS_WRITE_BUFFER);
  if (!writer) return fail(std::move(writer).error());
  auto chunk_at = [&](size_t at) { return messages.subspan(at, std::min(ROW_CHUNK, messages.size() - at)); };
  std::vector<std::string> slots[2] = {std::vector<std::string>(std::min(ROW_CHUNK, messages.size())),
                                       std::vector<std::string>(std::min(ROW_CHUNK, messages.size()))};
  if (!messages.empty()) render_chunk(kind, chunk_at(0), slots[0]);
  for (size_t at = 0, k = 0; at < messages.size(); at += ROW_CHUNK, ++k) {
    const size_t next = at + ROW_CHUNK;
    tbb::task_group ahead;
    if (next < messages.size()) ahead.run([&] { render_chunk(kind, chunk_at(next), slots[(k + 1) % 2]); });
    Status st = writer->write_pieces(std::span(slots[k % 2]).first(chunk_at(at).size()));
    ahead.wait();
    if (!st) return st;  // the dropped writer removes its file
  }
  return writer->commit();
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
  append_digest(out, fnv1a64(text));
  return out.substr(1, 4);
}

void append_message_row(std::string& out, const Message& m) { message_row(out, m, fnv1a64(m.text)); }

bool append_reply_row(std::string& out, const Message& m) {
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
