#pragma once
// The first write to a fresh page faults, and on the hosts the engine runs on
// a fault can cost more than the work done on the page. A large buffer that
// the calling thread is about to fill would take all of those faults on the
// critical path; these helpers take them on the worker pool instead.

#include <cstddef>
#include <vector>

namespace quorl {

// Below this many bytes the faults cost less than handing work to the pool.
inline constexpr size_t FIRST_TOUCH_MIN_BYTES = size_t{1} << 20;

// Writes one byte to every page of the `bytes` at `p` on the worker pool;
// nothing below FIRST_TOUCH_MIN_BYTES. The memory must be writable and hold
// no objects yet: its contents become unspecified.
void touch_pages(void* p, size_t bytes);

// Reserves room for `n` elements and touches the room beyond the current
// elements, so that the caller's resize or push_backs fault no page.
template <class T>
void reserve_touched(std::vector<T>& v, size_t n) {
  v.reserve(n);
  touch_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

}  // namespace quorl
