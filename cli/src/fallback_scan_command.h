#pragma once
// The `__fallback-event-scan` command: one scan request on standard input,
// one reply on standard output.

#include "error.h"

namespace quorl::cli {

Status run_fallback_event_scan();

}  // namespace quorl::cli
