#include "ingest_cache/records.h"

#include <array>

namespace quorl::ingest_cache {

std::string_view intern_agent(std::string_view name) {
  // The adapter registry's names, in run order.
  static constexpr std::array<std::string_view, 10> NAMES = {
      "claude", "codex", "opencode", "antigravity", "kimi", "cline", "gemini", "crush", "cursor", "pi"};
  for (std::string_view n : NAMES)
    if (n == name) return n;
  return "unknown";
}

CMsg CMsg::from(const Message& m) {
  return CMsg{
      .agent = std::string(m.agent),
      .project = m.project,
      .session = m.session,
      .ts = m.ts,
      .turn = m.turn,
      .text = m.text,
      .who = m.who,
      .model = m.model,
      .model_source = m.model_source,
      .reply = m.reply,
      .reply_chars = m.reply_chars,
      .side = m.side,
      .parent = m.parent,
  };
}

Message CMsg::to_msg() const {
  return Message{
      .agent = intern_agent(agent),
      .project = project,
      .session = session,
      .ts = ts,
      .turn = turn,
      .text = text,
      .who = who,
      .model = model,
      .model_source = model_source,
      .reply = reply,
      .reply_chars = reply_chars,
      .side = side,
      .parent = parent,
  };
}

}  // namespace quorl::ingest_cache
