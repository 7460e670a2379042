// Throughput of the pi session parser on a generated ~50 MB session shaped
// like a long working session: turns of assistant messages with thinking,
// text and tool calls, tool results with long outputs, shell commands, model
// and thinking-level changes, the odd rewind that leaves an abandoned branch
// and the odd compaction. The same session is parsed plain and gzipped, each
// reported per thread (one core) beside its floor measured in the same run:
// a plain read of the uncompressed file into a buffer reused from read to
// read (BM_ReadFloor, and the floor_MB/s and of_floor counters).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "bench_rng.h"
#include "ingest/pi/session.h"

namespace {

constexpr size_t TARGET_BYTES = 50u << 20;

using quorl::bench::json_text;
using quorl::bench::output_text;
using quorl::bench::Rng;

class Session {
 public:
  explicit Session(std::string& out) : out_(out) {}

  void header() {
    out_ += R"({"type":"session","version":3,"id":"6c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4e5","timestamp":"2025-11-20T09:00:00.000Z","cwd":"/home/dev/projects/notes-app"})";
    out_ += '\n';
    entry("model_change", R"("provider":"anthropic","modelId":"model-large-1")");
    entry("thinking_level_change", R"("thinkingLevel":"medium")");
  }
  void prompt(Rng& rng) {
    message(R"({"role":"user","content":[{"type":"text","text":)" + json_text(output_text(rng, 200 + rng.below(800))) +
            R"(}],"timestamp":1763629200000})");
  }
  // One assistant message with thinking, text and up to three tool calls,
  // followed by the results of its calls.
  void round(Rng& rng) {
    std::string content = R"([{"type":"thinking","thinking":)" + json_text(output_text(rng, 300 + rng.below(2000))) +
                          R"(,"thinkingSignature":"sig"},{"type":"text","text":)" +
                          json_text(output_text(rng, 100 + rng.below(600))) + "}";
    const int calls = static_cast<int>(rng.below(4));
    std::string ids[3];
    for (int i = 0; i < calls; ++i) {
      ids[i] = "toolu_" + std::to_string(++call_);
      content += R"(,{"type":"toolCall","id":")" + ids[i] + R"(","name":"read","arguments":{"path":"src/module_)" +
                 std::to_string(call_ % 97) + R"(.ts","offset":1,"limit":400}})";
    }
    content += ']';
    message(R"({"role":"assistant","content":)" + content +
            R"(,"api":"messages","provider":"anthropic","model":"model-large-1","usage":{"input":1200,"output":340,"cacheRead":9000,"cacheWrite":0,"cost":{"input":0.1,"output":0.2,"total":0.3}},"stopReason":"toolUse","timestamp":1763629201000})");
    for (int i = 0; i < calls; ++i) {
      const size_t bytes = 500 + rng.below(rng.below(4) == 0 ? 30000 : 5000);
      message(R"({"role":"toolResult","toolCallId":")" + ids[i] +
              R"(","toolName":"read","content":[{"type":"text","text":)" + json_text(output_text(rng, bytes)) +
              R"(}],"isError":false,"timestamp":1763629202000})");
    }
  }
  void bash(Rng& rng) {
    message(R"({"role":"bashExecution","command":"npm test -- --run","output":)" +
            json_text(output_text(rng, 500 + rng.below(8000))) +
            R"(,"exitCode":0,"cancelled":false,"truncated":false,"timestamp":1763629203000})");
  }
  // The person goes back a few entries and asks again: what followed that
  // point stays in the file as an abandoned branch.
  void rewind(Rng& rng) {
    if (seq_ > 8) parent_ = seq_ - 1 - rng.below(6);
  }
  void compaction(Rng& rng) {
    entry("compaction", R"("summary":)" + json_text(output_text(rng, 3000)) + R"(,"tokensBefore":150000)");
  }

 private:
  std::string id(unsigned n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", n * 2654435761u);
    return buf;
  }
  void entry(std::string_view type, const std::string& body) {
    const unsigned n = ++seq_;
    out_ += R"({"type":")";
    out_ += type;
    out_ += R"(","id":")" + id(n) + '"';
    if (parent_) out_ += R"(,"parentId":")" + id(parent_) + '"';
    out_ += R"(,"timestamp":"2025-11-20T09:)" + quorl::bench::clock_text(n) + "\"," + body + "}\n";
    parent_ = n;
  }
  void message(const std::string& message) { entry("message", R"("message":)" + message); }

  std::string& out_;
  unsigned seq_ = 0;
  unsigned parent_ = 0;
  unsigned call_ = 0;
};

std::string generate() {
  std::string out;
  out.reserve(TARGET_BYTES + (1u << 20));
  Session s(out);
  Rng rng;
  s.header();
  for (int turn = 0; out.size() < TARGET_BYTES; ++turn) {
    if (turn % 40 == 39) s.rewind(rng);
    if (turn % 150 == 149) s.compaction(rng);
    s.prompt(rng);
    for (int r = 0, rounds = 1 + static_cast<int>(rng.below(6)); r < rounds; ++r) s.round(rng);
    if (rng.below(4) == 0) s.bash(rng);
  }
  return out;
}

const std::string& session_text() {
  static const std::string text = generate();
  return text;
}

std::string gzipped(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

quorl::bench::GeneratedFile plain_file("quorl-pi-bench", ".jsonl", [](std::ostream& out) { out << session_text(); });
quorl::bench::GeneratedFile gzip_file("quorl-pi-bench", ".jsonl.gz",
                                      [](std::ostream& out) { out << gzipped(session_text()); });

quorl::ingest_cache::ParsedRead parse(const std::filesystem::path& path, quorl::IntakeTally& tally) {
  return quorl::ingest::pi::parse_pi_session(path, std::nullopt, tally);
}

void BM_ReadFloor(benchmark::State& state) { quorl::bench::read_floor(state, plain_file.path()); }
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParsePiSession(benchmark::State& state) {
  quorl::bench::parse_beside_floor(state, plain_file.path(), parse);
}
BENCHMARK(BM_ParsePiSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParsePiSessionGzip(benchmark::State& state) {
  quorl::bench::parse_beside_floor(state, gzip_file.path(), parse, plain_file.path());
}
BENCHMARK(BM_ParsePiSessionGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
