#pragma once
// A Vesk's avatar picture, <folder>/avatar.dat: a data URL beginning "data:image/". The world
// validates and writes it; the store reads and removes it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kAvatarFile = "avatar.dat";

// The data URL, or none when the file is missing, unreadable, not UTF-8 or not an image URL.
std::optional<std::string> read_avatar(const fs::path& folder);

// Deletes avatar.dat when it is there; a failure is ignored.
void remove_avatar(const fs::path& folder);

}  // namespace dozez::store
