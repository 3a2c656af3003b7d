#pragma once
// The data directory rule and the owner's settings ("owner" section of daemon.json).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/daemon_json.hpp"

namespace dozez::settings {

inline constexpr std::string_view kDefaultDataDir = "data";

// VESKS_DATA_DIR exactly as set (an empty value included), or kDefaultDataDir when it is unset
// or not valid UTF-8. Relative to the working directory; read afresh on every call. The one
// place the variable is read.
std::filesystem::path data_dir();

// owner.username when it is a non-empty string, else nothing.
std::optional<std::string> owner_username(const std::filesystem::path& data_dir);
std::optional<std::string> owner_username();

// Stores `name` trimmed of Unicode white space as owner.username, or removes username (keeping
// the owner object) when nothing is left. Errors: "daemon.json is not an object",
// "daemon.json owner is not an object", or the file not read or not written (daemon_json::modify).
std::expected<void, daemon_json::Failure> set_owner_username(const std::filesystem::path& data_dir,
                                                             std::string_view name);
std::expected<void, daemon_json::Failure> set_owner_username(std::string_view name);

}  // namespace dozez::settings
