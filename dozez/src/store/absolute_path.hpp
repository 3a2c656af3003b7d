#pragma once
#include <filesystem>
#include <string>

namespace dozez::store {

// The canonical absolute form of `path` (links followed) as text, anything that is not valid
// UTF-8 replaced by U+FFFD; the path as given, converted the same way, when it cannot be
// resolved (missing, access denied).
std::string absolute_path(const std::filesystem::path& path);

}  // namespace dozez::store
