#pragma once
// The `semantic-q8-build` command: quantises one committed f32 embedding
// generation into a q8 artifact and its group map in the output directory
// (or reuses identical ones found there) and prints a one-line JSON summary,
// keys in byte order:
//   artifact, artifact_size, checksum, dim, f32_generation, group_artifact,
//   group_artifact_size, group_checksum, group_count, group_version, rows,
//   score_kind ("cosine-q8-v1"), version (1)
// It refuses an output directory inside QUORL_DATA_READONLY, and one inside
// the data directory unless this build owns the derived store.

#include <filesystem>
#include <optional>
#include <string>

#include "error.h"

namespace quorl::cli {

Status run_semantic_q8_build(const std::filesystem::path& embeddings, const std::filesystem::path& meta,
                             const std::filesystem::path& groups, const std::filesystem::path& output_dir,
                             bool numeric_groups);

// Whether this build may write q8 files into the data directory: owned, or
// refused with the ownership's own reason, or (no reason) not established.
struct Q8OwnershipVerdict {
  bool owned = false;
  std::optional<std::string> reason;
};
Q8OwnershipVerdict semantic_q8_ownership_verdict(const std::filesystem::path& data_dir);

}  // namespace quorl::cli
