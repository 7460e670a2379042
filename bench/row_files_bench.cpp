// Publishing the row files of a large message set (messages.jsonl,
// replies.jsonl, sessions.jsonl and the session family record, in one join)
// beside `cp` of a file of the same total size, in the same iteration, so the
// ratio holds on a busy machine. Pages are synced before each timed step, so
// neither starts behind the other's writeback.
//
// QUORL_ROWS_BENCH_MESSAGES sets the number of messages (default 1,000,000,
// about 3 GB of prompt and reply text); QUORL_BENCH_DIR the directory for the
// files (default TMPDIR, else /tmp).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/row_files_job.h"
#include "message_corpus.h"
#include "message_set_digest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t message_count() {
  const char* v = std::getenv("QUORL_ROWS_BENCH_MESSAGES");
  return v && *v ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

const std::vector<quorl::Message>& messages() {
  // About 1 KB of prompt and 2 KB of reply per message.
  static const std::vector<quorl::Message> all = quorl::bench::make_messages(
      {.messages = message_count(), .text_min = 100, .text_max = 1900, .reply_min = 500, .reply_max = 3500});
  return all;
}

fs::path scratch_dir() {
  const char* v = std::getenv("QUORL_BENCH_DIR");
  if (!v || !*v) v = std::getenv("TMPDIR");
  std::string tmpl = std::string(v && *v ? v : "/tmp") + "/quorl-rows-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run_cp(const fs::path& from, const fs::path& to) {
  std::string a = from.string(), b = to.string();
  char cp[] = "cp", reflink[] = "--reflink=never";
  char* argv[] = {cp, reflink, a.data(), b.data(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RowFilesBesideCopy(benchmark::State& state) {
  const auto& all = messages();
  const fs::path dir = scratch_dir();
  const auto paths = quorl::RowFilePaths::in(dir);
  const std::string signature = quorl::ingest_signature(all);
  const fs::path floor_src = dir / "floor.src", floor_dst = dir / "floor.dst";
  uint64_t bytes = 0;
  double rows_s = 0, cp_s = 0;
  for (auto _ : state) {
    for (const fs::path& p : {paths.messages, paths.replies, paths.sessions, paths.session_family, floor_dst})
      fs::remove(p);
    ::sync();
    auto start = Clock::now();
    auto result = quorl::publish_row_files_job(all, paths, signature);
    rows_s = seconds_since(start);
    if (!result.first_error()) {
      state.SkipWithError(result.first_error().error().to_string().c_str());
      break;
    }
    bytes = fs::file_size(paths.messages) + fs::file_size(paths.replies) + fs::file_size(paths.sessions) +
            fs::file_size(paths.session_family);

    // The floor: a file of the same size, copied.
    if (!fs::exists(floor_src)) {
      std::ofstream out(floor_src, std::ios::binary);
      for (const fs::path& p : {paths.messages, paths.replies, paths.sessions, paths.session_family})
        out << std::ifstream(p, std::ios::binary).rdbuf();
    }
    ::sync();
    start = Clock::now();
    if (!run_cp(floor_src, floor_dst)) {
      state.SkipWithError("cp failed");
      break;
    }
    cp_s = seconds_since(start);
    state.SetIterationTime(rows_s);
  }
  state.counters["GB"] = static_cast<double>(bytes) / 1e9;
  state.counters["rows_MBps"] = static_cast<double>(bytes) / 1e6 / rows_s;
  state.counters["cp_MBps"] = static_cast<double>(bytes) / 1e6 / cp_s;
  state.counters["cp_s"] = cp_s;
  state.counters["ratio"] = rows_s / cp_s;
  fs::remove_all(dir);
}
BENCHMARK(BM_RowFilesBesideCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);

}  // namespace
