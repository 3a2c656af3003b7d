#pragma once
// The miner's settings: the "mining" section of daemon.json (switch, intensity, beneficiary).
// Readers never fail: what cannot be read gives the defaults (off, 0.5, no beneficiary).
// Writers fail with "daemon.json is not an object", "daemon.json mining is not an object" or
// "cannot write daemon.json: {os error}". Blocking file work; each operation without a data
// directory uses data_dir().
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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
std::expected<void, std::string> save_settings(const std::filesystem::path& data_dir, bool enabled,
                                               double intensity);
std::expected<void, std::string> save_settings(bool enabled, double intensity);

// "beneficiary" when it is a string (an empty one too), else nothing.
std::optional<std::string> beneficiary(const std::filesystem::path& data_dir);
std::optional<std::string> beneficiary();

// Stores the id, or removes "beneficiary" when it is absent or empty.
std::expected<void, std::string> set_beneficiary(const std::filesystem::path& data_dir,
                                                 const std::optional<std::string>& id);
std::expected<void, std::string> set_beneficiary(const std::optional<std::string>& id);

}  // namespace dozez::mining
