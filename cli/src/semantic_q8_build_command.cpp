/*
 * Derives a q8 artifact and a group map from one f32 matrix, then prints where they are. Write
 * permission and the matrix's agreement with its commit are settled before the output directory is
 * created. The metadata bytes stand for the generation: they are read at the start and compared
 * again before an artifact is reused or a new one published. The group map is built last, for the
 * same generation and row count, and the summary follows only when every step has succeeded.
 */
#include "semantic_q8_build_command.h"

#include <sys/stat.h>

#include "console.h"
#include "fs/data_dir.h"
#include "fs/state_files.h"
#include "json/writer.h"
#include "ownership/verdict.h"
#include "printable.h"
#include "semantic_q8/arena.h"
#include "semantic_q8/artifact_build.h"
#include "semantic_q8/group_map_build.h"
#include "text.h"

namespace quorl::cli {
namespace {

namespace q8 = quorl::semantic_q8;
constexpr std::string_view OPERATION = "semantic-q8-build";

// Follows symbolic links, so a linked matrix is measured by its target.
Result<uint64_t> matrix_file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
  return static_cast<uint64_t>(st.st_size);
}

// The writes into the data directory that the derived-store ownership allows.
Status refuse_without_ownership(const std::filesystem::path& output_dir, const std::filesystem::path& data_dir) {
  auto verdict = semantic_q8_ownership_verdict(data_dir);
  if (verdict.owned) return {};
  std::string message = std::string(OPERATION) + " refuses to write " + display_path(output_dir) +
                        " inside QUORL_DATA_DIR " + display_path(data_dir) + ": ";
  // An unanchored store carries no reason, hence the general wording.
  message += verdict.reason ? *verdict.reason : "derived-store ownership is not established for this build";
  return fail(std::move(message));
}

// Fails instead of replacing bad bytes, so a path in the summary is exactly the path on disk.
Result<std::string> utf8_path(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return fail(invalid_utf8_path_error());
  return path.native();
}

}  // namespace

// Folds the ownership kinds into one yes or no: only Owned permits writing, and the three refusing
// kinds pass on the reason they came with.
Q8OwnershipVerdict semantic_q8_ownership_verdict(const std::filesystem::path& data_dir) {
  using Kind = ownership::DerivedOwnership::Kind;
  const ownership::DerivedOwnership verdict = ownership::verify_derived_ownership(data_dir);
  switch (verdict.kind) {
    case Kind::Owned: return {true, std::nullopt};
    // No anchor names this build yet: not established, and no reason of its own.
    case Kind::Unanchored: return {};
    case Kind::Foreign:
    case Kind::Clobbered:
    case Kind::Unverifiable: return {false, verdict.reason};
  }
  // A kind outside the cases above counts as not owned.
  return {};
}

