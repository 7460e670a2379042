// The ownership verdict asks for corpus.db's state several times per run. A
// WAL-mode database is read from a private copy, so the first ask copies it
// whole; later asks while its family is unchanged reuse that read. Measured on
// a 200 MB WAL-mode corpus.db with a non-empty WAL: the first (cold) ask, a
// repeated ask, and the floor of the cold one: copying the file alone.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ownership/corpus_state.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* OWNER = "0123456789abcdef0123";

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

class Corpus {
 public:
  Corpus() {
    std::string pattern = (fs::temp_directory_path() / "quorl-corpus-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    sqlite3* db = nullptr;
    if (sqlite3_open((dir_ / "corpus.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
             "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
             "CREATE TABLE msgs(id INTEGER PRIMARY KEY, text TEXT);"
             "INSERT INTO meta VALUES('build_id','" + std::string(OWNER) + "');");
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 200000) "
             "INSERT INTO msgs(text) SELECT hex(randomblob(500)) FROM n;");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO msgs(text) VALUES('in the wal');");
    sqlite3_close(db);  // the last connection checkpoints; append to the WAL again below
    if (sqlite3_open((dir_ / "corpus.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "PRAGMA wal_autocheckpoint=0; INSERT INTO msgs(text) VALUES('in the wal');");
    // Leave the WAL behind without a checkpoint: the process keeps this
    // connection open for the whole run.
    db_ = db;
    ::setenv("QUORL_RUNTIME_BUILD_ID", OWNER, 1);
  }
  ~Corpus() {
    sqlite3_close(db_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path db() const { return dir_ / "corpus.db"; }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
  sqlite3* db_ = nullptr;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void set_counters(benchmark::State& state) {
  state.counters["db_MB"] = static_cast<double>(fs::file_size(corpus().db())) / 1e6;
  state.counters["wal_KB"] = static_cast<double>(fs::file_size(corpus().db().string() + "-wal")) / 1e3;
}

void BM_CorpusStateFirstAsk(benchmark::State& state) {
  for (auto _ : state) {
    quorl::ownership::forget_corpus_state_reads();
    auto probe = quorl::ownership::check_corpus_db_state(corpus().db(), OWNER);
    if (probe.kind != quorl::ownership::CorpusOwnerProbe::Kind::Current) state.SkipWithError(probe.text.c_str());
  }
  set_counters(state);
}
BENCHMARK(BM_CorpusStateFirstAsk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorpusStateRepeatedAsk(benchmark::State& state) {
  quorl::ownership::forget_corpus_state_reads();
  quorl::ownership::check_corpus_db_state(corpus().db(), OWNER);
  for (auto _ : state) {
    auto probe = quorl::ownership::check_corpus_db_state(corpus().db(), OWNER);
    if (probe.kind != quorl::ownership::CorpusOwnerProbe::Kind::Current) state.SkipWithError(probe.text.c_str());
  }
  set_counters(state);
}
BENCHMARK(BM_CorpusStateRepeatedAsk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a first ask: copying the database and its WAL, flushed.
void BM_CopyFloor(benchmark::State& state) {
  const fs::path copy = corpus().dir() / "floor.db";
  for (auto _ : state) {
    fs::copy_file(corpus().db(), copy, fs::copy_options::overwrite_existing);
    fs::copy_file(corpus().db().string() + "-wal", copy.string() + "-wal", fs::copy_options::overwrite_existing);
    fs::remove(copy);
    fs::remove(copy.string() + "-wal");
  }
  set_counters(state);
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
