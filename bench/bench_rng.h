#pragma once
// Deterministic benchmark inputs: the same bytes on every run, so that
// figures compare across runs and builds. A random source, text shaped like
// tool output, and generated files that live as long as the benchmark.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/file_identity.h"
#include "fs/source_read.h"
#include "intake.h"
#include "json/writer.h"

namespace quorl::bench {

struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

constexpr std::string_view OUTPUT_WORDS[] = {
    "src/components/SearchBox.tsx", "PASS", "FAIL", "expected", "received", "undefined", "function", "return",
    "const",  "=>", "{", "}", "(", ")", "\"quoted\"", "\t", "error:", "warning:", "at", "line", "42:17", "npm",
    "test", "--watch", "import", "from", "'react'", "props.onChange", "=", "null", "true", "assert.equal(a, b)",
    "TypeError:", "Cannot", "read", "properties", "of", "[object Object]", "0.013s"};
// Real stores hold about one non-ASCII character per 200 bytes.
constexpr std::string_view OUTPUT_NON_ASCII[] = {"caf\u00e9", "\u2014", "\u2502", "\u2514\u2500\u2500", "\u2713"};

// Text like a tool's output: words, spaces and many line breaks.
inline std::string output_text(Rng& rng, size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    out += rng.below(36) == 0 ? OUTPUT_NON_ASCII[rng.below(std::size(OUTPUT_NON_ASCII))]
                              : OUTPUT_WORDS[rng.below(std::size(OUTPUT_WORDS))];
    out += rng.below(9) == 0 ? '\n' : ' ';
  }
  return out;
}

// `s` as a quoted JSON string.
inline std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// "mm:ss.mmmZ" for the `seq`th millisecond: the tail of a timestamp that
// moves on with every line.
inline std::string clock_text(unsigned seq) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u.%03uZ", (seq / 60000) % 60, (seq / 1000) % 60, seq % 1000);
  return buf;
}

// A file in the temporary directory named "{name}-{pid}{extension}", written
// by `write` on first use and removed when the benchmark ends.
class GeneratedFile {
 public:
  GeneratedFile(std::string_view name, std::string_view extension, std::function<void(std::ostream&)> write)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()) + std::string(extension))),
        write_(std::move(write)) {}
  ~GeneratedFile() {
    std::error_code ec;
    if (written_) std::filesystem::remove(path_, ec);
  }
  GeneratedFile(const GeneratedFile&) = delete;
  GeneratedFile& operator=(const GeneratedFile&) = delete;

  const std::filesystem::path& path() {
    if (!written_) {
      std::ofstream out(path_, std::ios::binary);
      write_(out);
      written_ = true;
    }
    return path_;
  }

 private:
  std::filesystem::path path_;
  std::function<void(std::ostream&)> write_;
  bool written_ = false;
};

// The floor a parser is measured against: the whole file read into a buffer
// kept from read to read (and from run to run of the benchmark), as a worker
// reuses its buffer from file to file. A fresh buffer would measure page
// faults instead. Gives the bytes read.
inline size_t plain_read(const std::filesystem::path& path) {
  static std::string buffer;
  const auto size = static_cast<size_t>(std::filesystem::file_size(path));
  if (buffer.size() < size) buffer.resize(size);
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto n = read_up_to(fd.get(), buffer.data(), size);
  if (!n || *n != size) std::abort();
  return *n;
}

inline void read_floor(benchmark::State& state, const std::filesystem::path& path) {
  size_t bytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bytes = plain_read(path));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// A parser's throughput over one file, `parse(path, tally)` giving messages
// and events, with the floor's reads interleaved with its parses (outside the
// timing) so that both see the same machine load: the counters parser_MB/s,
// floor_MB/s and of_floor, the parser's speed as a share of the floor's. For
// a compressed file, `plain` names the same text uncompressed: the floor reads
// it, and throughput counts its bytes.
template <class Parse>
void parse_beside_floor(benchmark::State& state, const std::filesystem::path& path, Parse&& parse,
                        std::optional<std::filesystem::path> plain = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  const std::filesystem::path& floor = plain ? *plain : path;
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(floor));
  size_t messages = 0, events = 0;
  Clock::duration parsing{}, reading{};
  for (auto _ : state) {
    const auto start = Clock::now();
    IntakeTally tally;
    auto parsed = parse(path, tally);
    messages = parsed.messages.size();
    events = parsed.events.size();
    benchmark::DoNotOptimize(parsed);
    parsing += Clock::now() - start;
    state.PauseTiming();
    const auto floor_start = Clock::now();
    benchmark::DoNotOptimize(plain_read(floor));
    reading += Clock::now() - floor_start;
    state.ResumeTiming();
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  const double parse_s = std::chrono::duration<double>(parsing).count();
  const double read_s = std::chrono::duration<double>(reading).count();
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["events"] = static_cast<double>(events);
  state.counters["parser_MB/s"] = total / parse_s / 1e6;
  state.counters["floor_MB/s"] = total / read_s / 1e6;
  state.counters["of_floor"] = read_s / parse_s;
}

}  // namespace quorl::bench
