#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace dozez::platform {

namespace {
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14; older kernels refuse it, which changes nothing
#endif
}  // namespace

void give_large_blocks_own_pages() {
  // A fixed threshold also turns glibc's dynamic raise off.
  static const bool set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)) == 1;
  (void)set;
}

void prepare_for_filling(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  auto* from = reinterpret_cast<void*>(begin);
  ::madvise(from, end - begin, MADV_HUGEPAGE);
  ::madvise(from, end - begin, kPopulateWrite);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace dozez::platform
