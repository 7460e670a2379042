/*
 * Holds one constant instance of each adapter and looks them up by name. select_adapters builds on
 * find_adapter, and selected_adapter_names on select_adapters, so the three agree on which names
 * exist.
 */
#include "ingest/registry.h"

#include "ingest/antigravity/adapter.h"
#include "ingest/claude/adapter.h"
#include "ingest/cline/adapter.h"
#include "ingest/codex/adapter.h"
#include "ingest/crush/adapter.h"
#include "ingest/cursor/adapter.h"
#include "ingest/gemini/adapter.h"
#include "ingest/kimi/adapter.h"
#include "ingest/opencode/adapter.h"
#include "ingest/pi/adapter.h"

namespace quorl {

namespace {

// Constant-initialised, so the registry is usable from any static context.
constinit const ClaudeAdapter CLAUDE;
constinit const CodexAdapter CODEX;
constinit const OpencodeAdapter OPENCODE;
constinit const AntigravityAdapter ANTIGRAVITY;
constinit const KimiAdapter KIMI;
constinit const ClineAdapter CLINE;
constinit const GeminiAdapter GEMINI;
constinit const CrushAdapter CRUSH;
constinit const CursorAdapter CURSOR;
constinit const PiAdapter PI;

}  // namespace

// Callers see this order in results and messages, so a new adapter's place matters. The size is
// written out here and in the header, and both must change together.
constinit const std::array<const Adapter*, 10> ADAPTERS = {&CLAUDE, &CODEX,  &OPENCODE, &ANTIGRAVITY, &KIMI,
                                                           &CLINE,  &GEMINI, &CRUSH,    &CURSOR,      &PI};

Result<std::vector<const Adapter*>> select_adapters(std::string_view agent) {
  // Tested before the lookup, so "all" is reserved and cannot serve as an adapter's name.
  if (agent == "all") return std::vector<const Adapter*>(ADAPTERS.begin(), ADAPTERS.end());
  if (const Adapter* adapter = find_adapter(agent)) return std::vector<const Adapter*>{adapter};
  std::string have;
  for (const Adapter* adapter : ADAPTERS) {
    have += adapter->name();
    // The separator left after the last name leads into the closing "all", giving "..., cursor,
    // pi, all)".
    have += ", ";
  }
  return fail("unknown agent `" + std::string(agent) + "` (have: " + have + "all)");
}

std::vector<std::string_view> selected_adapter_names(std::string_view agent) {
  std::vector<std::string_view> names;
  auto selected = select_adapters(agent);
  // The error is dropped here; callers that need its text use select_adapters.
  if (!selected) return names;
  for (const Adapter* adapter : *selected) names.push_back(adapter->name());
  return names;
}

const Adapter* find_adapter(std::string_view name) {
  for (const Adapter* adapter : ADAPTERS) {
    if (adapter->name() == name) return adapter;
  }
  return nullptr;
}

}  // namespace quorl