Status run_semantic_q8_build(const std::filesystem::path& embeddings, const std::filesystem::path& meta,
                             const std::filesystem::path& groups, const std::filesystem::path& output_dir,
                             bool numeric_groups) {
  if (auto st = fs::refuse_readonly_write(output_dir, OPERATION); !st) return st;
  auto data_dir = fs::resolve_data_dir();
  if (!data_dir) return fail(std::move(data_dir).error());
  auto cwd = fs::current_dir();
  if (!cwd) return fail(std::move(cwd).error().context("cannot resolve semantic-q8-build output path"));
  // An output directory elsewhere needs no ownership, since the derived store is not touched.
  if (fs::path_is_inside(*data_dir, output_dir, *cwd)) {
    if (auto st = refuse_without_ownership(output_dir, *data_dir); !st) return st;
  }

  // The generation counts as unchanged for as long as the description holds these bytes.
  auto description = q8::read_whole_path(meta);
  if (!description) return fail(std::move(description).error());
  auto commit = q8::parse_f32_meta(*description);
  if (!commit) return fail(std::move(commit).error());
  // A zero dim has to go here: it would make the expected length 0 for whatever row count the
  // commit claims.
  if (commit->version != 1 || commit->dim == 0 || commit->dim > q8::Q8_MAX_DIM)
    return fail("unsupported f32 embedding commit");
  auto identity = q8::parse_generation_hex(commit->generation);
  if (!identity) return fail(std::move(identity).error());
  uint64_t expected = 0;
  // Four bytes per component: dim 384 with 1000 rows gives 384 * 4 * 1000 = 1536000 bytes. dim is
  // already capped, so the multiplication by rows is the one checked.
  if (__builtin_mul_overflow(uint64_t{commit->dim} * 4, commit->rows, &expected))
    return fail("f32 matrix length overflow");
  auto matrix_size = matrix_file_size(embeddings);
  if (!matrix_size) return fail(std::move(matrix_size).error());
  // Both the file on disk and the size recorded in the commit must agree, so a truncated or
  // overlong matrix stops here.
  if (expected != *matrix_size || expected != commit->matrix_size) return fail("f32 matrix does not match its commit");
  if (auto st = fs::create_dir_all(output_dir); !st) return st;

  const std::string& generation = commit->generation;
  std::optional<std::filesystem::path> artifact_path;
  uint64_t artifact_size = 0, checksum = 0;
  // Metadata that changed during the search is no error yet: artifact_path stays empty, and the
  // derivation below compares against the same first bytes.
  if (auto reused = q8::find_reusable_q8_artifact(output_dir, generation, commit->rows, *identity, commit->dim)) {
    auto again = q8::read_whole_path(meta);
    if (!again) return fail(std::move(again).error());
    if (*again == *description) {
      artifact_path = std::move(reused->path);
      artifact_size = reused->artifact.length;
      checksum = reused->checksum;
    }
  }
  if (!artifact_path) {
    // The stamp goes into both names, keeping builds that share the directory apart. Pid 12 and
    // nanos 345 give `.embeddings.12.345.tmp`, later `embeddings.{generation}.12.345.q8`.
    const q8::NameStamp stamp = q8::take_name_stamp();
    const std::string stamp_text = std::to_string(stamp.pid) + "." + decimal_u128(stamp.nanos);
    auto derived = q8::write_q8_artifact(embeddings, output_dir / (".embeddings." + stamp_text + ".tmp"),
                                         commit->dim, commit->rows, *identity);
    if (!derived) return fail(std::move(derived).error());
    // This must come before publish: if the metadata moved, the vectors may not belong to the
    // generation in the final name, and failing here leaves no file under that name.
    auto again = q8::read_whole_path(meta);
    if (!again) return fail(std::move(again).error());
    if (*again != *description) return fail("f32 generation moved while deriving q8 vectors");
    std::filesystem::path final_path = output_dir / ("embeddings." + generation + "." + stamp_text + ".q8");
    if (auto st = derived->publish(final_path); !st) return st;
    // The derivation read the payload back from the file and verified its
    // checksum before the rename; the renamed file must carry that header.
    auto artifact = q8::open_q8_artifact(final_path);
    if (!artifact) return fail(std::move(artifact).error());
    if (artifact->checksum != derived->checksum()) return fail("q8 artifact checksum mismatch");
    artifact_path = std::move(final_path);
    artifact_size = artifact->length;
    checksum = artifact->checksum;
  }

  // A failure from here on leaves the q8 artifact in place, where a later run can look for it to
  // reuse.
  auto group_map = q8::build_q8_group_map(groups, output_dir, generation, commit->rows, numeric_groups);
  if (!group_map) return fail(std::move(group_map).error());

  auto artifact_text = utf8_path(*artifact_path);
  if (!artifact_text) return fail(std::move(artifact_text).error());
  auto group_text = utf8_path(group_map->path);
  if (!group_text) return fail(std::move(group_text).error());
  json::Value summary = json::Value::object();
  summary["artifact"] = *artifact_text;
  summary["artifact_size"] = artifact_size;
  summary["checksum"] = q8::checksum_hex(checksum);
  summary["dim"] = commit->dim;
  summary["f32_generation"] = generation;
  summary["group_artifact"] = *group_text;
  summary["group_artifact_size"] = group_map->length;
  summary["group_checksum"] = group_map->checksum;
  summary["group_count"] = group_map->group_count;
  summary["group_version"] = group_map->version;
  summary["rows"] = commit->rows;
  summary["score_kind"] = "cosine-q8-v1";
  summary["version"] = 1;
  return write_stdout(summary.dump() + "\n");
}

}  // namespace quorl::cli
