#pragma once
// Work on the pool that tells the thread waiting for it when it has passed a
// point, such as having read a file that may then go. The wait also ends
// when the work ends without reaching the point (it threw first), so no wait
// outlives its task.

#include <tbb/task_group.h>

#include <atomic>
#include <latch>
#include <utility>

namespace quorl::cli {

class SignalledTask {
 public:
  SignalledTask() = default;
  SignalledTask(const SignalledTask&) = delete;
  SignalledTask& operator=(const SignalledTask&) = delete;

  // Queues `work` on `group`; the work calls signal() at its point.
  template <class Work>
  void run(tbb::task_group& group, Work&& work) {
    group.run([this, work = std::forward<Work>(work)] {
      // Whatever way the work ends, the waiting thread is let go.
      struct Release {
        SignalledTask& task;
        ~Release() { task.release(); }
      } release{*this};
      work();
    });
  }

  // The work reached its point. Only the first call counts.
  void signal() {
    signalled_.store(true, std::memory_order_release);
    release();
  }

  // Returns once the work signalled or ended: true when it signalled. A
  // work that ended without signalling has failed; the group's wait reports
  // how.
  bool wait() {
    passed_.wait();
    return signalled_.load(std::memory_order_acquire);
  }

 private:
  void release() {
    if (!released_.exchange(true, std::memory_order_acq_rel)) passed_.count_down();
  }

  std::latch passed_{1};
  std::atomic<bool> released_{false};
  std::atomic<bool> signalled_{false};
};

}  // namespace quorl::cli
