#pragma once
// Command dispatch: hands each parsed command to its handler and returns the
// handler's result unchanged. Nothing is checked before dispatch.

#include "command_line.h"
#include "error.h"

namespace quorl::cli {

Status run_command(const CliCommand& command);

}  // namespace quorl::cli
