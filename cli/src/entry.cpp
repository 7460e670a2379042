#include "entry.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_line.h"
#include "console.h"
#include "dispatch.h"
#include "fs/data_dir.h"
#include "ingest_cache/base_journal.h"
#include "printable.h"

namespace quorl::cli {
namespace {

// Identifies the release in the executable for tools that read binaries; it is
// never printed. The one volatile read at start-up keeps it from being dropped.
const char RELEASE_MARKER[] = "quorl-release-version:0.3.0";

void touch_release_marker() {
  const volatile char* marker = RELEASE_MARKER;
  (void)marker[0];
}

// Memory freed during a run stays with the process for the next allocation:
// a page first touched costs more here than the work done on it, and a run
// is short. Without this, every large block came from its own mapping and
// went back on free, and the top of the heap was trimmed after 128 KiB.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// One heap for every thread of an incremental index run (see
// `incremental_index_run`), unless the caller's tunables chose the number.
void share_one_heap_if_incremental(int argc, char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) return;
  if (incremental_index_run(std::span<char* const>(argv, static_cast<size_t>(argc)))) mallopt(M_ARENA_MAX, 1);
}

// Re-executes an index run once with glibc's huge-page tunable set (see
// `huge_page_tunables`); where that cannot be done the run goes on as it is.
// Other commands are too short to pay for a second start of the process.
void ask_for_huge_pages(int argc, char** argv) {
#if !defined(__SANITIZE_ADDRESS__)
  if (argc < 2 || std::strcmp(argv[1], "index") != 0) return;
  const char* have = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> value = huge_page_tunables(have);
  if (!value) return;
  const std::string old = have != nullptr ? have : "";
  if (::setenv("GLIBC_TUNABLES", value->c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  if (have != nullptr)
    ::setenv("GLIBC_TUNABLES", old.c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
#else
  (void)argc, (void)argv;
#endif
}

void report_panic(std::string_view what) {
  write_stderr("panic in thread 'quorl-main': " + printable(what) + "\n");
}

struct Job {
  const std::function<Status()>* body;
  std::optional<Status> result;  // empty when the body panicked
};

void* main_thread_body(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Best effort: the name only helps tools that list threads.
  pthread_setname_np(pthread_self(), "quorl-main");
  try {
    job->result = (*job->body)();
  } catch (const std::exception& e) {
    report_panic(e.what());
  } catch (...) {
    report_panic("unknown exception");
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> huge_page_tunables(const char* current) {
  constexpr std::string_view SETTING = "glibc.malloc.hugetlb";
  const std::string_view have = current != nullptr ? current : "";
  if (have.find(SETTING) != std::string_view::npos) return std::nullopt;
  std::string out(have);
  if (!out.empty()) out += ':';
  out += SETTING;
  out += "=1";
  return out;
}

bool incremental_index_run(std::span<char* const> args) {
  if (args.size() < 2 || std::strcmp(args[1], "index") != 0) return false;
  for (const char* arg : args.subspan(2))
    if (std::string_view(arg).starts_with("--full")) return false;
  auto dir = fs::resolve_data_dir();
  struct stat st{};
  return dir && ::stat((*dir / ingest_cache::INGEST_CACHE_FILE).c_str(), &st) == 0;
}

int run_on_main_thread(const std::function<Status()>& body) {
  Job job{&body, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, MAIN_THREAD_STACK_BYTES);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, main_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    write_stderr("panic: spawn main worker thread: " + os_error_text(rc) + "\n");
    return EXIT_PANIC;
  }
  pthread_join(thread, nullptr);

  if (!job.result) return EXIT_PANIC;
  if (!job.result->has_value()) {
    const std::string chain = job.result->error().to_string();
    write_stderr("Error: " + printable(std::string_view(chain)) + "\n");
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

int spawn_main_thread(int argc, char** argv) {
  ask_for_huge_pages(argc, argv);
  touch_release_marker();
  keep_freed_memory();
  share_one_heap_if_incremental(argc, argv);
  // A write to a closed pipe must fail as an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  return run_on_main_thread([argc, argv]() { return run_command(parse_cli(argc, argv)); });
}

}  // namespace quorl::cli
