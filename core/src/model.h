#pragma once
// The message model: what adapters build (`RawMessage`), the frozen, cheaply
// shared form everything downstream passes around (`Message`), tool-call and
// hand-off events (`Event`), and the six text classes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

// An immutable, reference-counted text: copying it bumps a counter.
class SharedStr {
 public:
  SharedStr() = default;
  explicit SharedStr(std::string s)
      : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  explicit SharedStr(std::string_view s) : SharedStr(std::string(s)) {}
  explicit SharedStr(const char* s) : SharedStr(std::string(s)) {}

  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  const char* data() const { return view().data(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const SharedStr& a, const SharedStr& b) { return a.view() == b.view(); }
  friend auto operator<=>(const SharedStr& a, const SharedStr& b) { return a.view() <=> b.view(); }
  friend bool operator==(const SharedStr& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> p_;
};

struct Message;

// What an adapter builds for one human turn with the assistant's reply.
struct RawMessage {
  std::string_view agent{};  // static: the adapter's registry name
  std::string project{};
  std::string session{};
  int64_t ts = 0;  // milliseconds since the Unix epoch
  uint32_t turn = 0;
  std::string text{};
  std::string model{};  // empty when unknown
  std::string reply{};
  uint64_t reply_chars = 0;  // 0 asks freeze to count the reply's characters
  bool side = false;
  std::string parent{};  // empty when none

  // who = "user"; model_source = "explicit" when model is non-empty, else
  // "unknown"; reply_chars counted in Unicode scalar values when 0.
  Message freeze() &&;
};

// Field order is the parse cache's stored order.
struct Message {
  std::string_view agent{};  // static
  SharedStr project{};
  SharedStr session{};
  int64_t ts = 0;
  uint32_t turn = 0;
  SharedStr text{};
  SharedStr who{};
  SharedStr model{};
  SharedStr model_source{};
  SharedStr reply{};
  uint64_t reply_chars = 0;
  bool side = false;
  SharedStr parent{};

  bool operator==(const Message& o) const = default;
};

// One tool call or subagent hand-off. Published, never cached.
struct Event {
  std::string_view agent{};  // static
  std::string session{};
  int64_t ts = 0;
  std::string_view kind{};  // static: "tool", "subagent_start", "subagent_result", ...
  std::string name{};
  std::string input{};
  std::string output{};
  uint64_t input_chars = 0;
  uint64_t output_chars = 0;
  uint64_t output_bytes = 0;
  std::optional<bool> ok{};
  std::string call_id{};
  std::string child_session{};

  bool operator==(const Event& o) const = default;
};

// A message's (agent, session) as views into texts that outlive the key: the
// key of per-session tables built over a message list.
struct SessionKey {
  std::string_view agent;
  std::string_view session;
  bool operator==(const SessionKey&) const = default;
};
inline size_t hash_mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
struct SessionKeyHash {
  size_t operator()(const SessionKey& k) const {
    return hash_mix(std::hash<std::string_view>{}(k.agent), std::hash<std::string_view>{}(k.session));
  }
};

// Stored as small integers in this order.
enum class MessageClass : uint8_t { user, subagent, synthetic, control, recap, harness };

std::string_view message_class_label(MessageClass c);

// The first rule that matches decides: who "recap" -> recap; trimmed model
// "<synthetic>" -> synthetic; an interruption notice or a bare "continue"
// (ASCII case ignored) -> control; a project path segment of an evaluation
// harness, a text starting with one of `prefixes` or with a built-in harness
// prompt opening -> harness; a side chain or a "[subagent ...]" text ->
// subagent; else user. Trimming is Unicode White_Space. Allocates nothing.
MessageClass classify_message_text(const Message& m, std::span<const std::string> prefixes);

// Process-wide harness prefixes for the row stream. The first call copies the
// list; later calls change nothing. Reads as empty until set. Safe from any
// thread; a span returned stays valid for the life of the process.
void set_emit_harness_prefixes(std::span<const std::string> prefixes);
std::span<const std::string> emit_harness_prefixes();

// Number of Unicode scalar values in UTF-8 text (an ill-formed sequence
// counts as one).
uint64_t count_chars(std::string_view utf8);

}  // namespace quorl
