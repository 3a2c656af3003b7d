#include "announcer/settings.hpp"

#include <nlohmann/json.hpp>

#include "settings/daemon_json.hpp"
#include "settings/settings.hpp"

namespace dozez::announcer {

namespace {

constexpr std::string_view kAnnounceKey = "announceBlocks";
constexpr std::string_view kAgentKey = "announcerVesk";

}  // namespace

bool announce_blocks(const std::filesystem::path& data_dir) {
  auto value = daemon_json::read_section(data_dir, kAnnounceKey);
  if (!value || !value->is_boolean()) return true;
  return value->get<bool>();
}

bool announce_blocks() { return announce_blocks(settings::data_dir()); }

std::optional<std::string> announcing_agent(const std::filesystem::path& data_dir) {
  auto value = daemon_json::read_section(data_dir, kAgentKey);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> announcing_agent() { return announcing_agent(settings::data_dir()); }

std::expected<void, daemon_json::Failure> set_announce_blocks(const std::filesystem::path& data_dir,
                                                              bool on) {
  return daemon_json::modify(data_dir, [&](nlohmann::json& root) -> std::expected<void, std::string> {
    root[std::string(kAnnounceKey)] = on;
    return {};
  });
}

std::expected<void, daemon_json::Failure> set_announce_blocks(bool on) {
  return set_announce_blocks(settings::data_dir(), on);
}

std::expected<void, daemon_json::Failure> set_announcing_agent(const std::filesystem::path& data_dir,
                                                               const std::optional<std::string>& id) {
  return daemon_json::modify(data_dir, [&](nlohmann::json& root) -> std::expected<void, std::string> {
    if (id && !id->empty()) {
      root[std::string(kAgentKey)] = *id;
    } else {
      root.erase(std::string(kAgentKey));
    }
    return {};
  });
}

std::expected<void, daemon_json::Failure> set_announcing_agent(const std::optional<std::string>& id) {
  return set_announcing_agent(settings::data_dir(), id);
}

}  // namespace dozez::announcer
