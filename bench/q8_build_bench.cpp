// `semantic-q8-build` over a 1,000,000 x 384 f32 matrix (1.5 GB), beside its
// floor: `cat` of the same matrix file to /dev/null. Both run as processes on
// a warm page cache; each build writes into a fresh output directory, so
// nothing is reused. Set QUORL_Q8_BENCH_ROWS and QUORL_Q8_BENCH_DIM to change
// the shape.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both benchmarks draw on one fixture that the first call to matrix() builds: it writes the
// matrix, group ids and metadata to a temporary directory, reads the matrix once, and removes the
// directory at program exit. Each benchmark turns those paths into a single shell command and
// times it whole, process start included. Throughput is counted from the matrix size alone, so the
// two rates compare directly.
uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  // Unset and empty both give the fallback. Parsing stops at the first non-digit, so "1e6" gives 1
  // and "abc" gives 0.
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

class Matrix {
 public:
  Matrix() : rows_(env_or("QUORL_Q8_BENCH_ROWS", 1'000'000)), dim_(env_or("QUORL_Q8_BENCH_DIM", 384)) {
    std::string pattern = (fs::temp_directory_path() / "quorl-q8-build-bench-XXXXXX").string();
    // mkdtemp fills in the X's in place, so root_ can only be taken from the buffer afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::mt19937 rng(42);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> row(dim_);
    std::ofstream m(root_ / "m.f32", std::ios::binary);
    std::ofstream g(root_ / "groups.txt", std::ios::binary);
    for (uint64_t r = 0; r < rows_; ++r) {
      for (auto& x : row) x = normal(rng);
      m.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 4));
      // One id per line in row order, cycling 0 to 999; a million rows make 1000 groups of 1000
      // rows.
      g << (r % 1000) << '\n';
    }
    // Closing flushes the stream buffers, so the processes started later see complete files.
    m.close();
    g.close();
    // The size must equal the length of m.f32: 1,000,000 x 384 x 4 = 1,536,000,000 bytes by
    // default.
    std::ofstream(root_ / "meta.json") << R"({"dim":)" << dim_
                                       << R"(,"commit":{"version":1,"generation":"00112233445566778899aabbccddeeff","rows":)"
                                       << rows_ << R"(,"matrix":{"size":)" << rows_ * dim_ * 4 << "}}}";
    // Warm the page cache for both contenders.
    run("cat '" + (root_ / "m.f32").string() + "' >/dev/null");
  }
  ~Matrix() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
  const fs::path& root() const { return root_; }
  uint64_t bytes() const { return rows_ * dim_ * 4; }

 private:
  uint64_t rows_, dim_;
  fs::path root_;
};

Matrix& matrix() {
  static Matrix m;
  return m;
}

void BM_CatMatrix(benchmark::State& state) {
  const std::string command = "cat '" + (matrix().root() / "m.f32").string() + "' >/dev/null";
  for (auto _ : state)
    if (!Matrix::run(command)) state.SkipWithError("cat failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * matrix().bytes()));
}
// The work happens in a child process, so wall time is measured rather than this process's own CPU
// time.
BENCHMARK(BM_CatMatrix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SemanticQ8Build(benchmark::State& state) {
  const fs::path& root = matrix().root();
  const fs::path out = root / "out";
  const std::string command = std::string("'") + QUORL_ENGINE_BIN + "' semantic-q8-build --numeric-groups" +
                              " --embeddings '" + (root / "m.f32").string() + "' --meta '" +
                              (root / "meta.json").string() + "' --groups '" + (root / "groups.txt").string() +
                              "' --output-dir '" + out.string() + "' >/dev/null";
  for (auto _ : state) {
    // Removing the previous output stays off the clock. On the first round nothing is there, which
    // is no error.
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(out, ec);
    state.ResumeTiming();
    if (!Matrix::run(command)) state.SkipWithError("semantic-q8-build failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * matrix().bytes()));
}
BENCHMARK(BM_SemanticQ8Build)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
