#include "huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quorl {

void advise_huge_pages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t BLOCK = uintptr_t{2} << 20;
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + BLOCK - 1) & ~(BLOCK - 1);
  const uintptr_t end = (at + bytes) & ~(BLOCK - 1);
  if (data == nullptr || end <= begin) return;
  // A refusal (no transparent huge pages here) leaves the usual pages.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace quorl
