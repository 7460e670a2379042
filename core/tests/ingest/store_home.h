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
#include <string>
#include <string_view>

#include "../fs/scratch_dir.h"
#include "digest.h"

namespace quorl::testing {

// Sets or unsets environment variables until the end of the scope.
class EnvOverrides {
 public:
  EnvOverrides() = default;
  EnvOverrides(const EnvOverrides&) = delete;
  EnvOverrides& operator=(const EnvOverrides&) = delete;
  ~EnvOverrides() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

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
  EnvOverrides& env() { return env_; }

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
  ScratchDir dir_;
  EnvOverrides env_;
};

// Every entry under `root` (links not followed) with its type, mode, size,
// modification time, link target and content digest, as one text.
inline std::string tree_fingerprint(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::path& p = it->path();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) line += " " + sha256_hex(slurp(p));
    if (S_ISLNK(st.st_mode)) line += " -> " + std::filesystem::read_symlink(p).string();
    entries[p.string()] = line;
  }
  std::string out;
  for (const auto& [path, line] : entries) out += path + " " + line + "\n";
  return out;
}

}  // namespace quorl::testing
