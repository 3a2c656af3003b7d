#pragma once
// Working memory for libargon2, handed over through its allocation hook
// (argon2_context.allocate_cbk and free_cbk). A fresh allocation of 64 MiB costs more in page
// faults than the hashing itself takes; these map the region at once, backed by transparent
// huge pages where the kernel offers them, and fault it all in before libargon2 starts.
// libargon2 wipes the blocks before it hands them back; the pages then go back to the kernel.
#include <cstddef>
#include <cstdint>

namespace vesk::crypto::argon2_memory {

// Signatures as libargon2's hooks want them: 0 (ARGON2_OK) or ARGON2_MEMORY_ALLOCATION_ERROR.
int allocate(std::uint8_t** memory, std::size_t bytes);
void release(std::uint8_t* memory, std::size_t bytes);

}  // namespace vesk::crypto::argon2_memory
