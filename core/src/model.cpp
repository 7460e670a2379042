/*
 * Provides the text storage and the classification behind messages. SharedStr keeps text either
 * borrowed or in a reference-counted heap block, and freeze turns a RawMessage into a Message made
 * of such texts. classify_message_text then picks a class from the message's fields and the
 * prefixes it is given. A separate prefix list is set once and shared across threads through an
 * atomic pointer.
 */
#include "model.h"

#include <atomic>
#include <cstring>
#include <new>
#include <deque>
#include <mutex>

#include "text.h"

namespace quorl {

namespace {

// The heap block of an owned text: the count, then the bytes.
struct TextBlock {
  std::atomic<uint64_t> refs;
};
// The bytes start right after the TextBlock, so stepping back by its size finds the count. Valid
// only when OWNED is set; borrowed text has no block in front.
TextBlock* block_of(const char* data) {
  return reinterpret_cast<TextBlock*>(const_cast<char*>(data) - sizeof(TextBlock));
}

}  // namespace

SharedStr::SharedStr(std::string_view s) {
  if (s.empty()) return;
  char* raw = static_cast<char*>(::operator new(sizeof(TextBlock) + s.size()));
  new (raw) TextBlock{1};
  std::memcpy(raw + sizeof(TextBlock), s.data(), s.size());
  data_ = raw + sizeof(TextBlock);
  // The length and the OWNED bit share one field; retain and release touch the count only when
  // that bit is set.
  size_ = s.size() | OWNED;
}

void SharedStr::retain() const noexcept {
  // Relaxed is enough here: the caller already holds a reference, so the block can't be freed
  // meanwhile.
  if (size_ & OWNED) block_of(data_)->refs.fetch_add(1, std::memory_order_relaxed);
}

void SharedStr::release() noexcept {
  if (!(size_ & OWNED)) return;
  TextBlock* block = block_of(data_);
  // fetch_sub gives the old count, so 1 means this was the last holder. acq_rel makes other
  // threads' earlier use of the bytes happen before the delete.
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~TextBlock();
    ::operator delete(static_cast<void*>(block));
  }
}

std::string_view pin_for_process(std::string bytes) {
  static std::mutex lock;
  static std::deque<std::string>* pinned = new std::deque<std::string>();  // never destroyed: views outlive exit
  std::scoped_lock guard(lock);
  // A deque doesn't move its elements when it grows at the end, so earlier views stay valid, even
  // of short strings stored inside the std::string itself; a vector would break them.
  return pinned->emplace_back(std::move(bytes));
}

