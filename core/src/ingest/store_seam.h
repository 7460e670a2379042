#pragma once
// A store that moves while it is read, for tests of the engine as a process.
// A writer's timing is the machine's, so a test that needs a store found
// busy at a chosen look cannot use one; this seam moves the store's
// generation instead, without writing it, so that every check that looks for
// a writer (snapshot verification, the reads' before-and-after comparisons,
// the retries and the busy verdict) runs as it would beside one.
//
// Only test builds (QUORL_TESTS) have it; elsewhere the calls do nothing.
// QUORL_TEST_MOVING_STORES holds lines "{n} {database path}": from the n-th
// read of that store in the process on (`read_sqlite_store` calls; 1 is
// every read), its generation differs at every look. A line
// "{n}/{k} {database path}" moves it only during the first k attempts of
// each such read: a writer that stops before the read gives up.
// QUORL_TEST_WRITTEN_STORES holds lines "{n} {database path}": from the n-th
// read on, the generation is a new one at each read and steady within it, as
// that of a store written between two of the run's reads and during none.

#include <filesystem>
#include <string>

namespace quorl {

// Counts one read of the store at `database`, and one attempt of it.
void note_store_read(const std::filesystem::path& database);
void note_store_attempt(const std::filesystem::path& database);
// What the store's generation token carries besides its files: empty unless
// the store moves, else a text new at every call (at every read, for a store
// written between reads).
std::string store_motion(const std::filesystem::path& database);

}  // namespace quorl
