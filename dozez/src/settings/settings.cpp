#include "settings/settings.hpp"

#include "runtime/env.hpp"
#include "settings/daemon_json.hpp"
#include "text/text.hpp"

namespace dozez::settings {

std::filesystem::path data_dir() { return env::get_or("VESKS_DATA_DIR", kDefaultDataDir); }

std::optional<std::string> owner_username(const std::filesystem::path& data_dir) {
  auto owner = daemon_json::read_section(data_dir, "owner");
  if (!owner || !owner->is_object()) return std::nullopt;
  auto it = owner->find("username");
  if (it == owner->end() || !it->is_string()) return std::nullopt;
  auto name = it->get<std::string>();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> owner_username() { return owner_username(data_dir()); }

std::expected<void, daemon_json::Failure> set_owner_username(const std::filesystem::path& data_dir,
                                                             std::string_view name) {
  const std::string trimmed(text::trim_white_space(name));
  return daemon_json::modify(data_dir, [&](nlohmann::json& root) -> std::expected<void, std::string> {
    auto owner = daemon_json::object_section(root, "owner");
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (trimmed.empty()) {
      (*owner)->erase("username");
    } else {
      (**owner)["username"] = trimmed;
    }
    return {};
  });
}

std::expected<void, daemon_json::Failure> set_owner_username(std::string_view name) {
  return set_owner_username(data_dir(), name);
}

}  // namespace dozez::settings
