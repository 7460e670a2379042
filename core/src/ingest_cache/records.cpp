#include "ingest_cache/records.h"

#include <array>

namespace quorl::ingest_cache {

namespace {

// The adapter registry's names and change detection, in run order.
struct Known {
  std::string_view name;
  Fingerprint fingerprint;
};
constexpr std::array<Known, 10> REGISTRY = {{
    {"claude", Fingerprint::Stat},
    {"codex", Fingerprint::Stat},
    {"opencode", Fingerprint::Stat},
    {"antigravity", Fingerprint::Always},
    {"kimi", Fingerprint::Always},
    {"cline", Fingerprint::Always},
    {"gemini", Fingerprint::Stat},
    {"crush", Fingerprint::Token},
    {"cursor", Fingerprint::Token},
    {"pi", Fingerprint::Stat},
}};

constexpr bool follows_agent_names() {
  for (size_t i = 0; i < REGISTRY.size(); ++i)
    if (REGISTRY[i].name != AGENT_NAMES[i]) return false;
  return true;
}
static_assert(REGISTRY.size() == AGENT_NAMES.size() && follows_agent_names());

}  // namespace

std::string_view intern_agent(std::string_view name) {
  if (auto known = AgentName::find(name)) return *known;
  return "unknown";
}

std::optional<Fingerprint> agent_fingerprint(std::string_view name) {
  for (const Known& k : REGISTRY)
    if (k.name == name) return k.fingerprint;
  return std::nullopt;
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
