#pragma once
// The `semantic-q8-serve` command: loads one q8 corpus (an artifact with an
// optional group map, or a segment set) and answers binary similarity
// requests until standard input ends.

#include <filesystem>
#include <optional>

#include "error.h"

namespace quorl::cli {

Status serve_semantic_q8(const std::optional<std::filesystem::path>& artifact,
                         const std::optional<std::filesystem::path>& groups,
                         const std::optional<std::filesystem::path>& set);

}  // namespace quorl::cli
