#include "ingest/store_seam.h"

#ifdef QUORL_TEST_SEAMS
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "fs/path_components.h"
#include "fs/seam_count.h"
#endif

namespace quorl {

#ifdef QUORL_TEST_SEAMS

namespace {

struct Moving {
  unsigned from = 1;
  unsigned attempts = 0;  // moving in so many attempts of a read; 0: in all
  bool between_reads = false;  // written between reads, during none
  unsigned reads = 0;
  unsigned attempt = 0;  // of the read under way
  unsigned looks = 0;
};

std::mutex LOCK;
std::optional<std::map<std::filesystem::path, Moving, PathComponentLess>> STORES;

// Under LOCK: the stores the environment names, read once.
std::map<std::filesystem::path, Moving, PathComponentLess>& stores() {
  if (STORES) return *STORES;
  STORES.emplace();
  for (const bool between_reads : {false, true}) {
    const char* value = std::getenv(between_reads ? "QUORL_TEST_WRITTEN_STORES" : "QUORL_TEST_MOVING_STORES");
    std::string_view text = value ? value : "";
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      const size_t space = line.find(' ');
      if (space == std::string_view::npos) continue;
      const std::optional<SeamCount> count = seam_count(line.substr(0, space), !between_reads);
      if (!count) continue;
      Moving m;
      m.between_reads = between_reads;
      m.from = count->from;
      m.attempts = count->attempts;
      (*STORES)[std::filesystem::path(line.substr(space + 1))] = m;
    }
  }
  return *STORES;
}

}  // namespace

void note_store_read(const std::filesystem::path& database) {
  std::lock_guard lock(LOCK);
  if (auto at = stores().find(database); at != stores().end()) {
    ++at->second.reads;
    at->second.attempt = 0;
  }
}

void note_store_attempt(const std::filesystem::path& database) {
  std::lock_guard lock(LOCK);
  if (auto at = stores().find(database); at != stores().end()) ++at->second.attempt;
}

std::string store_motion(const std::filesystem::path& database) {
  std::lock_guard lock(LOCK);
  auto at = stores().find(database);
  if (at == stores().end() || at->second.reads < at->second.from) return {};
  if (at->second.between_reads) return ":written" + std::to_string(at->second.reads);
  if (at->second.attempts != 0 && at->second.attempt > at->second.attempts) return {};
  return ":moved" + std::to_string(++at->second.looks);
}

#else

void note_store_read(const std::filesystem::path&) {}
void note_store_attempt(const std::filesystem::path&) {}
std::string store_motion(const std::filesystem::path&) { return {}; }

#endif

}  // namespace quorl
