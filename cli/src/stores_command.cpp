#include "stores_command.h"

namespace quorl::cli {

Status run_stores(bool, bool, bool, std::string_view) { return fail("stores is not implemented yet"); }

}  // namespace quorl::cli
