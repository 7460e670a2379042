#pragma once
// A test on a copy of the sample home, with the built engine run on it as the
// front end runs it.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine_run.h"
#include "home_fingerprint.h"
#include "publication_compare.h"
#include "support/temp_tree.h"
#include "test_paths.h"

namespace quorl::testing {

// The sample's SQLite stores, each below the home.
struct SqliteStore {
  std::string agent;
  std::string db;
};
// Names the store in test output.
inline void PrintTo(const SqliteStore& store, std::ostream* os) { *os << store.agent; }
inline const std::vector<SqliteStore> SAMPLE_SQLITE_STORES = {
    {"opencode", ".local/share/opencode/opencode.db"},
    {"crush", ".crush/crush.db"},
    {"cursor", ".config/Cursor/User/globalStorage/state.vscdb"},
};

// `text` as part of a test's name, which takes letters, digits and "_" only:
// "random bytes" gives "random_bytes".
inline std::string case_name(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return out;
}

// Copies the sample home into the existing directory `to`.
inline void copy_sample_home(const std::filesystem::path& to) {
  std::filesystem::copy(std::filesystem::path(testdata_dir()) / ".." / "examples" / "home", to,
                        std::filesystem::copy_options::recursive);
}

// The agent's row of a `stores` summary, from its start to the end of the
// object.
inline std::string stores_row(const std::string& doc, const std::string& agent) {
  const size_t at = doc.find(R"("name":")" + agent + "\"");
  if (at == std::string::npos) return {};
  const size_t start = doc.rfind("{\"files\":", at);
  return doc.substr(start, doc.find('}', at) + 1 - start);
}

// The engine with `args` on the home `home` and the data directory `data`,
// with the variables of `env` besides.
inline EngineRun run_on_home(const std::vector<std::string>& args, const std::filesystem::path& home,
                             const std::filesystem::path& data, std::map<std::string, std::string> env = {}) {
  env["QUORL_HOME"] = home.string();
  env["QUORL_DATA_DIR"] = data.string();
  env["QUORL_RUNTIME_BUILD_ID"] = "0123456789abcdef0123";
  return run_engine(args, {.env = std::move(env)});
}

// What makes the stores at `databases` move from the `from`-th read of each
// in a run on: the engine's test seam, which moves a store's generation
// without writing it (ingest/store_seam.h).
inline std::map<std::string, std::string> moving_stores(const std::vector<std::filesystem::path>& databases,
                                                        int from) {
  std::string lines;
  for (const std::filesystem::path& db : databases) lines += std::to_string(from) + " " + db.string() + "\n";
  return {{"QUORL_TEST_MOVING_STORES", lines}};
}

// The same for stores written between two reads of a run from the `from`-th
// read on, and during none: each read finds them steady, and each a new
// state.
inline std::map<std::string, std::string> written_stores(const std::vector<std::filesystem::path>& databases,
                                                         int from) {
  std::string lines;
  for (const std::filesystem::path& db : databases) lines += std::to_string(from) + " " + db.string() + "\n";
  return {{"QUORL_TEST_WRITTEN_STORES", lines}};
}

class SampleHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { copy_sample_home(home_.path()); }

  // The engine with `args`, on the copied home and the data directory `data`.
  EngineRun run(const std::vector<std::string>& args, const std::filesystem::path& data) {
    return run_on_home(args, home_.path(), data);
  }

  TempDir home_;
};

// A test on a copy of the sample home that it can replace by a fresh copy,
// also after it switched to another user.
class FreshHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_home(); }

  void fresh_home() {
    home_.emplace();
    copy_sample_home(home_->path());
  }
  std::filesystem::path home() const { return home_->path(); }
  // The engine with `args`, on the home and the data directory `data`.
  EngineRun run(const std::vector<std::string>& args, const std::filesystem::path& data) const {
    return run_on_home(args, home(), data);
  }
  // The same, checking that the engine left the home as it found it.
  EngineRun index(const std::vector<std::string>& args, const std::filesystem::path& data) const {
    const std::string before = store_fingerprint(home());
    EngineRun r = run(args, data);
    EXPECT_EQ(store_fingerprint(home()), before) << "the engine changed the home";
    return r;
  }

  // The next run in `data` warns of nothing, leaves no health record and
  // publishes what a cold index of the home does.
  void expect_next_run_as_cold(const std::filesystem::path& data) const {
    EngineRun r = run({"index"}, data);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(warning_lines(r.err), std::vector<std::string>{}) << r.err;
    EXPECT_FALSE(std::filesystem::exists(data / ".source-health.json")) << read_file(data / ".source-health.json");
    TempDir cold;
    ASSERT_EQ(run({"index"}, cold.path()).status, 0);
    EXPECT_EQ(publication_differences(data, cold.path()), std::vector<std::string>{});
  }

  std::optional<TempDir> home_;
};

}  // namespace quorl::testing
