#pragma once
// A Vesk's avatar picture, <folder>/avatar.dat: a data URL beginning "data:image/". The world
// validates it; the store writes, reads and removes it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kAvatarFile = "avatar.dat";
inline constexpr std::size_t kMaxAvatarBytes = 400'000;  // the whole data URL: ~300 KB of image

// The data URL, or none when the file is missing, unreadable, not UTF-8, not an image URL or
// over kMaxAvatarBytes.
std::optional<std::string> read_avatar(const fs::path& folder);

// Replaces avatar.dat with exactly `data_url`, atomically: on failure the earlier file stays
// whole. The folder must exist.
std::expected<void, std::error_code> write_avatar(const fs::path& folder,
                                                  std::string_view data_url);

// Deletes avatar.dat when it is there; a failure is ignored.
void remove_avatar(const fs::path& folder);

}  // namespace dozez::store
