#pragma once
// The fixed facts of the two speech lanes, and the folders the daemon keeps for them or
// searches for their engines. Everything here is pure path arithmetic or a small file test.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kTtsPort = 7070;
inline constexpr std::uint16_t kAsrPort = 7071;
// The idle limit of a command that the boot-time search wrote.
inline constexpr std::uint64_t kBootIdleSecs = 180;
inline constexpr std::string_view kConsentMarkerPrefix = "voice-download-consent-";
inline constexpr std::string_view kSiblingFolder = "Pellan Desk";

// The lane's port when its endpoint names none: 7070 or 7071.
std::uint16_t default_port(SidecarLane lane);
// "tts-sidecar.log" or "asr-sidecar.log".
std::string_view log_file_name(SidecarLane lane);
// The idle limit of a command found on demand, when a lane starts: 600 s (tts) or 300 s (asr).
std::uint64_t on_demand_idle_secs(SidecarLane lane);
// Free GPU memory a lane needs before it starts: 6000 or 1300 MiB.
std::uint64_t needed_free_mib(SidecarLane lane);
// "vesks-tts-sidecar" or "vesks-asr-sidecar".
std::string engine_name(SidecarLane lane);
// The engine's executable file name (the name itself on this platform).
std::string engine_executable(SidecarLane lane);

// <data>/logs.
fs::path log_dir(const fs::path& data_dir);
// <data>/logs/<lane>-sidecar.log.
fs::path log_path(const fs::path& data_dir, SidecarLane lane);

// The folder that holds the data directory, taken lexically ("data" gives the empty path, the
// working folder); none for a root or the empty path.
std::optional<fs::path> app_dir(const fs::path& data_dir);
// The parent of the app directory joined with "Pellan Desk"; none unless both parents exist.
std::optional<fs::path> sibling_dir(const fs::path& data_dir);

// <data>/voice-download-consent-<lane>: its existence is the owner's consent to the lane's
// model download.
fs::path consent_marker_path(const fs::path& data_dir, SidecarLane lane);
bool has_download_consent(const fs::path& data_dir, SidecarLane lane);
// Writes the marker ("1"). A failure goes to standard error and is otherwise ignored.
void record_download_consent(const fs::path& data_dir, SidecarLane lane);

// A path becomes text with every part that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace dozez::sidecar
