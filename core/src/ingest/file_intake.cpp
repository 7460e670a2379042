/*
 * Builds an intake registration from a path alone.
 */
#include "ingest/file_intake.h"

#include "ingest/helpers.h"
#include "text.h"

namespace quorl::ingest {

IntakeTallyRef intake_register_file(std::string_view agent, const std::filesystem::path& path) {
  // Stamps the original path; its lossy text may name no file.
  return intake_register(agent, lossy_utf8(path.native()), file_stamp(path));
}

}  // namespace quorl::ingest
