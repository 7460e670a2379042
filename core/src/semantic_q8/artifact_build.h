#pragma once
// The artifact half of `semantic-q8-build`: the f32 description, the
// streaming derivation of a q8 artifact from the f32 matrix, and the search
// for an identical artifact an earlier build left in the output directory.
//
// Description (`F32Meta`), one JSON object, or an array of its values in
// this order; unknown keys are ignored, a repeated key is refused:
//   dim     u32, 1 .. 16384
//   commit  F32Commit: version u32 (1), generation (32 hex digits),
//           rows u64, matrix F32Matrix: size u64 (= rows x dim x 4)
// The f32 matrix: rows x dim little-endian f32, row-major, nothing else.
//
// Names in the output directory ({generation} as the description spells
// it, {pid} and {ns} taken once per derivation):
//   ".embeddings.{pid}.{ns}.tmp"              while it is written
//   "embeddings.{generation}.{pid}.{ns}.q8"   a new artifact
//   "embeddings.{generation}.q8" or "embeddings.{generation}.*.q8"
//                                             reuse candidates

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "semantic_q8/artifact.h"
#include "semantic_q8/file_writer.h"

namespace quorl::semantic_q8 {

struct F32Meta {
  uint32_t dim = 0;
  uint32_t version = 0;
  std::string generation;
  uint64_t rows = 0;
  uint64_t matrix_size = 0;
};

// Parses the description; any JSON error is "invalid f32 metadata: {the
// reader's message at its line and column}".
Result<F32Meta> parse_f32_meta(std::string_view bytes);

// Streams the matrix (links followed) through 1 MiB buffers into a new,
// synced artifact at `temp_path` and gives its finished writer, which the
// caller publishes under the final name or drops (removing the file).
// Errors: the matrix's open and read errors, "embedding contains a
// non-finite value", "failed to fill whole buffer" (the matrix became
// shorter), "f32 matrix has trailing bytes" (it became longer), write and
// sync errors; the temporary file is removed on failure.
Result<Q8FileWriter> write_q8_artifact(const std::filesystem::path& embeddings,
                                          const std::filesystem::path& temp_path, uint32_t dim, uint64_t rows,
                                          const Q8Identity& identity);

struct ReusableQ8Artifact {
  std::filesystem::path path;
  Q8Artifact artifact;
  uint64_t checksum = 0;
};

// The first candidate, in name order, with the generation's identity, these
// rows and dim, and a payload that hashes to its header checksum.
std::optional<ReusableQ8Artifact> find_reusable_q8_artifact(const std::filesystem::path& output_dir,
                                                            std::string_view generation, uint64_t rows,
                                                            const Q8Identity& identity, uint32_t dim);

}  // namespace quorl::semantic_q8
