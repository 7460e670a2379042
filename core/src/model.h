#pragma once
// The message model: what adapters build (`RawMessage`), the frozen, cheaply
// shared form everything downstream passes around (`Message`), tool-call and
// hand-off events (`Event`), and the six text classes.

#include <array>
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

// An immutable text that is cheap to copy. It either owns its bytes through
// a reference-counted block, or borrows bytes that live until the process
// ends (string literals, and buffers handed to `pin_for_process`): a borrowed
// text costs no allocation to make and no atomic operation to copy or drop,
// which is what lets a whole decoded parse cache turn into messages cheaply.
class SharedStr {
 public:
  SharedStr() = default;
  explicit SharedStr(std::string_view s);
  explicit SharedStr(const std::string& s) : SharedStr(std::string_view(s)) {}
  explicit SharedStr(const char* s) : SharedStr(std::string_view(s)) {}
  // A text over bytes that outlive every copy: a literal or pinned bytes.
  static SharedStr borrow(std::string_view immortal) {
    SharedStr out;
    out.data_ = immortal.data();
    out.size_ = immortal.size();
    return out;
  }

  SharedStr(const SharedStr& o) noexcept : data_(o.data_), size_(o.size_) { retain(); }
  SharedStr(SharedStr&& o) noexcept : data_(o.data_), size_(o.size_) { o.forget(); }
  SharedStr& operator=(const SharedStr& o) noexcept {
    if (this != &o) {
      o.retain();
      release();
      data_ = o.data_, size_ = o.size_;
    }
    return *this;
  }
  SharedStr& operator=(SharedStr&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_, size_ = o.size_;
      o.forget();
    }
    return *this;
  }
  ~SharedStr() { release(); }

  std::string_view view() const { return std::string_view(data_, size()); }
  operator std::string_view() const { return view(); }
  const char* data() const { return data_; }
  size_t size() const { return static_cast<size_t>(size_ & ~OWNED); }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const SharedStr& a, const SharedStr& b) { return a.view() == b.view(); }
  friend auto operator<=>(const SharedStr& a, const SharedStr& b) { return a.view() <=> b.view(); }
  friend bool operator==(const SharedStr& a, std::string_view b) { return a.view() == b; }

 private:
  // The top bit of `size_` marks an owned text, whose bytes follow a
  // reference count in one heap block.
  static constexpr uint64_t OWNED = uint64_t{1} << 63;
  void retain() const noexcept;
  void release() noexcept;
  void forget() noexcept { data_ = "", size_ = 0; }

  const char* data_ = "";
  uint64_t size_ = 0;
};

// Keeps `bytes` until the process ends and returns a view of them, for texts
// borrowed by `SharedStr::borrow`. Only for data that a run needs to the end
// anyway (the loaded parse cache): nothing pinned is ever freed.
std::string_view pin_for_process(std::string bytes);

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

// The adapter registry's names, in run order.
inline constexpr std::array<std::string_view, 10> AGENT_NAMES = {
    "claude", "codex", "opencode", "antigravity", "kimi", "cline", "gemini", "crush", "cursor", "pi"};

// An agent's name that outlives whatever holds it: a view into `AGENT_NAMES`.
// A constant converts implicitly and is checked when compiled; a name known
// only at run time goes through `find`. So nothing holding one can be left
// with a view of a temporary string.
class AgentName {
 public:
  constexpr AgentName() = default;  // the empty name
  template <size_t N>
  consteval AgentName(const char (&name)[N]) : name_(interned(std::string_view(name, N - 1))) {}
  consteval AgentName(std::string_view name) : name_(interned(name)) {}

  // The registry's name equal to `name`; nothing for any other text.
  static constexpr std::optional<AgentName> find(std::string_view name) {
    for (std::string_view known : AGENT_NAMES)
      if (known == name) return AgentName(Known{}, known);
    return std::nullopt;
  }

  constexpr std::string_view view() const { return name_; }
  constexpr operator std::string_view() const { return name_; }
  constexpr size_t size() const { return name_.size(); }
  constexpr bool empty() const { return name_.empty(); }

  // One overload per kind of operand, so that no comparison is ambiguous.
  friend constexpr bool operator==(AgentName a, AgentName b) { return a.name_ == b.name_; }
  friend constexpr bool operator==(AgentName a, std::string_view b) { return a.name_ == b; }
  friend constexpr bool operator==(AgentName a, const char* b) { return a.name_ == std::string_view(b); }
  friend constexpr auto operator<=>(AgentName a, AgentName b) { return a.name_ <=> b.name_; }
  friend constexpr auto operator<=>(AgentName a, std::string_view b) { return a.name_ <=> b; }

 private:
  struct Known {};
  constexpr AgentName(Known, std::string_view known) : name_(known) {}
  static consteval std::string_view interned(std::string_view name) {
    for (std::string_view known : AGENT_NAMES)
      if (known == name) return known;
    throw "not an agent name";
  }

  std::string_view name_;
};

// One tool call or subagent hand-off. Published, never cached.
struct Event {
  AgentName agent{};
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
