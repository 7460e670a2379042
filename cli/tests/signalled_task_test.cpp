#include "signalled_task.h"

#include <gtest/gtest.h>
#include <tbb/task_group.h>

#include <atomic>
#include <latch>
#include <new>

namespace quorl::cli {
namespace {

TEST(SignalledTask, TheWaitEndsAtTheSignalWhileTheWorkGoesOn) {
  tbb::task_group group;
  SignalledTask task;
  std::latch may_end(1);
  std::atomic<bool> ended{false};
  task.run(group, [&] {
    task.signal();
    task.signal();  // only the first counts
    may_end.wait();
    ended = true;
  });
  EXPECT_TRUE(task.wait());
  EXPECT_FALSE(ended);
  may_end.count_down();
  group.wait();
  EXPECT_TRUE(ended);
}

// Work that fails before its point, as an allocation failure in the count
// would: the wait ends, and the group's wait reports the failure.
TEST(SignalledTask, WorkThatThrowsFirstDoesNotLeaveTheWaitForGood) {
  tbb::task_group group;
  SignalledTask task;
  task.run(group, [] { throw std::bad_alloc(); });
  EXPECT_FALSE(task.wait());
  EXPECT_THROW(group.wait(), std::bad_alloc);
}

TEST(SignalledTask, WorkThatEndsWithoutItsPointLetsTheWaitGo) {
  tbb::task_group group;
  SignalledTask task;
  task.run(group, [] {});
  EXPECT_FALSE(task.wait());
  group.wait();
}

}  // namespace
}  // namespace quorl::cli
