// Throughput of the codex rollout parser on a generated ~50 MB rollout shaped
// like a long working session: turns of reasoning items, tool calls with long
// outputs (each echoed again by its exec_command_end event), token counts,
// turn contexts, patches and replies. Reported per thread (one core), beside
// its floor measured in the same run: a plain read of the same file into a
// buffer reused from read to read (BM_ReadFloor, and the floor_MB/s and
// of_floor counters of the parser, whose reads are interleaved with its
// parses so that both see the same machine load).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench_rng.h"
#include "ingest/codex/rollout.h"

namespace {

// Builds a synthetic rollout in memory and times the parser on it. generate() drives one Session,
// whose methods append finished JSON lines to a string the session refers to but doesn't own,
// until that string reaches this size, 50 * 1048576 = 52428800 bytes. The lambda given to
// rollout_file streams the text out, and both benchmarks work on that file's path. One Rng is
// passed down through the calls, so adding or moving a draw changes the data after it.
constexpr size_t TARGET_BYTES = 50u << 20;

using quorl::bench::json_text;
using quorl::bench::output_text;
using quorl::bench::Rng;

constexpr std::string_view BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The prefix counts towards the length, so 2000 gives 1993 drawn characters, and a request below 7
// still returns the whole prefix. No character here needs JSON escaping, which lets reasoning()
// place the result between quotes without json_text.
std::string opaque(Rng& rng, size_t bytes) {
  std::string out = "gAAAAAB";
  while (out.size() < bytes) out += BASE64[rng.below(BASE64.size())];
  return out;
}

class Session {
 public:
  explicit Session(std::string& out) : out_(out) {}

  // Leaves the payload value and the outer object open. The caller must append the value, one more
  // closing brace and the newline, or the next line runs into this one.
  void head(std::string_view type) {
    out_ += R"({"timestamp":"2025-10-12T09:)" + clock() + R"(","type":")" + std::string(type) + R"(","payload":)";
  }

