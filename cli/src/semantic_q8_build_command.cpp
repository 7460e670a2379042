#include "semantic_q8_build_command.h"

namespace quorl::cli {

Status run_semantic_q8_build(const std::filesystem::path&, const std::filesystem::path&,
                             const std::filesystem::path&, const std::filesystem::path&, bool) {
  return fail("semantic-q8-build is not implemented yet");
}

}  // namespace quorl::cli
