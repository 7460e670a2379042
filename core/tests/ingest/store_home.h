#pragma once
// A temporary home directory for adapter and discovery tests: QUORL_HOME
// points at it and every variable that moves a store location elsewhere is
// unset for the test's scope, then restored. Also a fingerprint of every
// entry under a directory, to prove that reading the stores changed nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "support/temp_tree.h"
#include "digest.h"
#include "support/scoped_env.h"
#include "ingest/source_snapshot.h"

namespace quorl::testing {

class StoreHome {
 public:
  StoreHome() {
    env_.set("QUORL_HOME", dir_.path().string());
    for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CLINE_DIR", "CRUSH_GLOBAL_DATA",
                             "OPENCODE_DB", "LOCALAPPDATA", "QUORL_DEBUG"}) {
      env_.set(name, std::nullopt);
    }
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view rel) const { return dir_.path() / rel; }
  ScopedEnv& env() { return env_; }

  // Writes a file, creating its parent directories.
  std::filesystem::path file(std::string_view rel, std::string_view bytes = "") const {
    std::filesystem::path p = dir_.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    write_bytes(p, bytes);
    return p;
  }
  std::filesystem::path dir(std::string_view rel) const {
    std::filesystem::path p = dir_.path() / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace quorl::testing

namespace quorl {

// Issues read as their fields in a failed expectation.
inline void PrintTo(const SourceIssue& issue, std::ostream* out) {
  *out << "{" << issue.agent << ", " << issue.path << ", " << issue.kind << ", " << issue.reason << "}";
}

}  // namespace quorl
