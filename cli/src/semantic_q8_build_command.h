#pragma once
// The `semantic-q8-build` command: quantises one committed f32 embedding
// generation into a q8 artifact and its group map.

#include <filesystem>

#include "error.h"

namespace quorl::cli {

Status run_semantic_q8_build(const std::filesystem::path& embeddings, const std::filesystem::path& meta,
                             const std::filesystem::path& groups, const std::filesystem::path& output_dir,
                             bool numeric_groups);

}  // namespace quorl::cli
