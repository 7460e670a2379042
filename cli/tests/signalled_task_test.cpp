#include "signalled_task.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace quorl::cli {
namespace {

// Runs `body` on a thread of its own and fails, ending the process, when it
// has not returned in time: a wait that never ends must not hang the suite.
void ends_in_time(std::string_view what, const std::function<void()>& body) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread runner([&] {
    body();
    ended.set_value();
  });
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
    std::fprintf(stderr, "%.*s: the wait did not end within 20 s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  runner.join();
}

// Runs `body` in time on two workers, one of its own even on one CPU for
// the work that goes on past the point.
void on_two_workers(std::string_view what, const std::function<void()>& body) {
  ends_in_time(what, [&] {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
    tbb::task_arena two(2);
    two.execute(body);
  });
}

TEST(SignalledTask, TheWaitEndsAtTheSignalWhileTheWorkGoesOn) {
  on_two_workers("signalled", [] {
    tbb::task_group group;
    SignalledTask task;
    std::latch started(1);
    std::latch may_end(1);
    std::atomic<bool> ended{false};
    task.run(group, [&] {
      started.count_down();
      task.signal();
      task.signal();  // only the first counts
      may_end.wait();
      ended = true;
    });
    // Started elsewhere: a wait that ran the work here would never return.
    started.wait();
    EXPECT_TRUE(task.wait());
    EXPECT_FALSE(ended);
    may_end.count_down();
    group.wait();
    EXPECT_TRUE(ended);
  });
}

// With one worker nobody else takes the queued work; a cancelled group never
// runs it. Either way the wait ends, and tells how the work went.
TEST(SignalledTask, OnOneWorkerTheWaitRunsTheWorkOrFindsItDropped) {
  enum class Want { signalled, not_signalled, failure };
  struct Case {
    std::string_view name;
    std::function<void(SignalledTask&)> work;
    bool cancel;
    Want want;
  };
  const auto failing = [](SignalledTask&) { throw std::bad_alloc(); };
  for (const Case& c : std::initializer_list<Case>{
           {"signals", [](SignalledTask& t) { t.signal(); }, false, Want::signalled},
           {"fails before its point", failing, false, Want::failure},
           {"ends without its point", [](SignalledTask&) {}, false, Want::not_signalled},
           {"fails past its point",
            [](SignalledTask& t) {
              t.signal();
              throw std::runtime_error("late");
            },
            false, Want::failure},
           {"in a cancelled group", failing, true, Want::not_signalled},
       }) {
    ends_in_time(c.name, [&] {
      tbb::task_arena one(1);
      one.execute([&] {
        tbb::task_group group;
        SignalledTask task;
        std::atomic<bool> ran{false};
        task.run(group, [&] {
          ran = true;
          c.work(task);
        });
        if (c.cancel) group.cancel();
        switch (c.want) {
          case Want::signalled: EXPECT_TRUE(task.wait()) << c.name; break;
          case Want::not_signalled: EXPECT_FALSE(task.wait()) << c.name; break;
          case Want::failure: EXPECT_ANY_THROW(task.wait()) << c.name; break;
        }
        EXPECT_EQ(ran, !c.cancel) << c.name;
        EXPECT_NO_THROW(group.wait()) << c.name;
      });
    });
  }
}

// Work that fails before its point, as an allocation failure in the count
// would: the wait ends and reports the failure, wherever the work ran.
TEST(SignalledTask, WorkThatThrowsFirstDoesNotLeaveTheWaitForGood) {
  ends_in_time("throws first", [] {
    tbb::task_group group;
    SignalledTask task;
    task.run(group, [] { throw std::bad_alloc(); });
    EXPECT_THROW(task.wait(), std::bad_alloc);
    EXPECT_NO_THROW(group.wait());
  });
}

// The same for work already running elsewhere when the wait begins.
TEST(SignalledTask, WorkThatThrowsFirstElsewhereLetsTheWaitGo) {
  on_two_workers("throws first elsewhere", [] {
    tbb::task_group group;
    SignalledTask task;
    std::latch started(1);
    std::latch may_fail(1);
    task.run(group, [&] {
      started.count_down();
      may_fail.wait();
      throw std::bad_alloc();
    });
    started.wait();
    may_fail.count_down();
    EXPECT_THROW(task.wait(), std::bad_alloc);
    EXPECT_NO_THROW(group.wait());
  });
}

// Past the point the waiter has gone on: the group's wait reports the failure.
TEST(SignalledTask, AFailurePastThePointIsTheGroups) {
  on_two_workers("fails late", [] {
    tbb::task_group group;
    SignalledTask task;
    std::latch started(1);
    std::latch may_fail(1);
    task.run(group, [&] {
      started.count_down();
      task.signal();
      may_fail.wait();
      throw std::bad_alloc();
    });
    started.wait();
    EXPECT_TRUE(task.wait());
    may_fail.count_down();
    EXPECT_THROW(group.wait(), std::bad_alloc);
  });
}

TEST(SignalledTask, WorkThatEndsWithoutItsPointLetsTheWaitGo) {
  ends_in_time("ends without", [] {
    tbb::task_group group;
    SignalledTask task;
    task.run(group, [] {});
    EXPECT_FALSE(task.wait());
    group.wait();
  });
}

}  // namespace
}  // namespace quorl::cli
