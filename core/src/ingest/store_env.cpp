#include "ingest/store_env.h"

#include <atomic>
#include <cstdlib>

#include "ingest/helpers.h"

namespace quorl::ingest {

namespace {

std::atomic<const StoreEnv*> pinned{nullptr};

std::optional<std::string> variable(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

}  // namespace

StoreEnv read_store_env() {
  return StoreEnv{adapter_home_dir(), variable("CLINE_DIR"), variable("APPDATA"), variable("XDG_CONFIG_HOME")};
}

StoreEnv store_env() {
  if (const StoreEnv* env = pinned.load(std::memory_order_acquire)) return *env;
  return read_store_env();
}

PinnedStoreEnv::PinnedStoreEnv(StoreEnv env) : env_(std::move(env)) { pinned.store(&env_, std::memory_order_release); }

PinnedStoreEnv::~PinnedStoreEnv() { pinned.store(nullptr, std::memory_order_release); }

}  // namespace quorl::ingest
