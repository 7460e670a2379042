// The damage sweep's test program: its scenarios are generated from the
// sample homes before the tests run, one test each (sweep/scenarios.h).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "sweep/runner.h"
#include "sweep/scenarios.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace quorl::testing::sweep;
  const char* mode = std::getenv("QUORL_DAMAGE_SWEEP");
  for (Scenario& s : generate(mode && std::string_view(mode) == "full")) {
    const std::string name = s.name;
    ::testing::RegisterTest("DamageSweep", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [s = std::move(s)]() -> ::testing::Test* { return new ScenarioTest(s); });
  }
  return RUN_ALL_TESTS();
}
