#pragma once
// Source files that move while they are looked at. An agent's writer replaces
// its transcript by a rename, and may leave a link, a directory or a pipe in
// its place for a moment; a look at the file (a read, or the hash an
// observation takes) that meets such a moment fails with one of the races of
// fs/source_read.h. Such a look is made again, stat, open and read anew after
// a pause of 1, 2 and then 4 ms, SOURCE_LOOK_ATTEMPTS attempts in all: a file
// that settles into a regular file is simply read. One that moved at every
// attempt, or in whose place something else stood at the last one, fails
// with its verdict:
//   invalid input "a symbolic link stands in the source's place"
//   invalid input "a directory stands in the source's place"
//   invalid input "something other than a regular file stands in the source's place"
//   invalid data  "busy, still being replaced after {n} attempt(s): {last cause}"
// While a MovingSourcesOnce lives, a source given a verdict, or found in
// another form by a walk of its store (`mark_source_moving`), stays so: every
// later look at it fails at once with that verdict. The run's looks at a
// source then agree, and a source that changed form at any of them is held
// with its last good rows, as one whose place something else took before the
// run. Without one, every look tries afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "error.h"
#include "fs/source_seam.h"

namespace quorl {

inline constexpr int SOURCE_LOOK_ATTEMPTS = 4;

// What a verdict says stood in a source's place.
enum class Displacement { busy, link, directory, other };

// The displacement a verdict reports, also behind the context a caller put in
// front of it (its last message is the verdict's); nothing for any other
// error.
std::optional<Displacement> displacement_of(const Error& error);

// The verdict on a source in whose place stands something of type `type`
// (S_IFMT bits) that is no regular file.
Error displaced_source(uint32_t type);

// While one lives, a source given a verdict stays so. One at a time per
// process.
class MovingSourcesOnce {
 public:
  MovingSourcesOnce();
  ~MovingSourcesOnce();
  MovingSourcesOnce(const MovingSourcesOnce&) = delete;
  MovingSourcesOnce& operator=(const MovingSourcesOnce&) = delete;
};

// Remembers `verdict` for the source at `path` while a MovingSourcesOnce
// lives; the first verdict stands, and is returned.
Error mark_source_moving(const std::filesystem::path& path, const Error& verdict);
// The verdict remembered for the source at `path` (its text), if any.
// Answers without a lock, or a path built, while nothing is remembered.
std::optional<Error> moving_source(std::string_view path);

namespace detail {
// Counts the look for the test seam; the verdict it must fail with at once.
std::optional<Error> begin_source_look(const std::filesystem::path& path);
void pause_before_attempt(int attempt);
// The verdict after `attempts` attempts, the last failing with `cause` where
// something of type `found` stood (S_IFREG: another regular file); remembered.
Error moving_verdict(const std::filesystem::path& path, int attempts, const Error& cause, uint32_t found);
}  // namespace detail

// Looks at the source at `path` until a look does not fail because it moved:
// `look(found)` makes one attempt and, when it fails because the file moved,
// sets `found` to the type of what stood there (as `read_regular_source`
// does); any other result, success included, is the answer.
template <class T, class Look>
Result<T> look_settled(const std::filesystem::path& path, Look&& look) {
  if (auto held = detail::begin_source_look(path)) return std::unexpected(std::move(*held));
  for (int attempt = 1;; ++attempt) {
    note_source_attempt(path);
    uint32_t found = 0;
    Result<T> got = look(found);
    if (got || found == 0) return got;
    if (attempt == SOURCE_LOOK_ATTEMPTS)
      return std::unexpected(detail::moving_verdict(path, attempt, got.error(), found));
    detail::pause_before_attempt(attempt);
  }
}

}  // namespace quorl
