#pragma once
// The `index-lock-contract` commands, through which the front end shares the
// index lock protocol: `describe` prints the contract, `render` one lock
// record, `hold` takes the lock until standard input ends.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error.h"

namespace quorl::cli {

Status describe_lock_contract();
Status render_lock_contract(uint32_t pid, std::string_view start, std::string_view token,
                            std::string_view label, uint64_t time_ms);
Status hold_lock_contract(const std::filesystem::path& path, std::string_view label, uint64_t timeout_ms);

}  // namespace quorl::cli
