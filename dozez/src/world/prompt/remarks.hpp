#pragma once
// What the Vesk said aloud about blocks since its last anchor: kept in the World (never
// persisted) so that the mind knows what the owner refers to.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::size_t kMaxBlockRemarks = 10;

// Empty without remarks; otherwise the heading and the remarks, oldest first, one per line.
std::string block_remarks_section(const std::vector<std::string>& remarks);

// Keeps "[{label}] you said: \"{text}\"", dropping the oldest beyond kMaxBlockRemarks. False,
// with nothing kept, when the state lock is poisoned.
bool add_block_remark(World& world, std::string_view label, std::string_view text);

}  // namespace dozez::world
