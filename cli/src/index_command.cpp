#include "index_command.h"

namespace quorl::cli {

Status run_index_command(std::string_view, bool, bool) { return fail("index is not implemented yet"); }

}  // namespace quorl::cli
