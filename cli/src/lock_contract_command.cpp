/*
 * Answers each `index-lock-contract` command with a failure that names its subcommand. The
 * arguments are ignored, no lock is taken and nothing goes to standard output.
 */
#include "lock_contract_command.h"

namespace quorl::cli {

Status describe_lock_contract() { return fail("index-lock-contract describe is not implemented yet"); }

Status render_lock_contract(uint32_t, std::string_view, std::string_view, std::string_view, uint64_t) {
  return fail("index-lock-contract render is not implemented yet");
}

Status hold_lock_contract(const std::filesystem::path&, std::string_view, uint64_t) {
  return fail("index-lock-contract hold is not implemented yet");
}

}  // namespace quorl::cli
