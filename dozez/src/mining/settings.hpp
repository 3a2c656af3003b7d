#pragma once
// The miner's settings: the "mining" section of daemon.json (switch, intensity, beneficiary).
// Readers never fail: what cannot be read gives the defaults (off, 0.5, no beneficiary).
// Writers fail with "daemon.json is not an object", "daemon.json mining is not an object" or
// the file not read or not written (daemon_json::modify). Each writer takes what it keeps of
// the section from the one read it writes over. Blocking file work; each operation without a
// data directory uses data_dir().
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/daemon_json.hpp"

namespace dozez::mining {

inline constexpr double kMinIntensity = 0.05;
inline constexpr double kMaxIntensity = 1.0;
inline constexpr double kDefaultIntensity = 0.5;

struct MiningSettings {
  bool enabled = false;                  // only the JSON value true switches it on
  double intensity = kDefaultIntensity;  // any JSON number, clamped to 0.05 … 1.0
  friend bool operator==(const MiningSettings&, const MiningSettings&) = default;
};

// max(0.05, x), then min(1.0, that).
double clamp_intensity(double intensity);

// The daemon's data directory (VESKS_DATA_DIR, else "data").
std::filesystem::path data_dir();

MiningSettings settings(const std::filesystem::path& data_dir);
MiningSettings settings();

// Sets "enabled" and "intensity" as given, every other key as it was.
std::expected<void, daemon_json::Failure> save_settings(const std::filesystem::path& data_dir, bool enabled,
                                                        double intensity);
std::expected<void, daemon_json::Failure> save_settings(bool enabled, double intensity);

// Sets "enabled", and "intensity" to the stored intensity as settings() reads it.
std::expected<void, daemon_json::Failure> save_enabled(const std::filesystem::path& data_dir, bool enabled);
// Sets "intensity", and "enabled" to the stored switch as settings() reads it.
std::expected<void, daemon_json::Failure> save_intensity(const std::filesystem::path& data_dir, double intensity);

// "beneficiary" when it is a string (an empty one too), else nothing.
std::optional<std::string> beneficiary(const std::filesystem::path& data_dir);
std::optional<std::string> beneficiary();

// Stores the id, or removes "beneficiary" when it is absent or empty.
std::expected<void, daemon_json::Failure> set_beneficiary(const std::filesystem::path& data_dir,
                                                          const std::optional<std::string>& id);
std::expected<void, daemon_json::Failure> set_beneficiary(const std::optional<std::string>& id);

}  // namespace dozez::mining
