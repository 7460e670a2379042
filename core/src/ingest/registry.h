#pragma once
// The fixed registry of the ten adapters. Its order is the order of every
// multi-agent operation: collection, discovery, stores output and the list of
// names in error messages. The adapters are immutable constants shared by
// every thread.

#include <array>
#include <string_view>
#include <vector>

#include "error.h"
#include "ingest/adapter.h"

namespace quorl {

// claude, codex, opencode, antigravity, kimi, cline, gemini, crush, cursor, pi.
extern const std::array<const Adapter*, 10> ADAPTERS;

// The adapters an --agent value selects: all ten in registry order for "all",
// the one adapter of that exact name otherwise. The value is compared byte
// for byte (no trimming, case folding or prefixes); anything else, the empty
// value included, fails with "unknown agent `{value}` (have: claude, codex,
// ..., pi, all)".
Result<std::vector<const Adapter*>> select_adapters(std::string_view agent);

// The names of `select_adapters`, in its order; empty when it fails.
std::vector<std::string_view> selected_adapter_names(std::string_view agent);

// The registered adapter of that exact name, or null.
const Adapter* find_adapter(std::string_view name);

}  // namespace quorl
