#pragma once
// The picture a Vesk wears: a data URL kept verbatim in <folder>/avatar.dat and in the summary
// every vesk.update carries. Both operations write or remove the file in one hold of the state
// lock and send vesk.update after releasing it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "store/avatar.hpp"
#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::string_view kAvatarPrefix = "data:image/";  // letter case counts
using store::kMaxAvatarBytes;

inline constexpr std::string_view kNotAnImage = "that doesn't look like an image";
inline constexpr std::string_view kImageTooLarge = "image is too large — keep it under ~300 KB";
inline constexpr std::string_view kAvatarBusy = "busy";

// Stores the data URL as the avatar, then sends vesk.update. kNotAnImage for a text that does
// not begin with kAvatarPrefix, kImageTooLarge above kMaxAvatarBytes (both before the lock),
// kAvatarBusy when the lock is poisoned, the file system's message when avatar.dat cannot be
// written (the World and the file then stay as they were).
std::expected<void, std::string> set_avatar(World& world, std::string data_url);

// Removes the avatar (a file that will not go is left) and sends vesk.update, also when there
// was none. Nothing happens when the lock is poisoned.
void clear_avatar(World& world);

}  // namespace dozez::world
