#pragma once
// The `boundary-rank` command: one request from standard input, or with
// `serve` one request per line until standard input ends.

#include "error.h"

namespace quorl::cli {

Status run_boundary_rank(bool serve);

}  // namespace quorl::cli
