#pragma once
// A value computed on a thread of its own while the run goes on.

#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace quorl::cli {

template <class T>
class Beside {
 public:
  template <class F>
  explicit Beside(F&& f)
      : thread_([this, f = std::forward<F>(f)]() mutable {
          try {
            value_.emplace(f());
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Waits for the value; rethrows what computing it threw. Once only.
  T take() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: joined before the results above go
};

}  // namespace quorl::cli
