#pragma once
// The environment variables that move agents' stores, read once per index
// run on the thread that starts it. Adapters run as tasks on the worker pool;
// reading the environment there would race with a caller that changes it
// (a test's setenv), and two adapters of one run could see two homes.
//
//   { PinnedStoreEnv pin(read_store_env());  // before the pool starts
//     ... adapters call store_env() ... }
//
// Outside a pinned scope `store_env` reads the environment afresh, so a
// lone call (the `stores` command, a test) sees the current values.

#include <filesystem>
#include <optional>
#include <string>

namespace quorl::ingest {

struct StoreEnv {
  std::filesystem::path home;  // adapter_home_dir
  // Set (an empty value included) or not.
  std::optional<std::string> cline_dir, appdata, xdg_config_home;
};

StoreEnv read_store_env();

// The pinned reading of the current run, else a fresh one.
StoreEnv store_env();

// Pins a reading for its lifetime. One run at a time: pins do not nest.
class PinnedStoreEnv {
 public:
  explicit PinnedStoreEnv(StoreEnv env);
  ~PinnedStoreEnv();
  PinnedStoreEnv(const PinnedStoreEnv&) = delete;
  PinnedStoreEnv& operator=(const PinnedStoreEnv&) = delete;

 private:
  StoreEnv env_;
};

}  // namespace quorl::ingest
