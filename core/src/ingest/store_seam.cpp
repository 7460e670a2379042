#include "ingest/store_seam.h"

#ifdef QUORL_TEST_SEAMS
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "fs/path_components.h"
#endif

namespace quorl {

#ifdef QUORL_TEST_SEAMS

namespace {

struct Moving {
  unsigned from = 1;
  bool between_reads = false;  // written between reads, not during them
  unsigned reads = 0;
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
      if (space == std::string_view::npos || space == 0) continue;
      unsigned from = 0;
      for (char c : line.substr(0, space)) from = c >= '0' && c <= '9' ? from * 10 + unsigned(c - '0') : 0;
      if (from == 0) continue;
      (*STORES)[std::filesystem::path(line.substr(space + 1))] = Moving{from, between_reads};
    }
  }
  return *STORES;
}

}  // namespace

void note_store_read(const std::filesystem::path& database) {
  std::lock_guard lock(LOCK);
  if (auto at = stores().find(database); at != stores().end()) ++at->second.reads;
}

std::string store_motion(const std::filesystem::path& database) {
  std::lock_guard lock(LOCK);
  auto at = stores().find(database);
  if (at == stores().end() || at->second.reads < at->second.from) return {};
  if (at->second.between_reads) return ":written" + std::to_string(at->second.reads);
  return ":moved" + std::to_string(++at->second.looks);
}

#else

void note_store_read(const std::filesystem::path&) {}
std::string store_motion(const std::filesystem::path&) { return {}; }

#endif

}  // namespace quorl
