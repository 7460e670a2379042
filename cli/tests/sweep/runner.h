#pragma once
// One scenario of the damage sweep, as a test: a copy of its home, the runs
// of its sequence before and while the damage stands, the repair, and after
// every run the checks every damaged source must pass. On the first failed
// run the test stops and prints the shell commands that reproduce it.

#include <gtest/gtest.h>

#include "sweep/scenarios.h"

namespace quorl::testing::sweep {

class ScenarioTest : public ::testing::Test {
 public:
  explicit ScenarioTest(Scenario scenario) : scenario_(std::move(scenario)) {}
  void TestBody() override;

 private:
  Scenario scenario_;
};

}  // namespace quorl::testing::sweep
