#include "first_touch.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace quorl {

void touch_pages(void* p, size_t bytes) {
  if (bytes < FIRST_TOUCH_MIN_BYTES) return;
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // volatile: the stores must happen although nothing reads them.
  volatile char* const base = static_cast<char*>(p);
  // The first byte, then the start of every later page the range reaches.
  base[0] = 0;
  const size_t lead = (page - reinterpret_cast<uintptr_t>(p) % page) % page;
  if (lead >= bytes) return;
  const size_t pages = (bytes - lead + page - 1) / page;
  // 2 MiB per task: a huge page each where the heap has them.
  const size_t per_task = std::max<size_t>(1, (size_t{2} << 20) / page);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pages, per_task), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t k = r.begin(); k != r.end(); ++k) base[lead + k * page] = 0;
  });
}

}  // namespace quorl
