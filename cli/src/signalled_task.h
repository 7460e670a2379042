#pragma once
// Work on the pool that tells the thread waiting for it when it has passed a
// point, such as having read a file that may then go. The wait also ends
// when the work ends without reaching the point, and when it never starts:
// with one worker nobody else takes it, and a cancelled group drops it.

#include <tbb/task_group.h>

#include <atomic>
#include <exception>
#include <latch>
#include <utility>

namespace quorl::cli {

class SignalledTask {
 public:
  SignalledTask() = default;
  SignalledTask(const SignalledTask&) = delete;
  SignalledTask& operator=(const SignalledTask&) = delete;

  // Queues `work` on `group`; the work calls signal() at its point. The task
  // must outlive the work.
  template <class Work>
  void run(tbb::task_group& group, Work&& work) {
    group_ = &group;
    group.run([this, work = std::forward<Work>(work)] {
      started_.store(true, std::memory_order_release);
      try {
        work();
      } catch (...) {
        // Past the point the waiter has gone on: the group's wait reports
        // the failure. Before it, the waiter does.
        if (signalled_.load(std::memory_order_acquire)) throw;
        failure_ = std::current_exception();
      }
      release();
    });
  }

  // The work reached its point. Only the first call counts.
  void signal() {
    signalled_.store(true, std::memory_order_release);
    release();
  }

  // Returns once the work signalled or ended: true when it signalled, false
  // when it ended without its point or never ran. A failure before the point
  // is thrown here; one past it by the group's wait, or by this one when the
  // work had not started: the wait then runs it here (or finds it dropped),
  // waiting for the whole group, since nothing else may ever run it.
  bool wait() {
    if (started_.load(std::memory_order_acquire))
      passed_.wait();
    else
      group_->wait();
    if (failure_) std::rethrow_exception(failure_);
    return signalled_.load(std::memory_order_acquire);
  }

 private:
  void release() {
    if (!released_.exchange(true, std::memory_order_acq_rel)) passed_.count_down();
  }

  tbb::task_group* group_ = nullptr;
  std::latch passed_{1};
  std::atomic<bool> started_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> signalled_{false};
  std::exception_ptr failure_;  // of the work, before its point
};

}  // namespace quorl::cli
