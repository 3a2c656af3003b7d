#pragma once
// Handing memory back to the operating system.

namespace dozez::platform {

// Returns the allocator's free memory to the system, so that the resident size falls again after
// a burst (a large request body). Takes a few milliseconds on a large heap and holds the
// allocator's locks meanwhile: call it from a blocking worker, not an I/O thread.
void release_free_memory();

}  // namespace dozez::platform
