#pragma once
// The owner's two announcer choices in daemon.json: whether every new block is announced
// ("announceBlocks", default true) and which Vesk remarks on blocks ("announcerVesk", default
// none: the active Vesk). Reads never fail and go to the file every time, so a change made by
// a route is seen at the next block.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/daemon_json.hpp"

namespace dozez::announcer {

// "announceBlocks" when it is a boolean; true otherwise (missing or unreadable file included).
bool announce_blocks(const std::filesystem::path& data_dir);
bool announce_blocks();

// "announcerVesk" when it is a string (an empty one is returned as it is); none otherwise.
std::optional<std::string> announcing_agent(const std::filesystem::path& data_dir);
std::optional<std::string> announcing_agent();

// Rewrites daemon.json with the new value, keeping its other members. Fails with
// "daemon.json is not an object", or the file not read or not written (daemon_json::modify).
std::expected<void, daemon_json::Failure> set_announce_blocks(const std::filesystem::path& data_dir,
                                                              bool on);
std::expected<void, daemon_json::Failure> set_announce_blocks(bool on);

// A non-empty id is stored; none or an empty id removes the choice.
std::expected<void, daemon_json::Failure> set_announcing_agent(const std::filesystem::path& data_dir,
                                                               const std::optional<std::string>& id);
std::expected<void, daemon_json::Failure> set_announcing_agent(const std::optional<std::string>& id);

}  // namespace dozez::announcer
