#pragma once
// The `boundary-rank` command: one request from standard input, or with
// `serve` one request per line until standard input ends.

#include <cstdio>
#include <expected>
#include <functional>

#include "boundary_rank/batch.h"
#include "console.h"
#include "error.h"

namespace quorl::cli {

Status run_boundary_rank(bool serve);

using BatchScorer =
    std::function<std::expected<boundary_rank::BatchResponse, boundary_rank::BoundaryError>(boundary_rank::BatchRequest)>;

// The serve loop over `in` and `out`: every line is read as a request, scored
// with `score` inside a fault barrier and answered with one reply line,
// flushed at once. Ends with success at the end of input; fails on a read or
// write error and on a line that is not UTF-8.
Status serve_boundary_rank(InputReader& in, std::FILE* out, const BatchScorer& score);

}  // namespace quorl::cli
