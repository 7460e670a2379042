// Throughput of the claude transcript parser on a generated ~50 MB transcript
// shaped like a long working session: prompts, tool calls with long outputs
// (each result written twice, as the agent does), many progress and snapshot
// lines without a "message" key, and replies. Reported per thread (one core),
// beside its floor measured in the same run: a plain read of the same file
// into a buffer reused from read to read (BM_ReadFloor, and the floor_MB/s and
// of_floor counters of the parser, whose reads are interleaved with its
// parses so that both see the same machine load).
//
// Two modes for bench/claude_parse_memory.sh, which measures peak memory:
//   claude_parser_bench --write-transcript=PATH --transcript-bytes=N
//   claude_parser_bench --parse-once=PATH
// The first writes a transcript of about N bytes; the second parses one file
// and prints its size, what the parse kept (resident memory after the parse
// with the result held, less before it) and the counts of messages and events.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bench_rng.h"
#include "ingest/claude/transcript.h"
#include "intake.h"

namespace {

namespace stdfs = std::filesystem;

constexpr size_t DEFAULT_BYTES = 50u << 20;

using quorl::bench::Rng;

using quorl::bench::json_text;
using quorl::bench::output_text;

class Session {
 public:
  explicit Session(std::string& out) : out_(out) {}

  void common(std::string_view type) {
    out_ += R"({"parentUuid":")" + uuid() + R"(","isSidechain":false,"userType":"external",)" +
            R"("cwd":"/home/dev/projects/notes-app","sessionId":"5c0ffee0-1234-4abc-9def-001122334455",)" +
            R"("version":"2.1.39","gitBranch":"main","slug":"quiet-running-river","type":")" + std::string(type) +
            "\",";
  }
  void end() { out_ += R"(,"uuid":")" + uuid() + R"(","timestamp":"2025-05-12T09:)" + clock() + "\"}\n"; }

  void prompt(Rng& rng) {
    common("user");
    out_ += R"("message":{"role":"user","content":)" + json_text(output_text(rng, 200 + rng.below(600))) + "}";
    end();
  }
  void tool_call(Rng& rng, int n) {
    common("assistant");
    out_ += R"("message":{"model":"claude-opus-demo","id":"msg_01","type":"message","role":"assistant","content":[)";
    out_ += R"({"type":"text","text":)" + json_text(output_text(rng, 150)) + "},";
    out_ += R"({"type":"tool_use","id":"toolu_)" + std::to_string(n) +
            R"(","name":"Bash","input":{"command":"npm test -- --runInBand src/components","description":"Run tests"}}],)";
    out_ += R"("stop_reason":null,"usage":{"input_tokens":3,"cache_read_input_tokens":11442,"output_tokens":9}},)";
    out_ += R"("requestId":"req_011CY4TRHLYkp2wmETF8ujUf")";
    end();
  }
  void progress(Rng& rng, int n, size_t bytes) {
    common("progress");
    std::string text = output_text(rng, bytes);
    out_ += R"("data":{"type":"bash_progress","output":)" + json_text(text) + R"(,"fullOutput":)" + json_text(text) +
            R"(,"elapsedTimeSeconds":3,"totalLines":40},"toolUseID":"bash-progress-)" + std::to_string(n) +
            R"(","parentToolUseID":"toolu_)" + std::to_string(n) + "\"";
    end();
  }
  void tool_result(Rng& rng, int n, size_t bytes) {
    std::string text = json_text(output_text(rng, bytes));
    common("user");
    out_ += R"("message":{"role":"user","content":[{"tool_use_id":"toolu_)" + std::to_string(n) +
            R"(","type":"tool_result","content":)" + text + R"(,"is_error":false}]},)";
    out_ += R"("toolUseResult":{"stdout":)" + text + R"(,"stderr":"","interrupted":false,"isImage":false},)";
    out_ += R"("sourceToolAssistantUUID":")" + uuid() + "\"";
    end();
  }
  void reply(Rng& rng) {
    common("assistant");
    out_ += R"("message":{"model":"claude-opus-demo","id":"msg_02","type":"message","role":"assistant","content":[)";
    out_ += R"({"type":"text","text":)" + json_text(output_text(rng, 400 + rng.below(1500))) + "}]}";
    end();
  }
  void snapshot() {
    out_ += R"({"type":"file-history-snapshot","messageId":")" + uuid() +
            R"(","snapshot":{"messageId":"m","trackedFileBackups":{},"timestamp":"2025-05-12T09:00:00.000Z"},)" +
            R"("isSnapshotUpdate":false})" "\n";
  }

 private:
  std::string uuid() {
    char buf[40];
    ++seq_;
    std::snprintf(buf, sizeof buf, "%08x-5e1f-4c2a-9b7d-%012llx", seq_, static_cast<unsigned long long>(seq_) * 7919);
    return buf;
  }
  std::string clock() const { return quorl::bench::clock_text(seq_); }
  std::string& out_;
  unsigned seq_ = 0;
};

