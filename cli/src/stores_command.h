#pragma once
// The `stores` command: per-adapter store summaries, content paths, live
// token fingerprints or the audit document.

#include <string_view>

#include "error.h"

namespace quorl::cli {

// `agent` is an adapter name or "all" (what `--agent` selects for `--audit`).
Status run_stores(bool paths, bool tokens, bool audit, std::string_view agent);

}  // namespace quorl::cli
