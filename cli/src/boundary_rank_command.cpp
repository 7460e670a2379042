#include "boundary_rank_command.h"

namespace quorl::cli {

Status run_boundary_rank(bool) { return fail("boundary-rank is not implemented yet"); }

}  // namespace quorl::cli