// Writes about `target` bytes of transcript to `out`, a megabyte at a time.
void generate(std::ostream& out, size_t target) {
  std::string chunk;
  chunk.reserve(2u << 20);
  size_t written = 0;
  Session s(chunk);
  Rng rng;
  int call = 0;
  while (written + chunk.size() < target) {
    s.snapshot();
    s.prompt(rng);
    for (int round = 0, rounds = 2 + static_cast<int>(rng.below(5)); round < rounds; ++round) {
      ++call;
      s.tool_call(rng, call);
      for (int p = 0, n = 2 + static_cast<int>(rng.below(8)); p < n; ++p) s.progress(rng, call, 200 + rng.below(3000));
      s.tool_result(rng, call, 1000 + rng.below(rng.below(4) == 0 ? 40000 : 6000));
    }
    s.reply(rng);
    if (chunk.size() >= (1u << 20)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      written += chunk.size();
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

quorl::bench::GeneratedFile transcript_file("quorl-claude-bench", ".jsonl",
                                            [](std::ostream& out) { generate(out, DEFAULT_BYTES); });

void BM_ReadFloor(benchmark::State& state) { quorl::bench::read_floor(state, transcript_file.path()); }
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseClaudeTranscript(benchmark::State& state) {
  quorl::bench::parse_beside_floor(state, transcript_file.path(), quorl::ingest::parse_claude_transcript);
}
BENCHMARK(BM_ParseClaudeTranscript)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of this process, in bytes.
uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0, resident = 0;
  if (!f || std::fscanf(f, "%llu %llu", &pages, &resident) != 2) std::abort();
  std::fclose(f);
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

int parse_once(const stdfs::path& path) {
  const uint64_t before = resident_bytes();
  quorl::IntakeTally tally;
  auto parsed = quorl::ingest::parse_claude_transcript(path, tally);
  const uint64_t after = resident_bytes();
  std::printf("file_bytes %llu\nkept_bytes %llu\nmessages %zu\nevents %zu\n",
              static_cast<unsigned long long>(stdfs::file_size(path)),
              static_cast<unsigned long long>(after > before ? after - before : 0), parsed.messages.size(),
              parsed.events.size());
  return parsed.outcome == quorl::ReadOutcome::Complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view write_to, parse, bytes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--write-transcript=")) write_to = arg.substr(19);
    if (arg.starts_with("--transcript-bytes=")) bytes = arg.substr(19);
    if (arg.starts_with("--parse-once=")) parse = arg.substr(13);
  }
  if (!write_to.empty()) {
    std::ofstream out{stdfs::path(write_to), std::ios::binary};
    generate(out, bytes.empty() ? DEFAULT_BYTES : std::stoull(std::string(bytes)));
    return out ? 0 : 1;
  }
  if (!parse.empty()) return parse_once(stdfs::path(parse));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
