#pragma once
// The two texts a Vesk carves on chain in an OP_RETURN push: its first words at genesis and its
// last words at the melt. Pure: the World operations gather name, id and words under the state
// lock and call these after releasing it.
#include <cstddef>
#include <string>
#include <string_view>

namespace dozez::world {

inline constexpr std::string_view kGenesisHead = "VESK GENESIS ";
inline constexpr std::size_t kGenesisCap = 187;  // bytes
inline constexpr std::string_view kTombstoneHead = "VESK TOMBSTONE ";
inline constexpr std::size_t kTombstoneCap = 220;  // bytes

// "VESK GENESIS {name} {id}: {words}" within kGenesisCap bytes, the words trimmed and, when
// they do not fit, cut short with "…". Empty when the words are only white space: no
// inscription at all. Expects valid UTF-8 and gives valid UTF-8.
std::string genesis_text(std::string_view name, std::string_view id, std::string_view first_words);

// "VESK TOMBSTONE {name} {id}: {words}" within kTombstoneCap bytes, cut as the genesis text is.
// Never empty: with no last words it is the head alone.
std::string tombstone_text(std::string_view name, std::string_view id, std::string_view last_words);

}  // namespace dozez::world
