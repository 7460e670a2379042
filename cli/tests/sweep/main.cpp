// The damage sweep's test program: its scenarios are generated from the
// sample homes before the tests run, one test each (sweep/scenarios.h).
// QUORL_DAMAGE_SWEEP=full runs the whole sweep, with QUORL_SWEEP_SAMPLES
// (default 0) more scenarios drawn from the whole space by QUORL_SWEEP_SEED.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "sweep/runner.h"
#include "sweep/scenarios.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace quorl::testing::sweep;
  auto number = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::stoull(v) : 0ull;
  };
  const char* mode = std::getenv("QUORL_DAMAGE_SWEEP");
  Generated g = generate(mode && std::string_view(mode) == "full", number("QUORL_SWEEP_SEED"),
                         number("QUORL_SWEEP_SAMPLES"));
  // On standard error: test discovery reads the list on standard output.
  if (!::testing::GTEST_FLAG(list_tests)) std::cerr << "sweep: " << g.coverage << "\n";
  for (Scenario& s : g.scenarios) {
    const std::string name = s.name;
    ::testing::RegisterTest("DamageSweep", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [s = std::move(s)]() -> ::testing::Test* { return new ScenarioTest(s); });
  }
  return RUN_ALL_TESTS();
}
