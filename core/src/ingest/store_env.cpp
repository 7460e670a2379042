#include "ingest/store_env.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quorl::ingest {

namespace {

std::mutex PIN_LOCK;
int PIN_DEPTH = 0;                     // under PIN_LOCK
std::unique_ptr<const StoreEnv> HELD;  // under PIN_LOCK
std::atomic<const StoreEnv*> PINNED{nullptr};

std::optional<std::string> variable(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

}  // namespace

StoreEnv read_store_env() {
  StoreEnv env{std::filesystem::path("."), variable("CLINE_DIR"), variable("APPDATA"), variable("XDG_CONFIG_HOME")};
  env.quorl_home = variable("QUORL_HOME");
  env.crush_global_data = variable("CRUSH_GLOBAL_DATA");
  env.xdg_data_home = variable("XDG_DATA_HOME");
  if (env.quorl_home) {
    env.home = *env.quorl_home;
  } else if (const char* v = std::getenv("USERPROFILE")) {
    env.home = v;
  } else if (const char* v = std::getenv("HOME")) {
    env.home = v;
  }
  return env;
}

StoreEnv store_env() {
  if (const StoreEnv* env = PINNED.load(std::memory_order_acquire)) return *env;
  return read_store_env();
}

const StoreEnv* pinned_store_env() { return PINNED.load(std::memory_order_acquire); }

PinnedStoreEnv::PinnedStoreEnv(StoreEnv env) {
  std::lock_guard lock(PIN_LOCK);
  if (PIN_DEPTH++ > 0) return;
  HELD = std::make_unique<const StoreEnv>(std::move(env));
  PINNED.store(HELD.get(), std::memory_order_release);
}

PinnedStoreEnv::~PinnedStoreEnv() {
  std::lock_guard lock(PIN_LOCK);
  if (--PIN_DEPTH > 0) return;
  PINNED.store(nullptr, std::memory_order_release);
  HELD.reset();
}

}  // namespace quorl::ingest
