#include "ingest/helpers.h"

#include <cstdlib>

namespace quorl::ingest {

std::filesystem::path adapter_home_dir() {
  for (const char* name : {"QUORL_HOME", "USERPROFILE", "HOME"})
    if (const char* v = std::getenv(name)) return std::filesystem::path(v);
  return std::filesystem::path(".");
}

}  // namespace quorl::ingest
