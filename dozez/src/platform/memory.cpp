#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace dozez::platform {

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// glibc maps a block on pages of its own with a 16-byte header ahead of the data and the size
// rounded up to 16 and then to whole pages: a request of whole huge pages less 32 bytes maps
// exactly those huge pages.
constexpr std::size_t kBlockOverhead = 32;

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void give_large_blocks_own_pages() {
  // A fixed threshold also turns glibc's dynamic raise off.
  static const bool set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)) == 1;
  (void)set;
}

void release_free_memory() { ::malloc_trim(0); }

std::size_t huge_page_block(std::size_t size) {
  const std::size_t pages = (size + kBlockOverhead + kHugePage - 1) / kHugePage;
  return pages * kHugePage - kBlockOverhead;
}

void prefer_huge_pages(void* block, std::size_t bytes) {
  const std::uintptr_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const auto first = start & ~(page - 1);
  const auto last = (start + bytes + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void map_in(char* data, std::size_t size) {
  const std::uintptr_t page = page_size();
  if (size == 0) return;
  // A byte of every page the range touches.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  for (std::uintptr_t at = start; at < start + size; at = (at & ~(page - 1)) + page)
    *reinterpret_cast<volatile char*>(at) = 0;
}

}  // namespace dozez::platform
