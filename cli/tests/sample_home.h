#pragma once
// A test on a copy of the sample home, with the built engine run on it as the
// front end runs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_run.h"
#include "support/temp_tree.h"
#include "test_paths.h"

namespace quorl::testing {

class SampleHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(std::filesystem::path(testdata_dir()) / ".." / "examples" / "home", home_.path(),
                          std::filesystem::copy_options::recursive);
  }

  // The engine with `args`, on the copied home and the data directory `data`.
  EngineRun run(const std::vector<std::string>& args, const std::filesystem::path& data) {
    return run_engine(args, {.env = {{"QUORL_HOME", home_.path().string()},
                                     {"QUORL_DATA_DIR", data.string()},
                                     {"QUORL_RUNTIME_BUILD_ID", "0123456789abcdef0123"}}});
  }

  TempDir home_;
};

}  // namespace quorl::testing
