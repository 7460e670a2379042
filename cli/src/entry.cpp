#include "entry.h"

#include <cstdio>

namespace quorl::cli {

int spawn_main_thread(int, char**) {
  std::fputs("Error: not implemented yet\n", stderr);
  return 1;
}

}  // namespace quorl::cli
