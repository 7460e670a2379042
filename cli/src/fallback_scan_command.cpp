#include "fallback_scan_command.h"

namespace quorl::cli {

Status run_fallback_event_scan() { return fail("__fallback-event-scan is not implemented yet"); }

}  // namespace quorl::cli
