#pragma once
// Large buffers that a run fills once (a state file read whole, a result
// vector built in place) fault in one small page at a time, and on virtual
// machines each fault of fresh memory costs microseconds. Advising
// transparent huge pages over such a buffer before its first touch takes 512
// times fewer faults. A hint only: nothing else changes when the system
// declines it.

#include <cstddef>
#include <vector>

namespace quorl {

// Advises huge pages for the whole 2 MiB blocks inside [data, data + bytes);
// a buffer holding none is left alone.
void advise_huge_pages(void* data, size_t bytes);

// The same over a vector's reserved storage.
template <class T>
void advise_huge_pages(std::vector<T>& v) {
  advise_huge_pages(static_cast<void*>(v.data()), v.capacity() * sizeof(T));
}

}  // namespace quorl
