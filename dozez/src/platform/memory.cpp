#include "platform/memory.hpp"

#include <malloc.h>

namespace dozez::platform {

void give_large_blocks_own_pages() {
  // A fixed threshold also turns glibc's dynamic raise off.
  static const bool set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)) == 1;
  (void)set;
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace dozez::platform