  void session_meta(Rng& rng) {
    head("session_meta");
    out_ += R"({"id":"019a0000-0000-7000-8000-00000000b000","timestamp":"2025-10-12T09:00:00.000Z",)"
            R"("cwd":"/home/dev/projects/notes-app","originator":"codex_cli_rs","cli_version":"0.50.0",)"
            R"("source":"cli","model_provider":"openai","base_instructions":{"text":)" +
            json_text(output_text(rng, 12000)) + "}}}\n";
  }
  void turn_context() {
    head("turn_context");
    out_ += R"({"turn_id":"019a0000-0001-7000-8000-000000000001","cwd":"/home/dev/projects/notes-app",)"
            R"("approval_policy":"on-request","sandbox_policy":{"type":"workspace-write","writable_roots":[],)"
            R"("network_access":false,"exclude_tmpdir_env_var":false,"exclude_slash_tmp":false},)"
            R"("model":"gpt-5-codex","effort":"medium","summary":"auto"}})"
            "\n";
  }
  void prompt(Rng& rng) {
    const std::string text = json_text(output_text(rng, 200 + rng.below(600)));
    head("event_msg");
    out_ += R"({"type":"user_message","message":)" + text + R"(,"images":[]}})" "\n";
    head("response_item");
    out_ += R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" + text + "}]}}\n";
  }
  void reasoning(Rng& rng) {
    head("response_item");
    out_ += R"({"type":"reasoning","summary":[{"type":"summary_text","text":)" + json_text(output_text(rng, 200)) +
            R"(}],"content":null,"encrypted_content":")" + opaque(rng, 2000 + rng.below(6000)) + "\"}}\n";
  }
  void tool_call(Rng& rng, int n) {
    const std::string id = "call_" + std::to_string(n) + "xKq7TzR2bQ";
    std::string args = R"({"cmd":"cargo test --release -p notes )" + std::to_string(n) +
                       R"(","workdir":"/home/dev/projects/notes-app","yield_time_ms":10000})";
    head("response_item");
    out_ += R"({"type":"function_call","name":"exec_command","arguments":)" + json_text(args) + R"(,"call_id":")" +
            id + "\"}}\n";
    // The inner draw picks the bound: about one call in four asks for a size of 1000 to 40999, the
    // rest for 1000 to 6999. The text is written twice below, once bare and once behind the header
    // lines, so a long output weighs double in the file.
    const std::string output = output_text(rng, 1000 + rng.below(rng.below(4) == 0 ? 40000 : 6000));
    head("event_msg");
    out_ += R"({"type":"exec_command_end","call_id":")" + id +
            R"(","command":["bash","-lc","cargo test"],"stdout":"","stderr":"","aggregated_output":)" +
            json_text(output) + R"(,"exit_code":0,"duration":{"secs":1,"nanos":0},"status":"completed"}})" "\n";
    head("response_item");
    out_ += R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" +
            json_text("Chunk ID: 3f2a\nWall time: 1.2 seconds\nProcess exited with code 0\nOutput:\n" + output) +
            "}}\n";
  }
  void patch(Rng& rng, int n) {
    const std::string id = "call_p" + std::to_string(n);
    head("response_item");
    out_ += R"({"type":"custom_tool_call","status":"completed","call_id":")" + id +
            R"(","name":"apply_patch","input":)" +
            json_text("*** Begin Patch\n*** Update File: src/lib.rs\n" + output_text(rng, 3000) + "\n*** End Patch") +
            "}}\n";
    head("response_item");
    // The output is a JSON object stored as a JSON string, hence the escaped quotes and the
    // doubled backslash, which becomes a line break at the second decoding.
    out_ += R"({"type":"custom_tool_call_output","call_id":")" + id +
            R"(","output":"{\"output\":\"Success. Updated the following files:\\nM src/lib.rs\\n\",\"metadata\":{\"exit_code\":0,\"duration_seconds\":0.0}}"}})"
            "\n";
  }
  void tokens() {
    head("event_msg");
    // Constant numbers that agree with each other: 29035 input plus 1234 output gives the total of
    // 30269, with the cached and reasoning counts not added on top.
    out_ += R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":29035,"cached_input_tokens":3456,)"
            R"("output_tokens":1234,"reasoning_output_tokens":576,"total_tokens":30269},"model_context_window":272000},)"
            R"("rate_limits":{"primary":{"used_percent":4.0,"window_minutes":300},"secondary":null}}})"
            "\n";
  }
  void reply(Rng& rng) {
    const std::string text = json_text(output_text(rng, 400 + rng.below(1500)));
    head("event_msg");
    out_ += R"({"type":"agent_message","message":)" + text + "}}\n";
    head("response_item");
    out_ += R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":)" + text + "}]}}\n";
  }

 private:
  std::string clock() { return quorl::bench::clock_text(++seq_); }
  std::string& out_;
  unsigned seq_ = 0;
};

std::string generate() {
  std::string out;
  // Size is tested between turns, so the last turn can run past the target; the extra 1 MiB leaves
  // room for that without moving the whole string.
  out.reserve(TARGET_BYTES + (1u << 20));
  Session s(out);
  Rng rng;
  s.session_meta(rng);
  int call = 0;
  while (out.size() < TARGET_BYTES) {
    s.turn_context();
    s.prompt(rng);
    // The count, 2 to 7, is drawn once in the initialiser; in the condition it would be drawn
    // again on every pass.
    for (int round = 0, rounds = 2 + static_cast<int>(rng.below(6)); round < rounds; ++round) {
      s.reasoning(rng);
      // About one round in five is a patch. Both branches advance the same counter, so no call id
      // is given to two calls.
      if (rng.below(5) == 0)
        s.patch(rng, ++call);
      else
        s.tool_call(rng, ++call);
      s.tokens();
    }
    s.reply(rng);
    s.tokens();
  }
  return out;
}

// Named like a rollout, so that its session id comes from the name.
quorl::bench::GeneratedFile rollout_file("rollout-quorl-codex-bench", ".jsonl",
                                         [](std::ostream& out) { out << generate(); });

void BM_ReadFloor(benchmark::State& state) { quorl::bench::read_floor(state, rollout_file.path()); }
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseCodexRollout(benchmark::State& state) {
  quorl::bench::parse_beside_floor(state, rollout_file.path(), quorl::ingest::codex::parse_codex_rollout);
}
BENCHMARK(BM_ParseCodexRollout)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
