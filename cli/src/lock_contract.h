#pragma once
// `index-lock-contract`: lets the front end use the engine's own index lock
// protocol instead of keeping a copy of its rules.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error.h"

namespace quorl::cli {

// `describe`: writes the protocol's constants to standard output as one
// compact JSON line with the keys sorted at every level.
Status describe_lock_contract();
// `render`: writes one owner record rendered from the given fields. The pid is
// passed on as signed, so values above 2147483647 fail the pid rule.
Status render_lock_contract(uint32_t pid, std::string_view start, std::string_view token, std::string_view label,
                            uint64_t time_ms);
// `hold`: takes the lock at `path`, writes {"pid":...,"ready":true} and holds
// the lock until standard input ends, then releases it.
Status hold_lock_contract(const std::filesystem::path& path, std::string_view label, uint64_t timeout_ms);

}  // namespace quorl::cli