namespace {

// Labels shared by every frozen message, so freezing allocates no label text.
const SharedStr& user_label() {
  static const SharedStr s = SharedStr::borrow("user");
  return s;
}
const SharedStr& model_source_label(bool known) {
  static const SharedStr explicit_ = SharedStr::borrow("explicit");
  static const SharedStr unknown = SharedStr::borrow("unknown");
  return known ? explicit_ : unknown;
}

constexpr std::string_view PROJECT_SEGMENT_PREFIXES[] = {"_probe", "control_", "run_control", "haiku-control",
                                                         "haiku-treatment"};

// Openings of prompts that evaluation harnesses send; compared byte for byte.
constexpr std::string_view BUILTIN_HARNESS_OPENINGS[] = {
    "Return only valid JSON that matches the schema below.",
    "You are a workflow planner for OpenCode.",
    "You are an independent verifier.",
    "\"Create a file named ok.txt",
    "\"You are working in the current directory.",
    "\"Stay in this directory. STEP 1:",
    "\"STEP 1: run ",
    "Follow the README in this directory to run the analysis",
};

bool is_harness_segment(std::string_view seg) {
  if (eq_ignore_ascii_case(seg, "vo-exp")) return true;
  for (std::string_view p : PROJECT_SEGMENT_PREFIXES)
    if (starts_with_ignore_ascii_case(seg, p)) return true;
  return false;
}

// Both separators count, whatever platform wrote the path; empty segments are
// kept (they never match).
bool is_harness_project(std::string_view project) {
  size_t start = 0;
  // i runs up to size() itself so that the last segment is tested too. a/_probe1 gives a, then
  // _probe1, which matches; my_probe doesn't, as prefixes count only at a segment's start.
  for (size_t i = 0; i <= project.size(); ++i) {
    if (i == project.size() || project[i] == '/' || project[i] == '\\') {
      if (is_harness_segment(project.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

bool is_control_text(std::string_view t) {
  return t == "Request interrupted by user" || t.starts_with("[Request interrupted by user") ||
         eq_ignore_ascii_case(t, "continue");
}

// Written once by the index run before any row streams; read by pool threads.
// Never freed: readers may hold its span for the rest of the process.
std::atomic<const std::vector<std::string>*> EMIT_HARNESS_PREFIXES{nullptr};

}  // namespace

Message RawMessage::freeze() && {
  Message m;
  m.agent = agent;
  m.project = SharedStr(std::move(project));
  m.session = SharedStr(std::move(session));
  m.ts = ts;
  m.turn = turn;
  m.text = SharedStr(std::move(text));
  m.who = user_label();
  // Must come before the next line moves model away; an empty model gives "unknown".
  m.model_source = model_source_label(!model.empty());
  m.model = SharedStr(std::move(model));
  // A nonzero reply_chars is kept as it is; zero means count now, before reply is moved.
  m.reply_chars = reply_chars != 0 ? reply_chars : count_chars(reply);
  m.reply = SharedStr(std::move(reply));
  m.side = side;
  m.parent = SharedStr(std::move(parent));
  return m;
}

std::string_view message_class_label(MessageClass c) {
  switch (c) {
    case MessageClass::user: return "user";
    case MessageClass::subagent: return "subagent";
    case MessageClass::synthetic: return "synthetic";
    case MessageClass::control: return "control";
    case MessageClass::recap: return "recap";
    case MessageClass::harness: return "harness";
  }
  return "user";
}

// The first match wins, so the order of the tests is the precedence: a side message saying only
// "Continue" is control, not subagent, and one with a harness opening is harness.
MessageClass classify_message_text(const Message& m, std::span<const std::string> prefixes) {
  if (m.who == "recap") return MessageClass::recap;
  if (trim_white_space(m.model) == "<synthetic>") return MessageClass::synthetic;
  if (is_control_text(trim_white_space(m.text))) return MessageClass::control;
  if (is_harness_project(m.project)) return MessageClass::harness;
  std::string_view s = trim_start_white_space(m.text);
  for (const std::string& p : prefixes)
    if (s.starts_with(p)) return MessageClass::harness;
  for (std::string_view p : BUILTIN_HARNESS_OPENINGS)
    if (s.starts_with(p)) return MessageClass::harness;
  if (m.side) return MessageClass::subagent;
  if (s.starts_with("[subagent task]") || s.starts_with("[subagent message]")) return MessageClass::subagent;
  return MessageClass::user;
}

void set_emit_harness_prefixes(std::span<const std::string> prefixes) {
  if (EMIT_HARNESS_PREFIXES.load(std::memory_order_acquire) != nullptr) return;
  auto* list = new std::vector<std::string>(prefixes.begin(), prefixes.end());
  const std::vector<std::string>* expected = nullptr;
  // The list is complete before the exchange publishes it, so a reader that sees the pointer sees
  // the strings. The load above only spares a needless copy; the exchange decides between racing
  // callers.
  if (!EMIT_HARNESS_PREFIXES.compare_exchange_strong(expected, list, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
    delete list;  // another thread set it first; the first list stays
}

std::span<const std::string> emit_harness_prefixes() {
  const auto* list = EMIT_HARNESS_PREFIXES.load(std::memory_order_acquire);
  // Until a list is set, callers get an empty span.
  return list ? std::span<const std::string>(*list) : std::span<const std::string>();
}

uint64_t count_chars(std::string_view utf8) { return char_count(utf8); }

}  // namespace quorl
