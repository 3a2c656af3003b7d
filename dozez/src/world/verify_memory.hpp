#pragma once
// A Vesk's memory log verified on every core: the answer of vesk::memory::verify_chain (the
// same first failure, in log order), with the entries' own checks (signatures, hashes, sealed
// bodies) split into ranges across the blocking pool and the chain-link walk beside them.
// Blocking: for a blocking job, never an I/O thread.
#include <cstddef>
#include <expected>

#include "vesk/keys.hpp"
#include "vesk/memory.hpp"

namespace dozez::world {

// Entries per range: a few milliseconds of work on one core.
inline constexpr std::size_t kVerifyRange = 256;

std::expected<void, vesk::memory::MemoryError> verify_memory(
    const vesk::memory::MemoryLog& log, const vesk::PublicKey& key,
    const vesk::memory::LaneKeys* keys, unsigned threads, std::size_t range = kVerifyRange);

}  // namespace dozez::world
