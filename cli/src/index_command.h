#pragma once
// The `index` command: the preflight (read-only refusals, writer identity,
// ownership, the unchanged fast path) and then the index run.

#include <string_view>

#include "error.h"

namespace quorl::cli {

// "{reason}; serving the published snapshot read-only" on standard error, the
// reason made printable: how `index` ends without writing, successfully.
void print_readonly_notice(std::string_view reason);

// `agent` is an adapter name or "all".
Status run_index_command(std::string_view agent, bool full, bool emit_rows);

}  // namespace quorl::cli
