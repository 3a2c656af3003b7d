#pragma once
// Handing memory back to the operating system.
#include <cstddef>

namespace dozez::platform {

// Blocks this large or larger (a large request body) get pages of their own that go back to the
// system when freed. Without it glibc raises the threshold after the first such free, and later
// large blocks stay in the per-thread heaps, kept long after their request. Takes effect once per
// process; later calls do nothing.
inline constexpr std::size_t kOwnPagesFrom = 1024 * 1024;
void give_large_blocks_own_pages();

// Returns the allocator's free memory to the system, so that the resident size falls again after
// a burst (a large request body). Takes a few milliseconds on a large heap and holds the
// allocator's locks meanwhile: call it from a blocking worker, not an I/O thread.
void release_free_memory();

}  // namespace dozez::platform
