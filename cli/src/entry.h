#pragma once
// Process entry: every command runs on one worker thread, "quorl-main", with
// a 16 MiB stack; the main thread only spawns and joins it and turns the
// outcome into the exit status.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "error.h"

namespace quorl::cli {

inline constexpr size_t MAIN_THREAD_STACK_BYTES = 16 * 1024 * 1024;

// Exit statuses besides the parser's own (2 for a usage error).
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_PANIC = 101;

// Runs `body` on the "quorl-main" thread and joins it. Returns 0 on success;
// 1 after writing "Error: " and the error's whole chain (printable) to
// standard error; 101 when the body threw, after a panic report on standard
// error. A failure to create the thread is a panic as well.
int run_on_main_thread(const std::function<Status()>& body);

// glibc backs its heaps with transparent huge pages only when its tunables
// say so at start-up. An index run first touches hundreds of megabytes, and
// on small pages each 4 KiB faults on its own. The GLIBC_TUNABLES value that
// adds that setting to `current` (which may be null), or none when `current`
// already decides it.
std::optional<std::string> huge_page_tunables(const char* current);

// An incremental index run frees much of what it allocates (snapshots, the
// decoded cache) while the pool's threads do its work: with one heap for
// every thread, what one thread frees another reuses, where a heap per
// thread first touches fresh pages of its own, which costs such a run a
// quarter of its time and a tenth of its memory. A cold or --full run parses
// on every thread at once, which one heap's lock would serialise. Whether
// the command line `args` (argv) is an index run that is not --full and
// whose data directory holds a parse cache.
bool incremental_index_run(std::span<char* const> args);

// The process entry: an index run first re-executes itself once with
// `huge_page_tunables`; an incremental one then shares one heap among its
// threads unless the caller's tunables set their number. Then it ignores
// SIGPIPE, keeps the release marker in the image, parses the command line
// and runs the command on "quorl-main".
int spawn_main_thread(int argc, char** argv);

}  // namespace quorl::cli
