#pragma once
// The environment variables that move agents' stores, read once per run on
// the thread that starts it. Adapters run as tasks on the worker pool;
// reading the environment there would race with a caller that changes it
// (a test's setenv, the engine's own adoption claim token), and two adapters
// of one run could see two homes.
//
//   { PinnedStoreEnv pin(read_store_env());  // before the pool starts
//     ... adapters call store_env() or adapter_home_dir() ... }
//
// Outside a pinned scope `store_env` reads the environment afresh, so a
// lone call (a test, a probe) sees the current values.

#include <filesystem>
#include <optional>
#include <string>

namespace quorl::ingest {

struct StoreEnv {
  std::filesystem::path home;  // QUORL_HOME, else USERPROFILE, else HOME, else "."
  // Set (an empty value included) or not.
  std::optional<std::string> cline_dir, appdata, xdg_config_home;
  std::optional<std::string> quorl_home = {}, crush_global_data = {}, xdg_data_home = {};
};

StoreEnv read_store_env();

// The pinned reading of the current run, else a fresh one.
StoreEnv store_env();
// The pinned reading itself, valid while the pin lives, or null outside a
// pin: for callers that ask once per file and must not copy the reading.
const StoreEnv* pinned_store_env();

// Pins a reading for its lifetime. A pin taken while another is alive keeps
// the outer reading, so a command that pins may call one that pins again.
class PinnedStoreEnv {
 public:
  explicit PinnedStoreEnv(StoreEnv env);
  ~PinnedStoreEnv();
  PinnedStoreEnv(const PinnedStoreEnv&) = delete;
  PinnedStoreEnv& operator=(const PinnedStoreEnv&) = delete;
};

}  // namespace quorl::ingest
