/*
 * Reads and writes the miner's section of daemon.json. Reads pass what is stored through
 * settings_of, which replaces anything unusable with a default, so a damaged section switches
 * mining off rather than raising an error. Writes go through change_section, which edits the
 * section inside the callback of daemon_json::modify, so a value that is kept comes from the same
 * read that is written back. Nothing is cached here: each reader goes to the file's section again.
 */
#include "mining/settings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "settings/daemon_json.hpp"
#include "settings/settings.hpp"

namespace dozez::mining {

namespace {

constexpr std::string_view kSection = "mining";

std::expected<void, daemon_json::Failure> change_section(const std::filesystem::path& data_dir,
                                                         const std::function<void(nlohmann::json&)>& change) {
  return daemon_json::modify(data_dir, [&](nlohmann::json& root) -> std::expected<void, std::string> {
    auto section = daemon_json::object_section(root, kSection);
    // A section that is no object ends the callback here, before change can touch it.
    if (!section) return std::unexpected(std::move(section.error()));
    change(**section);
    return {};
  });
}

// The settings a mining section holds.
MiningSettings settings_of(const nlohmann::json& section) {
  MiningSettings out;
  if (section.is_object()) {
    const auto enabled = section.find("enabled");
    // The type is checked before get<bool>(), which throws on any other type. A stored 1 or "true"
    // therefore reads as off.
    out.enabled = enabled != section.end() && enabled->is_boolean() && enabled->get<bool>();
    const auto intensity = section.find("intensity");
    if (intensity != section.end() && intensity->is_number()) out.intensity = intensity->get<double>();
  }
  // Clamped after the lookup, so a stored 7 reads as 1.0 and a stored 0 as 0.05.
  out.intensity = clamp_intensity(out.intensity);
  return out;
}

}  // namespace

// The argument order matters for a NaN: std::max returns its first argument when the comparison is
// false, so a NaN becomes 0.05 instead of passing through.
double clamp_intensity(double intensity) { return std::min(kMaxIntensity, std::max(kMinIntensity, intensity)); }

std::filesystem::path data_dir() { return settings::data_dir(); }

MiningSettings settings(const std::filesystem::path& data_dir) {
  // A section that cannot be read becomes a JSON null, which settings_of answers with the
  // defaults.
  return settings_of(daemon_json::read_section(data_dir, kSection).value_or(nlohmann::json()));
}

MiningSettings settings() { return settings(data_dir()); }

std::expected<void, daemon_json::Failure> save_settings(const std::filesystem::path& data_dir, bool enabled,
                                                        double intensity) {
  return change_section(data_dir, [&](nlohmann::json& mining) {
    mining["enabled"] = enabled;
    // Written as given, without the clamp; settings_of applies the range on the way back in.
    mining["intensity"] = intensity;
  });
}

std::expected<void, daemon_json::Failure> save_settings(bool enabled, double intensity) {
  return save_settings(data_dir(), enabled, intensity);
}

std::expected<void, daemon_json::Failure> save_enabled(const std::filesystem::path& data_dir, bool enabled) {
  return change_section(data_dir, [&](nlohmann::json& mining) {
    // Taken before the section is changed, and through settings_of, so a stored 3 is written back
    // as 1.0 and a missing intensity as 0.5.
    const double intensity = settings_of(mining).intensity;
    mining["enabled"] = enabled;
    mining["intensity"] = intensity;
  });
}

std::expected<void, daemon_json::Failure> save_intensity(const std::filesystem::path& data_dir, double intensity) {
  return change_section(data_dir, [&](nlohmann::json& mining) {
    // A missing or non-boolean switch is written back as false.
    mining["enabled"] = settings_of(mining).enabled;
    mining["intensity"] = intensity;
  });
}

std::optional<std::string> beneficiary(const std::filesystem::path& data_dir) {
  const auto section = daemon_json::read_section(data_dir, kSection);
  if (!section || !section->is_object()) return std::nullopt;
  const auto it = section->find("beneficiary");
  if (it == section->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> beneficiary() { return beneficiary(data_dir()); }

std::expected<void, daemon_json::Failure> set_beneficiary(const std::filesystem::path& data_dir,
                                                          const std::optional<std::string>& id) {
  return change_section(data_dir, [&](nlohmann::json& mining) {
    // An empty id removes the key, so that beneficiary() then gives nothing rather than an empty
    // string.
    if (id && !id->empty()) {
      mining["beneficiary"] = *id;
    } else {
      mining.erase("beneficiary");
    }
  });
}

std::expected<void, daemon_json::Failure> set_beneficiary(const std::optional<std::string>& id) {
  return set_beneficiary(data_dir(), id);
}

}  // namespace dozez::mining
