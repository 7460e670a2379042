// What a registry run published, as the tests compare it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ingest/registry_ingest.h"

namespace quorl::testing {

// "{session} {project}" of each message, sorted.
inline std::vector<std::string> sessions_and_projects(const RegistryOutput& out) {
  std::vector<std::string> got;
  for (const Message& m : out.messages) got.push_back(m.session.str() + " " + m.project.str());
  std::sort(got.begin(), got.end());
  return got;
}

}  // namespace quorl::testing
