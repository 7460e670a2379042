#include "semantic_q8_serve_command.h"

namespace quorl::cli {

Status serve_semantic_q8(const std::optional<std::filesystem::path>&,
                         const std::optional<std::filesystem::path>&,
                         const std::optional<std::filesystem::path>&) {
  return fail("semantic-q8-serve is not implemented yet");
}

}  // namespace quorl::cli
