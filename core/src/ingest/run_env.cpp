#include "ingest/run_env.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace quorl::ingest {

namespace {

constexpr std::array<const char*, 5> NAMES{"QUORL_HOME", "USERPROFILE", "HOME", "CRUSH_GLOBAL_DATA", "XDG_DATA_HOME"};

struct Reading {
  std::array<std::optional<std::string>, NAMES.size()> values;
};

std::mutex SCOPE_LOCK;
int SCOPE_DEPTH = 0;  // under SCOPE_LOCK
std::atomic<const Reading*> CURRENT{nullptr};

}  // namespace

RunEnvScope::RunEnvScope() {
  std::lock_guard lock(SCOPE_LOCK);
  if (SCOPE_DEPTH++ > 0) return;
  auto* reading = new Reading;
  for (size_t i = 0; i < NAMES.size(); ++i)
    if (const char* v = std::getenv(NAMES[i])) reading->values[i] = v;
  CURRENT.store(reading, std::memory_order_release);
}

RunEnvScope::~RunEnvScope() {
  std::lock_guard lock(SCOPE_LOCK);
  if (--SCOPE_DEPTH > 0) return;
  delete CURRENT.exchange(nullptr, std::memory_order_acq_rel);
}

const char* run_getenv(const char* name) {
  const Reading* reading = CURRENT.load(std::memory_order_acquire);
  if (reading == nullptr) return std::getenv(name);
  for (size_t i = 0; i < NAMES.size(); ++i)
    if (std::strcmp(NAMES[i], name) == 0) return reading->values[i] ? reading->values[i]->c_str() : nullptr;
  return std::getenv(name);
}

}  // namespace quorl::ingest
