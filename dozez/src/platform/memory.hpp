#pragma once
// Handing memory back to the operating system, and taking it in large pieces.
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

// How many bytes to ask the allocator for, at least `size`, so that a block on pages of its own
// (from kOwnPagesFrom up) has a mapping of whole huge pages, which the kernel then places on a
// huge-page boundary.
std::size_t huge_page_block(std::size_t size);

// Asks for huge pages over the mapping of a fresh block of `bytes` at `block` (as huge_page_block
// sized it), before any of it is touched: each fresh page costs a fault on its first touch, dear
// on a virtual machine, and a huge page is one fault for 512 pages. A hint; without huge pages
// the block takes small ones. The first touch of a huge page may stall while the kernel compacts
// memory: a block that an I/O thread fills is mapped in beforehand (map_in) on a blocking worker.
void prefer_huge_pages(void* block, std::size_t bytes);

// Touches each page of [data, data + size) so that it is mapped in now: writes over those bytes.
// Finding a huge page may stall while the kernel compacts memory: call it from a blocking worker,
// not an I/O thread.
void map_in(char* data, std::size_t size);

}  // namespace dozez::platform
