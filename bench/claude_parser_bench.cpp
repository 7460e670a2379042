// Throughput of the claude transcript parser on a generated ~50 MB transcript
// shaped like a long working session: prompts, tool calls with long outputs
// (each result written twice, as the agent does), many progress and snapshot
// lines without a "message" key, and replies. Reported as bytes per second of
// one thread (one core).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bench_rng.h"
#include "ingest/claude/transcript.h"
#include "intake.h"
#include "json/writer.h"

namespace {

namespace stdfs = std::filesystem;
using quorl::json::append_string;

constexpr size_t TARGET_BYTES = 50u << 20;

using quorl::bench::Rng;

constexpr std::string_view WORDS[] = {
    "src/components/SearchBox.tsx", "PASS", "FAIL", "expected", "received", "undefined", "function", "return",
    "const",  "=>", "{", "}", "(", ")", "\"quoted\"", "\t", "error:", "warning:", "at", "line", "42:17", "npm",
    "test", "--watch", "import", "from", "'react'", "props.onChange", "=", "null", "true", "assert.equal(a, b)",
    "TypeError:", "Cannot", "read", "properties", "of", "[object Object]", "0.013s"};
// Real stores hold about one non-ASCII character per 200 bytes.
constexpr std::string_view NON_ASCII[] = {"caf\u00e9", "\u2014", "\u2502", "\u2514\u2500\u2500", "\u2713"};

// Text like a tool's output: words, spaces and many line breaks.
std::string output_text(Rng& rng, size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    out += rng.below(36) == 0 ? NON_ASCII[rng.below(std::size(NON_ASCII))] : WORDS[rng.below(std::size(WORDS))];
    out += rng.below(9) == 0 ? '\n' : ' ';
  }
  return out;
}

std::string json_text(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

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
  std::string clock() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u.%03uZ", (seq_ / 60000) % 60, (seq_ / 1000) % 60, seq_ % 1000);
    return buf;
  }
  std::string& out_;
  unsigned seq_ = 0;
};

std::string generate() {
  std::string out;
  out.reserve(TARGET_BYTES + (1u << 20));
  Session s(out);
  Rng rng;
  int call = 0;
  while (out.size() < TARGET_BYTES) {
    s.snapshot();
    s.prompt(rng);
    for (int round = 0, rounds = 2 + static_cast<int>(rng.below(5)); round < rounds; ++round) {
      ++call;
      s.tool_call(rng, call);
      for (int p = 0, n = 2 + static_cast<int>(rng.below(8)); p < n; ++p) s.progress(rng, call, 200 + rng.below(3000));
      s.tool_result(rng, call, 1000 + rng.below(rng.below(4) == 0 ? 40000 : 6000));
    }
    s.reply(rng);
  }
  return out;
}

const stdfs::path& transcript() {
  static const stdfs::path path = [] {
    stdfs::path p = stdfs::temp_directory_path() / ("quorl-claude-bench-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream(p, std::ios::binary) << generate();
    return p;
  }();
  return path;
}

void BM_ParseClaudeTranscript(benchmark::State& state) {
  const stdfs::path& path = transcript();
  const auto bytes = static_cast<int64_t>(stdfs::file_size(path));
  size_t messages = 0, events = 0;
  for (auto _ : state) {
    quorl::IntakeTally tally;
    auto parsed = quorl::ingest::parse_claude_transcript(path, tally);
    messages = parsed.messages.size();
    events = parsed.events.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ParseClaudeTranscript)->Unit(benchmark::kMillisecond)->UseRealTime();

struct RemoveTranscript {
  ~RemoveTranscript() {
    std::error_code ec;
    stdfs::remove(stdfs::temp_directory_path() / ("quorl-claude-bench-" + std::to_string(::getpid()) + ".jsonl"), ec);
  }
} remove_transcript;

}  // namespace
