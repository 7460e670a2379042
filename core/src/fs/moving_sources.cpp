/*
 * Keeps the verdicts on sources that would not settle, and builds and recognises their texts. A
 * look first asks begin_source_look for a remembered verdict, pauses between failed attempts, and
 * ends in moving_verdict, which stores what it returns. The map and the REMEMBER switch are shared
 * by the whole process and touched only under LOCK; ANY is also read without it.
 */
#include "fs/moving_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fs/path_components.h"

namespace quorl {

namespace {

// displacement_of recognises verdicts by these same words. The first three must end the message,
// while BUSY may stand anywhere in it, since a count and a cause follow.
constexpr std::string_view LINK = "a symbolic link stands in the source's place";
constexpr std::string_view DIRECTORY = "a directory stands in the source's place";
constexpr std::string_view OTHER = "something other than a regular file stands in the source's place";
constexpr std::string_view BUSY = "busy, still being replaced after ";

std::mutex LOCK;
bool REMEMBER = false;
// Whether anything is remembered: the look of every source asks, and almost
// always nothing is.
std::atomic<bool> ANY{false};
// Ordered by components, so "a//b" and "a/b" share one verdict.
std::map<std::filesystem::path, Error, PathComponentLess> MOVING;

}  // namespace

std::optional<Displacement> displacement_of(const Error& error) {
  const std::string& cause = error.chain().back();
  // A reader may have put the path in front of the verdict's own words.
  auto is = [&cause](std::string_view text) {
    return cause.size() >= text.size() && cause.compare(cause.size() - text.size(), text.size(), text) == 0;
  };
  if (error.kind() == ErrorKind::invalid_input) {
    if (is(LINK)) return Displacement::link;
    if (is(DIRECTORY)) return Displacement::directory;
    if (is(OTHER)) return Displacement::other;
  }
  if (error.kind() == ErrorKind::invalid_data && cause.find(BUSY) != std::string::npos) return Displacement::busy;
  return std::nullopt;
}

Error displaced_source(uint32_t type) {
  const std::string_view said = S_ISLNK(type) ? LINK : S_ISDIR(type) ? DIRECTORY : OTHER;
  return Error(ErrorKind::invalid_input, std::string(said));
}

MovingSourcesOnce::MovingSourcesOnce() {
  std::lock_guard lock(LOCK);
  REMEMBER = true;
}

MovingSourcesOnce::~MovingSourcesOnce() {
  // A switch and not a count: the end of one object forgets every verdict.
  std::lock_guard lock(LOCK);
  REMEMBER = false;
  MOVING.clear();
  ANY = false;
}

Error mark_source_moving(const std::filesystem::path& path, const Error& verdict) {
  std::lock_guard lock(LOCK);
  if (!REMEMBER) return verdict;
  ANY = true;
  // try_emplace keeps an earlier entry: a source first found busy and later a link still answers
  // busy. The copy is made while the lock is held.
  return MOVING.try_emplace(path, verdict).first->second;
}

std::optional<Error> moving_source(std::string_view path) {
  if (!ANY) return std::nullopt;
  const std::filesystem::path key(path);
  std::lock_guard lock(LOCK);
  auto at = MOVING.find(key);
  if (at == MOVING.end()) return std::nullopt;
  return at->second;
}

namespace detail {

std::optional<Error> begin_source_look(const std::filesystem::path& path) {
  // Noted before the check, so that a look refused at once is noted too.
  note_source_read(path);
  return moving_source(path.native());
}

// Attempts 1, 2 and 3 give 1, 2 and 4 ms, and later ones stay at 4. `attempt` starts at 1, as 0
// would shift by a negative count.
void pause_before_attempt(int attempt) {
  // A writer that renames every few milliseconds leaves a still moment
  // between two renames; pauses that grow find one without waiting long.
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt - 1, 2)));
}

// Only the type met at the last attempt picks the wording, whatever stood there before. The result
// may differ from the verdict built here when one is already remembered for the path.
Error moving_verdict(const std::filesystem::path& path, int attempts, const Error& cause, uint32_t found) {
  Error verdict = S_ISREG(found) ? Error(ErrorKind::invalid_data, std::string(BUSY) + std::to_string(attempts) +
                                                                       " attempt(s): " + cause.to_string())
                                 : displaced_source(found);
  return mark_source_moving(path, verdict);
}

}  // namespace detail

}  // namespace quorl
