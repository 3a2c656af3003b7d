#include "argon2_memory.hpp"

#include <argon2.h>

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vesk::crypto::argon2_memory {

#if defined(__linux__)
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Huge-page sized and aligned once the region holds at least one huge page; the same rule
// on release finds the length again from the size libargon2 passes back.
std::size_t mapped_length(std::size_t bytes) {
  return round_up(bytes, bytes >= kHugePage ? kHugePage : page_size());
}

// Maps `length` bytes at an address aligned to `align` by mapping more and giving the slack
// at both ends back.
void* map_aligned(std::size_t length, std::size_t align) {
  if (align <= page_size()) {
    void* region =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return region == MAP_FAILED ? nullptr : region;
  }
  const std::size_t total = length + align;
  void* raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + align - 1) / align * align;
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = aligned + length;
  if (start + total > end) munmap(reinterpret_cast<void*>(end), start + total - end);
  return reinterpret_cast<void*>(aligned);
}

// Faults every page in now, in one call where the kernel has it (Linux 5.14).
void populate(void* region, std::size_t length) {
  if (madvise(region, length, MADV_POPULATE_WRITE) == 0) return;
  auto* bytes = static_cast<volatile std::uint8_t*>(region);
  for (std::size_t at = 0; at < length; at += page_size()) bytes[at] = 0;
}

}  // namespace

int allocate(std::uint8_t** memory, std::size_t bytes) {
  const std::size_t length = mapped_length(bytes);
  const bool huge = length % kHugePage == 0;
  void* region = map_aligned(length, huge ? kHugePage : page_size());
  if (region == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  // Refused where the kernel has no transparent huge pages: small pages then, as before.
  if (huge) (void)madvise(region, length, MADV_HUGEPAGE);
  populate(region, length);
  *memory = static_cast<std::uint8_t*>(region);
  return ARGON2_OK;
}

void release(std::uint8_t* memory, std::size_t bytes) {
  if (memory != nullptr) munmap(memory, mapped_length(bytes));
}

#else

int allocate(std::uint8_t** memory, std::size_t bytes) {
  *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void release(std::uint8_t* memory, std::size_t) { std::free(memory); }

#endif

}  // namespace vesk::crypto::argon2_memory
