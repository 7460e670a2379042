#include "emit.h"

#include <atomic>
#include <cstdlib>

#include "console.h"
#include "json/writer.h"
#include "text.h"

namespace quorl::emit {

namespace {

// Plain flags: a write that races with the closing of the stream fails the
// same way, so no ordering beyond atomicity is needed.
std::atomic<bool> EMIT_ROWS_ON{false};
std::atomic<bool> EMIT_STREAM_OPEN{false};

// Bytes reserved per row beyond its texts: keys, punctuation, agent, id
// digits, ts, turn and who.
constexpr size_t ROW_OVERHEAD = 192;

void append_row_line(std::string& out, const Message& m, std::span<const std::string> prefixes,
                     std::string& id) {
  id.clear();
  id += m.agent;
  id += ':';
  id += m.session.view();
  id += ':';
  json::append_u64(id, m.turn);

  out += R"({"row":{"agent":)";
  json::append_string(out, m.agent);
  out += R"(,"id":)";
  json::append_string(out, id);
  out += R"(,"model":)";
  json::append_string(out, m.model);
  out += R"(,"project":)";
  json::append_string(out, m.project);
  out += R"(,"reply":)";
  json::append_string(out, m.reply);
  out += R"(,"session":)";
  json::append_string(out, m.session);
  out += m.side ? R"(,"side":true,"text":)" : R"(,"side":false,"text":)";
  json::append_string(out, m.text);
  out += R"(,"ts":)";
  json::append_i64(out, m.ts);
  out += R"(,"turn":)";
  json::append_u64(out, m.turn);
  out += R"(,"who":)";
  json::append_string(out, message_class_label(classify_message_text(m, prefixes)));
  out += "}}\n";
}

bool perf_phases_on() {
  const char* v = std::getenv("QUORL_PERF_PHASES");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

void turn_on() {
  EMIT_ROWS_ON.store(true, std::memory_order_relaxed);
  EMIT_STREAM_OPEN.store(true, std::memory_order_relaxed);
}

bool on() { return EMIT_ROWS_ON.load(std::memory_order_relaxed); }
bool stream_open() { return EMIT_STREAM_OPEN.load(std::memory_order_relaxed); }

std::string format_row_lines(std::span<const Message> messages) {
  size_t want = 0;
  for (const Message& m : messages)
    want += m.text.size() + m.reply.size() + m.project.size() + m.session.size() + m.model.size() + ROW_OVERHEAD;
  std::string out;
  out.reserve(want);
  std::span<const std::string> prefixes = emit_harness_prefixes();
  std::string id;
  for (const Message& m : messages) append_row_line(out, m, prefixes, id);
  return out;
}

void emit_write(std::string_view bytes) {
  if (!stream_open()) return;
  std::lock_guard lock(stdout_lock());
  // Checked again under the lock: after a failure no later write is tried.
  if (!stream_open()) return;
  if (!write_stdout_locked(bytes)) EMIT_STREAM_OPEN.store(false, std::memory_order_relaxed);
}

void rows_only(std::span<const Message> messages) {
  if (!on() || messages.empty() || !stream_open()) return;
  emit_write(format_row_lines(messages));
}

void file_done(std::span<const Message> messages) {
  if (!on() || !stream_open()) return;
  std::string buf = format_row_lines(messages);
  buf += R"({"progress":{"agent":)";
  json::append_string(buf, messages.empty() ? std::string_view() : messages.front().agent);
  buf += "}}\n";
  emit_write(buf);
}

void total(uint64_t files) {
  if (!on() || files == 0 || !stream_open()) return;
  std::string line = R"({"total":{"files":)";
  json::append_u64(line, files);
  line += "}}\n";
  emit_write(line);
}

void human_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  if (!on()) {
    // A lost progress line must not stop the run that prints it.
    (void)write_stdout(line);
    return;
  }
  if (stream_open()) {
    emit_write(line);
    return;
  }
  // The reader has gone; keep only the phase timings, on standard error.
  if (perf_phases_on() && trim_start_white_space(text).starts_with("phases: source-check ")) {
    std::string perf = "* [quorl perf] ingest ";
    perf += trim_white_space(text);
    perf += '\n';
    write_stderr(perf);
  }
}

}  // namespace quorl::emit
